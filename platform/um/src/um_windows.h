// Shared between the window layer, property sheets and resources of the user-mode surface.
#pragma once

#include "um_internal.h"

#include "commctrl.h"
#include "winuser.h"

#include <functional>
#include <string>
#include <vector>

namespace um
{

// A window procedure of the host's own (a sheet's frame).
using HostWindowProc = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

// A top-level or child window of the calling thread with the host's procedure.
HWND CreateHostWindow(HWND parent, const char* kind, const std::u16string& text, HostWindowProc procedure);

// Carries out the messages sent to the calling thread's windows by other threads; whether any was.
bool DispatchSentMessages();
// Carries out sent messages, then dispatches the posted ones waiting now; whether any message was handled.
bool DispatchPendingMessages();
// Waits (a host wait) until a message arrives for the calling thread or the absolute deadline (machine time) comes.
void WaitForMessage(int64_t deadline);

// The resources a window procedure needs from a module (um_resources.cpp).
struct ResourceBytes
{
    const uint8_t* data = nullptr;
    size_t size = 0;
};
ResourceBytes FindModuleResource(HMODULE module, LPCSTR type, LPCSTR name);
// A string of a module's string table in the user interface's language, UTF-16; nullopt when absent.
bool LoadModuleString(HMODULE module, UINT id, std::u16string* text);

// The common-controls version of the calling thread's active activation context (5 without one), and whether the
// calling process registered a class of that version.
int ActiveControlsVersion();
bool ControlClassRegistered(const char* kind, int version);
// The activation context active on the calling thread (null: none), referenced for the caller, and its use.
HANDLE ReferenceActiveActivationContext();
void ReleaseActivationContext(HANDLE context);

// The machine's user asked to restart (SetupPromptReboot); whether they agreed.
bool AskForRestart();

} // namespace um
