// Certificates as the trust verification hands them out: a certificate context with its encoded form, and the
// names read from it.
#pragma once

#include "windows.h"

#define X509_ASN_ENCODING   0x00000001
#define PKCS_7_ASN_ENCODING 0x00010000

typedef struct _CERT_INFO* PCERT_INFO;
typedef void* HCERTSTORE;

typedef struct _CERT_CONTEXT
{
    DWORD dwCertEncodingType;
    BYTE* pbCertEncoded; // DER
    DWORD cbCertEncoded;
    PCERT_INFO pCertInfo; // not filled by the host
    HCERTSTORE hCertStore;
} CERT_CONTEXT, *PCERT_CONTEXT;
typedef const CERT_CONTEXT* PCCERT_CONTEXT;

#define CERT_NAME_SIMPLE_DISPLAY_TYPE 4
#define CERT_NAME_ATTR_TYPE           3
#define CERT_NAME_ISSUER_FLAG         0x1

// The subject's (or with CERT_NAME_ISSUER_FLAG the issuer's) name: for CERT_NAME_SIMPLE_DISPLAY_TYPE its common
// name, else its organisation, else its first e-mail address, as Windows picks it. The characters copied with the
// zero (the size needed when pszNameString is null or cchNameString 0); 1 and an empty string when there is no
// name.
DWORD CertGetNameStringA(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags, void* pvTypePara,
                         LPSTR pszNameString, DWORD cchNameString);
