// Host-side control of the smart-card service, for tests and the command-line host; applications and drivers
// never call it.
#pragma once

// The smart-card service starts with the machine (unless MachineOptions::startServices is off) and lets go of a
// reader whose device is removed in order. SCardHostStopService stops it if it runs: ends every wait and
// connection, closes its reader handles and ends its process, for a program that talks to a reader as its
// smart-card client itself. The next SCardEstablishContext starts it again. The machine's shutdown stops it too.
void SCardHostStopService();
