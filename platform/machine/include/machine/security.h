// Who a process is and who may open a named object: process tokens (a user, its groups, the privilege to create
// objects in the Global namespace) and security descriptors with an access list, checked as Windows checks them.
// Only what the package sets is modelled: allow and deny entries for security identifiers, generic rights mapped
// per object type, no inheritance, no auditing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace machine
{

struct Process;

namespace security
{

// Security identifiers in their string form.
inline constexpr const char* kSidEveryone = "S-1-1-0";
inline constexpr const char* kSidInteractive = "S-1-5-4";
inline constexpr const char* kSidAuthenticatedUsers = "S-1-5-11";
inline constexpr const char* kSidSystem = "S-1-5-18";
inline constexpr const char* kSidLocalService = "S-1-5-19";
inline constexpr const char* kSidNetworkService = "S-1-5-20";
inline constexpr const char* kSidAdministrators = "S-1-5-32-544";
inline constexpr const char* kSidUsers = "S-1-5-32-545";

struct Token
{
    std::string user;
    // Groups that count for access checks (an administrator's token that is not elevated leaves the
    // administrators group out).
    std::vector<std::string> groups;
    // SeCreateGlobalPrivilege: services, SYSTEM and elevated administrators hold it.
    bool createGlobal = false;
};

// The signed-in user, as an elevated administrator (every process's token unless a test or host sets another) or
// as a standard user.
Token InteractiveUserToken(bool elevated);
// A service account (kSidLocalService, kSidNetworkService, kSidSystem) as its processes run.
Token ServiceToken(const std::string& account);
bool HasSid(const Token& token, const std::string& sid);

void SetProcessToken(Process* process, Token token);
Token ProcessToken(const Process* process);

struct Ace
{
    bool allow = true;
    std::string sid;
    uint32_t mask = 0; // generic rights allowed here; mapped at the check
};

struct SecurityDescriptor
{
    std::string owner;
    // Without an access list everybody is granted everything.
    bool daclPresent = false;
    std::vector<Ace> dacl;
};

// The generic rights of one object type in its specific rights.
struct GenericMapping
{
    uint32_t read;
    uint32_t write;
    uint32_t execute;
    uint32_t all;
};

uint32_t MapGeneric(uint32_t mask, const GenericMapping& mapping);

// What an object created with default security gets: owned by the creator, all access for the creator's user and
// SYSTEM (and the administrators when the creator is elevated).
SecurityDescriptor DefaultDescriptor(const Token& creator);

// Whether every right asked for is granted: entries in order, a deny entry that matches one of the still ungranted
// rights refuses, allow entries grant; rights no entry granted are refused. The owner may always read and change
// the descriptor (READ_CONTROL, WRITE_DAC).
bool AccessCheck(const Token& token, const SecurityDescriptor& descriptor, uint32_t desired,
                 const GenericMapping& mapping);

// The descriptor of a host object, set when it is created; null for objects without one (everything allowed).
void SetObjectSecurity(void* body, SecurityDescriptor descriptor);
std::shared_ptr<const SecurityDescriptor> ObjectSecurity(const void* body);

} // namespace security
} // namespace machine
