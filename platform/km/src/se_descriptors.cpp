// Binary security identifiers, access lists and security descriptors as drivers build them, and the named events a
// driver creates with one: the descriptor's access-allowed entries become the host object's access list, which every
// open by name is checked against.
#include "wdm.h"

#include "machine/bugcheck.h"
#include "machine/dispatcher.h"
#include "machine/machine.h"
#include "machine/objects.h"
#include "machine/security.h"

#include <cstring>
#include <optional>
#include <string>

namespace
{

constexpr UCHAR kSidRevision = 1;
constexpr ULONG kSidHeader = 8; // revision, count, authority

struct WellKnownSid
{
    UCHAR revision;
    UCHAR count;
    UCHAR authority[6];
    ULONG sub[2];
};

WellKnownSid gWorld = {kSidRevision, 1, {0, 0, 0, 0, 0, 1}, {0, 0}};
WellKnownSid gLocalSystem = {kSidRevision, 1, {0, 0, 0, 0, 0, 5}, {18, 0}};
WellKnownSid gAdmins = {kSidRevision, 2, {0, 0, 0, 0, 0, 5}, {32, 544}};
WellKnownSid gUsers = {kSidRevision, 2, {0, 0, 0, 0, 0, 5}, {32, 545}};
SE_EXPORTS gExports = {&gWorld, &gLocalSystem, &gAdmins, &gUsers};

const UCHAR* Bytes(const void* p)
{
    return static_cast<const UCHAR*>(p);
}

// "S-1-5-32-544" for the identifier.
std::string SidText(PSID sid)
{
    const UCHAR* bytes = Bytes(sid);
    ULONGLONG authority = 0;
    for (int i = 2; i < 8; ++i)
        authority = authority << 8 | bytes[i];
    std::string text = "S-" + std::to_string(bytes[0]) + "-" + std::to_string(authority);
    for (UCHAR i = 0; i < bytes[1]; ++i)
    {
        ULONG sub = 0;
        std::memcpy(&sub, bytes + kSidHeader + 4 * i, sizeof sub);
        text += "-" + std::to_string(sub);
    }
    return text;
}

PISECURITY_DESCRIPTOR DescriptorOf(PSECURITY_DESCRIPTOR descriptor, const char* call)
{
    if (descriptor == nullptr)
        machine::BugCheck("INVALID_PARAMETER", std::string(call) + " without a security descriptor");
    return static_cast<PISECURITY_DESCRIPTOR>(descriptor);
}

// The host's form of a driver's descriptor: its access-allowed entries in order; nullopt for one it cannot read.
std::optional<machine::security::SecurityDescriptor> HostDescriptor(PSECURITY_DESCRIPTOR given)
{
    const PISECURITY_DESCRIPTOR descriptor = static_cast<PISECURITY_DESCRIPTOR>(given);
    if (descriptor->Revision != SECURITY_DESCRIPTOR_REVISION)
        return std::nullopt;
    machine::security::SecurityDescriptor host;
    host.owner = machine::security::kSidSystem;
    if ((descriptor->Control & SE_DACL_PRESENT) == 0 || descriptor->Dacl == nullptr)
        return host;
    host.daclPresent = true;
    const PACL acl = descriptor->Dacl;
    const UCHAR* at = Bytes(acl) + sizeof(ACL);
    const UCHAR* end = Bytes(acl) + acl->AclSize;
    for (USHORT i = 0; i < acl->AceCount; ++i)
    {
        ACE_HEADER header;
        if (end - at < static_cast<ptrdiff_t>(sizeof header))
            return std::nullopt;
        std::memcpy(&header, at, sizeof header);
        if (header.AceSize < sizeof(ACCESS_ALLOWED_ACE) || end - at < header.AceSize)
            return std::nullopt;
        if (header.AceType == ACCESS_ALLOWED_ACE_TYPE)
        {
            ACCESS_MASK mask = 0;
            std::memcpy(&mask, at + sizeof header, sizeof mask);
            host.dacl.push_back({true, SidText(const_cast<UCHAR*>(at + sizeof header + sizeof mask)), mask});
        }
        at += header.AceSize;
    }
    return host;
}

// Kernel names "\BaseNamedObjects\Global\X" and "\BaseNamedObjects\X" are one object, as applications' "Global\X".
std::u16string NamespaceName(PUNICODE_STRING name)
{
    std::u16string text(reinterpret_cast<const char16_t*>(name->Buffer), name->Length / sizeof(WCHAR));
    const std::u16string base = u"\\BaseNamedObjects\\";
    const std::u16string global = u"Global\\";
    if (text.size() > base.size() + global.size() && text.compare(0, base.size(), base) == 0)
    {
        std::u16string rest = text.substr(base.size(), global.size());
        for (char16_t& c : rest)
            c = c >= u'a' && c <= u'z' ? char16_t(c - u'a' + u'A') : c;
        if (rest == u"GLOBAL\\")
            text.erase(base.size(), global.size());
    }
    return text;
}

} // namespace

PSE_EXPORTS SeExports = &gExports;

ULONG RtlLengthSid(PSID Sid)
{
    return kSidHeader + 4u * Bytes(Sid)[1];
}

BOOLEAN RtlValidSid(PSID Sid)
{
    return Sid != nullptr && Bytes(Sid)[0] == kSidRevision && Bytes(Sid)[1] <= 15 ? TRUE : FALSE;
}

