// The requestor's security: the subject context a create carries, and whether its token belongs to an
// administrator. The token is the one of the calling thread's process (the host has no impersonation).
#pragma once

#include "km/ps.h"

typedef PVOID PACCESS_TOKEN;

typedef struct _SECURITY_SUBJECT_CONTEXT
{
    PACCESS_TOKEN ClientToken; // null: no impersonation
    ULONG ImpersonationLevel;
    PACCESS_TOKEN PrimaryToken;
    PVOID ProcessAuditId;
} SECURITY_SUBJECT_CONTEXT, *PSECURITY_SUBJECT_CONTEXT;

// Takes a reference on the calling process's token; SeReleaseSubjectContext drops it.
VOID SeCaptureSubjectContext(PSECURITY_SUBJECT_CONTEXT SubjectContext);
VOID SeReleaseSubjectContext(PSECURITY_SUBJECT_CONTEXT SubjectContext);
VOID SeLockSubjectContext(PSECURITY_SUBJECT_CONTEXT SubjectContext);
VOID SeUnlockSubjectContext(PSECURITY_SUBJECT_CONTEXT SubjectContext);
// The client token when the thread impersonates, else the primary token.
PACCESS_TOKEN SeQuerySubjectContextToken(PSECURITY_SUBJECT_CONTEXT SubjectContext);
// TRUE when the token holds the administrators group (SYSTEM's does; a standard user's or an administrator's that
// is not elevated does not).
BOOLEAN SeTokenIsAdmin(PACCESS_TOKEN Token);
