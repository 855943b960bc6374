// Subject contexts of the calling thread and the administrator check of their tokens.
#include "wdm.h"

#include "machine/bugcheck.h"
#include "machine/machine.h"
#include "machine/security.h"

namespace
{

// A captured token: a copy of the process's token as it stood at the capture.
struct CapturedToken
{
    machine::security::Token token;
};

const CapturedToken* TokenOf(PACCESS_TOKEN token, const char* call)
{
    if (token == nullptr)
        machine::BugCheck("INVALID_PARAMETER", std::string(call) + " without a token");
    return static_cast<const CapturedToken*>(token);
}

} // namespace

VOID SeCaptureSubjectContext(PSECURITY_SUBJECT_CONTEXT SubjectContext)
{
    SubjectContext->ClientToken = nullptr;
    SubjectContext->ImpersonationLevel = 0;
    SubjectContext->PrimaryToken = new CapturedToken{machine::security::ProcessToken(machine::CurrentProcess())};
    SubjectContext->ProcessAuditId = machine::CurrentProcess();
}

VOID SeReleaseSubjectContext(PSECURITY_SUBJECT_CONTEXT SubjectContext)
{
    delete static_cast<CapturedToken*>(SubjectContext->PrimaryToken);
    SubjectContext->PrimaryToken = nullptr;
    SubjectContext->ClientToken = nullptr;
}

// Captured tokens are copies that nothing changes: the lock has nothing to guard.
VOID SeLockSubjectContext(PSECURITY_SUBJECT_CONTEXT) {}

VOID SeUnlockSubjectContext(PSECURITY_SUBJECT_CONTEXT) {}

PACCESS_TOKEN SeQuerySubjectContextToken(PSECURITY_SUBJECT_CONTEXT SubjectContext)
{
    return SubjectContext->ClientToken != nullptr ? SubjectContext->ClientToken : SubjectContext->PrimaryToken;
}

BOOLEAN SeTokenIsAdmin(PACCESS_TOKEN Token)
{
    return machine::security::HasSid(TokenOf(Token, "SeTokenIsAdmin")->token, machine::security::kSidAdministrators)
               ? TRUE
               : FALSE;
}
