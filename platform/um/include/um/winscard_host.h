// Host-side control of the smart-card service, for tests and the command-line host; applications and drivers
// never call it.
#pragma once

// Stops the smart-card service if it runs: ends every wait and connection, closes its reader handles (so that
// reader devices can be removed) and ends its process. The next SCardEstablishContext starts it again. The
// machine's shutdown stops it too.
void SCardHostStopService();