NTSTATUS RtlCreateAcl(PACL Acl, ULONG AclLength, ULONG AclRevision)
{
    if (AclLength < sizeof(ACL))
        return STATUS_BUFFER_TOO_SMALL;
    if (AclRevision != ACL_REVISION || AclLength > 0xFFFC)
        return STATUS_INVALID_PARAMETER;
    std::memset(Acl, 0, AclLength);
    Acl->AclRevision = static_cast<UCHAR>(AclRevision);
    Acl->AclSize = static_cast<USHORT>(AclLength & ~3u);
    return STATUS_SUCCESS;
}

NTSTATUS RtlAddAccessAllowedAce(PACL Acl, ULONG AceRevision, ACCESS_MASK AccessMask, PSID Sid)
{
    if (Acl == nullptr || AceRevision != ACL_REVISION || !RtlValidSid(Sid))
        return STATUS_INVALID_PARAMETER;
    UCHAR* at = reinterpret_cast<UCHAR*>(Acl) + sizeof(ACL);
    for (USHORT i = 0; i < Acl->AceCount; ++i)
    {
        ACE_HEADER header;
        std::memcpy(&header, at, sizeof header);
        at += header.AceSize;
    }
    const ULONG sidLength = RtlLengthSid(Sid);
    const ULONG size = sizeof(ACE_HEADER) + sizeof(ACCESS_MASK) + sidLength;
    if (at + size > reinterpret_cast<UCHAR*>(Acl) + Acl->AclSize)
        return STATUS_ALLOTTED_SPACE_EXCEEDED;
    const ACE_HEADER header = {ACCESS_ALLOWED_ACE_TYPE, 0, static_cast<USHORT>(size)};
    std::memcpy(at, &header, sizeof header);
    std::memcpy(at + sizeof header, &AccessMask, sizeof AccessMask);
    std::memcpy(at + sizeof header + sizeof AccessMask, Sid, sidLength);
    Acl->AceCount++;
    return STATUS_SUCCESS;
}

NTSTATUS RtlCreateSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, ULONG Revision)
{
    if (Revision != SECURITY_DESCRIPTOR_REVISION)
        return STATUS_UNKNOWN_REVISION;
    PISECURITY_DESCRIPTOR descriptor = DescriptorOf(SecurityDescriptor, "RtlCreateSecurityDescriptor");
    std::memset(descriptor, 0, sizeof(*descriptor));
    descriptor->Revision = static_cast<UCHAR>(Revision);
    return STATUS_SUCCESS;
}

NTSTATUS RtlSetDaclSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, BOOLEAN DaclPresent, PACL Dacl,
                                      BOOLEAN DaclDefaulted)
{
    static_cast<void>(DaclDefaulted);
    PISECURITY_DESCRIPTOR descriptor = DescriptorOf(SecurityDescriptor, "RtlSetDaclSecurityDescriptor");
    if (descriptor->Revision != SECURITY_DESCRIPTOR_REVISION)
        return STATUS_UNKNOWN_REVISION;
    descriptor->Control = static_cast<USHORT>(DaclPresent ? descriptor->Control | SE_DACL_PRESENT
                                                          : descriptor->Control & ~SE_DACL_PRESENT);
    descriptor->Dacl = DaclPresent ? Dacl : nullptr;
    return STATUS_SUCCESS;
}

NTSTATUS ZwCreateEvent(PHANDLE EventHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                       EVENT_TYPE EventType, BOOLEAN InitialState)
{
    if (EventHandle == nullptr)
        return STATUS_INVALID_PARAMETER;
    *EventHandle = nullptr;
    std::optional<machine::security::SecurityDescriptor> security;
    if (ObjectAttributes != nullptr && ObjectAttributes->SecurityDescriptor != nullptr)
    {
        security = HostDescriptor(ObjectAttributes->SecurityDescriptor);
        if (!security)
            return STATUS_INVALID_SECURITY_DESCR;
    }
    auto* event = machine::NewObject<machine::WaitableObjectBody>(&machine::kEventType);
    machine::InitEvent(&event->wait, EventType == NotificationEvent, InitialState != FALSE);
    event->wait.header = machine::HeaderOfBody(event);
    if (security)
        machine::security::SetObjectSecurity(event, *security);
    const ULONG attributes = ObjectAttributes != nullptr ? ObjectAttributes->Attributes : 0;
    const bool kernelHandle = (attributes & OBJ_KERNEL_HANDLE) != 0;
    machine::Process* process = kernelHandle ? machine::SystemProcess() : machine::CurrentProcess();
    if (ObjectAttributes != nullptr && ObjectAttributes->ObjectName != nullptr &&
        ObjectAttributes->ObjectName->Length != 0)
    {
        if (void* existing = machine::InsertNamedObject(event, NamespaceName(ObjectAttributes->ObjectName)))
        {
            machine::DereferenceObject(event);
            NTSTATUS status = STATUS_OBJECT_NAME_EXISTS;
            if (machine::HeaderOfBody(existing)->type != &machine::kEventType)
                status = STATUS_OBJECT_TYPE_MISMATCH;
            else if ((attributes & OBJ_OPENIF) == 0)
                status = STATUS_OBJECT_NAME_COLLISION;
            else
                *EventHandle = machine::InsertHandle(process, existing, DesiredAccess, kernelHandle);
            machine::DereferenceObject(existing);
            return status;
        }
    }
    *EventHandle = machine::InsertHandle(process, event, DesiredAccess, kernelHandle);
    machine::DereferenceObject(event);
    return STATUS_SUCCESS;
}
