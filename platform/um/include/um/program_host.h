// Host-side programs: what runs when a program of the machine starts another from an image file (CreateProcess).
// A simulated program registers under a name; an image names the program it is through the InternalName string of
// its version resource, so that a program's image can be downloaded, signed and checked like any file before it
// runs. Each program runs on a host thread of a new process of the machine; its result is the process's exit code.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct ProgramStart
{
    std::string imagePath;   // the image's path on C:
    std::string commandLine; // as the creator gave it
};

using ProgramMain = std::function<uint32_t(const ProgramStart&)>;

// For the machine's life; a second registration of a name replaces the first.
void ProgramHostRegister(const std::string& internalName, ProgramMain main);
