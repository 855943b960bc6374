// Tokens of processes and security descriptors of objects.
#include "machine/security.h"

#include "internal.h"

#include <algorithm>

namespace machine::security
{

namespace
{

// MapGeneric replaces the four generic bits with type-specific rights before AccessCheck compares
// anything; kReadControl and kWriteDac are the two rights an owner gets without an ACE.
constexpr uint32_t kReadControl = 0x00020000;
constexpr uint32_t kWriteDac = 0x00040000;
constexpr uint32_t kGenericRead = 0x80000000;
constexpr uint32_t kGenericWrite = 0x40000000;
constexpr uint32_t kGenericExecute = 0x20000000;
constexpr uint32_t kGenericAll = 0x10000000;

// Everyone matches even though the token builders here never list it as a group.
bool Matches(const Token& token, const std::string& sid)
{
    return sid == kSidEveryone || HasSid(token, sid);
}

} // namespace

Token InteractiveUserToken(bool elevated)
{
    Token token;
    token.user = "S-1-5-21-1004336348-1177238915-682003330-1001";
    token.groups = {kSidUsers, kSidInteractive, kSidAuthenticatedUsers};
    if (elevated)
        token.groups.push_back(kSidAdministrators);
    token.createGlobal = elevated;
    return token;
}

Token ServiceToken(const std::string& account)
{
    Token token;
    token.user = account;
    token.groups = {kSidAuthenticatedUsers};
    if (account == kSidSystem)
        token.groups.push_back(kSidAdministrators);
    token.createGlobal = true;
    return token;
}

bool HasSid(const Token& token, const std::string& sid)
{
    return token.user == sid || std::find(token.groups.begin(), token.groups.end(), sid) != token.groups.end();
}

void SetProcessToken(Process* process, Token token)
{
    // The mutex is not recursive, so a caller already holding State().lock must not call this or
    // the other locking functions here.
    std::lock_guard<std::mutex> guard(State().lock);
    process->token = std::move(token);
}

Token ProcessToken(const Process* process)
{
    // The token is copied out under the lock, so later SetProcessToken calls do not change the
    // caller's copy.
    std::lock_guard<std::mutex> guard(State().lock);
    return process->token;
}

uint32_t MapGeneric(uint32_t mask, const GenericMapping& mapping)
{
    // Generic bits are stripped and other bits kept: with mapping.read 0x5, mask 0x80000002
    // becomes 0x2 | 0x5 = 0x7.
    uint32_t mapped = mask & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll);
    if ((mask & kGenericRead) != 0)
        mapped |= mapping.read;
    if ((mask & kGenericWrite) != 0)
        mapped |= mapping.write;
    if ((mask & kGenericExecute) != 0)
        mapped |= mapping.execute;
    if ((mask & kGenericAll) != 0)
        mapped |= mapping.all;
    return mapped;
}

SecurityDescriptor DefaultDescriptor(const Token& creator)
{
    SecurityDescriptor descriptor;
    descriptor.owner = creator.user;
    descriptor.daclPresent = true;
    // ACEs keep the generic right unmapped, so one default suits any object type; AccessCheck maps
    // it later.
    descriptor.dacl.push_back(Ace{true, creator.user, kGenericAll});
    descriptor.dacl.push_back(Ace{true, kSidSystem, kGenericAll});
    if (HasSid(creator, kSidAdministrators))
        descriptor.dacl.push_back(Ace{true, kSidAdministrators, kGenericAll});
    return descriptor;
}

bool AccessCheck(const Token& token, const SecurityDescriptor& descriptor, uint32_t desired,
                 const GenericMapping& mapping)
{
    uint32_t wanted = MapGeneric(desired, mapping);
    // No DACL grants everything, whereas a present but empty DACL grants only the owner's rights
    // below.
    if (!descriptor.daclPresent)
        return true;
    // Removed before the walk, so a deny ACE cannot take these rights from the owner, which may
    // also be a group.
    if (!descriptor.owner.empty() && HasSid(token, descriptor.owner))
        wanted &= ~(kReadControl | kWriteDac);
    // Order decides: with 0x3 wanted, an allow of 0x1 leaves 0x2, so a later deny of 0x1 has no
    // effect but a deny of 0x2 fails the check.
    for (const Ace& ace : descriptor.dacl)
    {
        if (wanted == 0)
            break;
        if (!Matches(token, ace.sid))
            continue;
        const uint32_t rights = MapGeneric(ace.mask, mapping);
        if (!ace.allow && (rights & wanted) != 0)
            return false;
        if (ace.allow)
            wanted &= ~rights;
    }
    return wanted == 0;
}

void SetObjectSecurity(void* body, SecurityDescriptor descriptor)
{
    ObjectHeader* header = HeaderOfBody(body);
    auto shared = std::make_shared<const SecurityDescriptor>(std::move(descriptor));
    std::lock_guard<std::mutex> guard(State().lock);
    // Swapping the pointer leaves descriptors already returned by ObjectSecurity unchanged and
    // alive for their holders.
    header->security = std::move(shared);
}

std::shared_ptr<const SecurityDescriptor> ObjectSecurity(const void* body)
{
    ObjectHeader* header = HeaderOfBody(body);
    std::lock_guard<std::mutex> guard(State().lock);
    return header->security;
}

} // namespace machine::security
