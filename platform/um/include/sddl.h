// Security descriptors written as text (SDDL), as programs build them for the objects they create. The host reads
// the part the package needs: an owner ("O:"), a group ("G:", kept for nothing) and an access list ("D:", with the
// flags P, AI and AR accepted and ignored) of allow (A) and deny (D) entries whose rights are GA, GR, GW, GX or a
// number ("0x1F0003"), for the accounts SY, LS, NS, BA, BU, WD, AU, IU or an "S-1-..." identifier.
#pragma once

#include "windows.h"

#define SDDL_REVISION_1 1

// The descriptor is freed with LocalFree. FALSE with ERROR_INVALID_PARAMETER for text it cannot read.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR StringSecurityDescriptor, DWORD StringSDRevision,
                                                          PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                                          PULONG SecurityDescriptorSize);
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR StringSecurityDescriptor, DWORD StringSDRevision,
                                                          PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                                          PULONG SecurityDescriptorSize);
