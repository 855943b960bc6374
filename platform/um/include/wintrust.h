// Trust verification of files (WinVerifyTrust) with the generic verification action of softpub.h: the file's
// Authenticode signature (a PKCS#7 signed-data in the PE image's certificate table) is checked against the image's
// hash, and the signer's certificate chain against the machine's trusted roots (trust_host.h). The signer's
// certificate is read through the provider data of a verification kept open with WTD_STATEACTION_VERIFY.
#pragma once

#include "wincrypt.h"

#define WTD_UI_ALL    1
#define WTD_UI_NONE   2
#define WTD_UI_NOBAD  3
#define WTD_UI_NOGOOD 4

#define WTD_REVOKE_NONE       0x00000000
#define WTD_REVOKE_WHOLECHAIN 0x00000001

#define WTD_CHOICE_FILE    1
#define WTD_CHOICE_CATALOG 2
#define WTD_CHOICE_BLOB    3
#define WTD_CHOICE_SIGNER  4
#define WTD_CHOICE_CERT    5

#define WTD_STATEACTION_IGNORE 0x00000000
#define WTD_STATEACTION_VERIFY 0x00000001
#define WTD_STATEACTION_CLOSE  0x00000002

typedef struct WINTRUST_FILE_INFO_
{
    DWORD cbStruct;
    LPCWSTR pcwszFilePath;
    HANDLE hFile;
    GUID* pgKnownSubject;
} WINTRUST_FILE_INFO, *PWINTRUST_FILE_INFO;

typedef struct _WINTRUST_DATA
{
    DWORD cbStruct;
    LPVOID pPolicyCallbackData;
    LPVOID pSIPClientData;
    DWORD dwUIChoice;
    DWORD fdwRevocationChecks;
    DWORD dwUnionChoice;
    union {
        struct WINTRUST_FILE_INFO_* pFile;
        void* pCatalog;
        void* pBlob;
        void* pSgnr;
        void* pCert;
    };
    DWORD dwStateAction;
    HANDLE hWVTStateData;
    WCHAR* pwszURLReference;
    DWORD dwProvFlags;
    DWORD dwUIContext;
    void* pSignatureSettings;
} WINTRUST_DATA, *PWINTRUST_DATA;

// The results. 0 (ERROR_SUCCESS) is a signature that verified.
#define TRUST_E_PROVIDER_UNKNOWN     ((LONG)0x800B0001L)
#define TRUST_E_ACTION_UNKNOWN       ((LONG)0x800B0002L)
#define TRUST_E_SUBJECT_FORM_UNKNOWN ((LONG)0x800B0003L)
#define TRUST_E_SUBJECT_NOT_TRUSTED  ((LONG)0x800B0004L)
#define TRUST_E_NOSIGNATURE          ((LONG)0x800B0100L)
#define CERT_E_EXPIRED               ((LONG)0x800B0101L)
#define CERT_E_UNTRUSTEDROOT         ((LONG)0x800B0109L)
#define CERT_E_CHAINING              ((LONG)0x800B010AL)
#define CERT_E_WRONG_USAGE           ((LONG)0x800B0110L)
#define TRUST_E_BAD_DIGEST           ((LONG)0x80096010L)
#define TRUST_E_CERT_SIGNATURE       ((LONG)0x80096004L)
#define TRUST_E_SYSTEM_ERROR         ((LONG)0x80096001L)
#define CRYPT_E_FILE_ERROR           ((LONG)0x80092003L)

// hwnd: INVALID_HANDLE_VALUE or null for no window. pgActionID: the action (softpub.h); pWVTData: a WINTRUST_DATA.
LONG WinVerifyTrust(HWND hwnd, GUID* pgActionID, LPVOID pWVTData);

// What a verification kept open gives: the signer, and its chain with the signer's certificate first.
typedef struct _CRYPT_PROVIDER_CERT
{
    DWORD cbStruct;
    PCCERT_CONTEXT pCert;
} CRYPT_PROVIDER_CERT, *PCRYPT_PROVIDER_CERT;

typedef struct _CRYPT_PROVIDER_SGNR
{
    DWORD cbStruct;
    DWORD csCertChain;
    CRYPT_PROVIDER_CERT* pasCertChain;
    DWORD dwError;
} CRYPT_PROVIDER_SGNR, *PCRYPT_PROVIDER_SGNR;

typedef struct _CRYPT_PROVIDER_DATA
{
    DWORD cbStruct;
    WINTRUST_DATA* pWintrustData;
    DWORD csSigners;
    CRYPT_PROVIDER_SGNR* pasSigners;
} CRYPT_PROVIDER_DATA, *PCRYPT_PROVIDER_DATA;

CRYPT_PROVIDER_DATA* WTHelperProvDataFromStateData(HANDLE hStateData);
// Null when there is no such signer (counter-signers are not kept: fCounterSigner must be FALSE).
CRYPT_PROVIDER_SGNR* WTHelperGetProvSignerFromChain(CRYPT_PROVIDER_DATA* pProvData, DWORD idxSigner,
                                                    BOOL fCounterSigner, DWORD idxCounterSigner);
CRYPT_PROVIDER_CERT* WTHelperGetProvCertFromChain(CRYPT_PROVIDER_SGNR* pSgnr, DWORD idxCert);
