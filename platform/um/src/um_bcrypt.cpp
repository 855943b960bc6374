// The system's cryptographic random source over the kernel's (getrandom).
#include "bcrypt.h"

#include "um/bcrypt_host.h"

#include "machine/scheduler.h"

#include <cerrno>
#include <mutex>
#include <sys/random.h>

namespace
{

// Guards the two values below, which are set as a pair and must be read as a pair.
machine::HostMutex g_lock;
NTSTATUS g_failure = 0;
unsigned g_failures = 0;

// Uses up one pending failure per call; with none pending it answers 0 and the request goes on to
// the kernel.
NTSTATUS TakeInjectedFailure()
{
    std::lock_guard<machine::HostMutex> guard(g_lock);
    if (g_failures == 0)
        return 0;
    --g_failures;
    return g_failure;
}

} // namespace

void BCryptHostInjectFailure(NTSTATUS status, unsigned calls)
{
    std::lock_guard<machine::HostMutex> guard(g_lock);
    g_failure = status;
    g_failures = calls;
}

NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE hAlgorithm, PUCHAR pbBuffer, ULONG cbBuffer, ULONG dwFlags)
{
    if (hAlgorithm != nullptr || (dwFlags & BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0)
        return STATUS_INVALID_HANDLE;
    if ((dwFlags & ~ULONG(BCRYPT_USE_SYSTEM_PREFERRED_RNG)) != 0 || (pbBuffer == nullptr && cbBuffer != 0))
        return STATUS_INVALID_PARAMETER;
    // The arguments are checked before this, so a refused call uses up no injected failure.
    if (const NTSTATUS injected = TakeInjectedFailure(); injected != 0)
        return injected;
    for (ULONG filled = 0; filled < cbBuffer;)
    {
        // getrandom may deliver fewer bytes than asked, so each pass continues behind those
        // already filled; a cbBuffer of 0 skips the loop and succeeds.
        const ssize_t got = getrandom(pbBuffer + filled, cbBuffer - filled, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return STATUS_UNSUCCESSFUL;
        filled += ULONG(got);
    }
    return STATUS_SUCCESS;
}
