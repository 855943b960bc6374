// The Windows internet functions (WinINet) in their synchronous form, for HTTP and HTTPS: a session handle from
// InternetOpen, a connection below it, requests below the connection. The transfers themselves are made by libcurl
// over the real network stack, in real time: a host thread blocked in them waits outside the host (the virtual clock
// follows real time meanwhile). TLS certificates are checked (the system's trusted roots and those a host program
// adds); redirects are followed, never from HTTPS to HTTP.
//
// Handles are the library's own (not object handles): InternetCloseHandle closes one with every handle below it,
// and a call blocked on a handle that another thread closes returns FALSE with ERROR_INTERNET_OPERATION_CANCELLED.
#pragma once

#include "windows.h"

typedef LPVOID HINTERNET;
typedef HINTERNET* LPHINTERNET;
typedef WORD INTERNET_PORT;

#define INTERNET_OPEN_TYPE_PRECONFIG 0
#define INTERNET_OPEN_TYPE_DIRECT    1
#define INTERNET_OPEN_TYPE_PROXY     3

#define INTERNET_INVALID_PORT_NUMBER 0
#define INTERNET_DEFAULT_HTTP_PORT   80
#define INTERNET_DEFAULT_HTTPS_PORT  443

#define INTERNET_SERVICE_FTP    1
#define INTERNET_SERVICE_GOPHER 2
#define INTERNET_SERVICE_HTTP   3

#define INTERNET_FLAG_RELOAD                   0x80000000
#define INTERNET_FLAG_ASYNC                    0x10000000
#define INTERNET_FLAG_NO_CACHE_WRITE           0x04000000
#define INTERNET_FLAG_SECURE                   0x00800000
#define INTERNET_FLAG_KEEP_CONNECTION          0x00400000
#define INTERNET_FLAG_NO_AUTO_REDIRECT         0x00200000
#define INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTP  0x00008000
#define INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTPS 0x00004000
#define INTERNET_FLAG_RESYNCHRONIZE            0x00000800
#define INTERNET_FLAG_HYPERLINK                0x00000400
#define INTERNET_FLAG_NO_UI                    0x00000200
#define INTERNET_FLAG_PRAGMA_NOCACHE           0x00000100

#define ICU_ESCAPE 0x80000000
#define ICU_DECODE 0x10000000

typedef enum
{
    INTERNET_SCHEME_PARTIAL = -2,
    INTERNET_SCHEME_UNKNOWN = -1,
    INTERNET_SCHEME_DEFAULT = 0,
    INTERNET_SCHEME_FTP,
    INTERNET_SCHEME_GOPHER,
    INTERNET_SCHEME_HTTP,
    INTERNET_SCHEME_HTTPS,
    INTERNET_SCHEME_FILE,
    INTERNET_SCHEME_NEWS,
    INTERNET_SCHEME_MAILTO,
} INTERNET_SCHEME;

// Each component: a buffer of the given size to copy into (the length becomes the copied length without the
// terminator), or a null pointer with a nonzero length to get a pointer into the address, or both zero for none.
typedef struct
{
    DWORD dwStructSize;
    LPSTR lpszScheme;
    DWORD dwSchemeLength;
    INTERNET_SCHEME nScheme;
    LPSTR lpszHostName;
    DWORD dwHostNameLength;
    INTERNET_PORT nPort;
    LPSTR lpszUserName;
    DWORD dwUserNameLength;
    LPSTR lpszPassword;
    DWORD dwPasswordLength;
    LPSTR lpszUrlPath;
    DWORD dwUrlPathLength;
    LPSTR lpszExtraInfo;
    DWORD dwExtraInfoLength;
} URL_COMPONENTSA, *LPURL_COMPONENTSA;

#define INTERNET_OPTION_CONNECT_TIMEOUT 2
#define INTERNET_OPTION_SEND_TIMEOUT    5
#define INTERNET_OPTION_RECEIVE_TIMEOUT 6

#define HTTP_QUERY_CONTENT_TYPE      1
#define HTTP_QUERY_CONTENT_LENGTH    5
#define HTTP_QUERY_STATUS_CODE       19
#define HTTP_QUERY_STATUS_TEXT       20
#define HTTP_QUERY_RAW_HEADERS_CRLF  22
#define HTTP_QUERY_LOCATION          33
#define HTTP_QUERY_FLAG_NUMBER       0x20000000
#define HTTP_QUERY_MODIFIER_FLAGS_MASK 0xF0000000
#define HTTP_QUERY_HEADER_MASK       0x0000FFFF

#define INTERNET_ERROR_BASE                   12000
#define ERROR_INTERNET_OUT_OF_HANDLES         12001
#define ERROR_INTERNET_TIMEOUT                12002
#define ERROR_INTERNET_INTERNAL_ERROR         12004
#define ERROR_INTERNET_INVALID_URL            12005
#define ERROR_INTERNET_UNRECOGNIZED_SCHEME    12006
#define ERROR_INTERNET_NAME_NOT_RESOLVED      12007
#define ERROR_INTERNET_INVALID_OPTION         12009
#define ERROR_INTERNET_BAD_OPTION_LENGTH      12010
#define ERROR_INTERNET_INVALID_OPERATION      12016
#define ERROR_INTERNET_OPERATION_CANCELLED    12017
#define ERROR_INTERNET_INCORRECT_HANDLE_TYPE  12018
#define ERROR_INTERNET_INCORRECT_HANDLE_STATE 12019
#define ERROR_INTERNET_CANNOT_CONNECT         12029
#define ERROR_INTERNET_CONNECTION_ABORTED     12030
#define ERROR_INTERNET_CONNECTION_RESET       12031
#define ERROR_INTERNET_SEC_CERT_DATE_INVALID  12037
#define ERROR_INTERNET_SEC_CERT_CN_INVALID    12038
#define ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR 12040
#define ERROR_INTERNET_INVALID_CA             12045
#define ERROR_INTERNET_SEC_CERT_ERRORS        12055
#define ERROR_HTTP_HEADER_NOT_FOUND           12150
#define ERROR_HTTP_INVALID_SERVER_RESPONSE    12152
#define ERROR_HTTP_INVALID_HEADER             12153
#define ERROR_HTTP_INVALID_QUERY_REQUEST      12154
#define ERROR_HTTP_REDIRECT_FAILED            12156
#define ERROR_INTERNET_SECURITY_CHANNEL_ERROR 12157

// INTERNET_OPEN_TYPE_PRECONFIG takes the current user's proxy settings (ProxyEnable, ProxyServer and
// ProxyOverride under Software\Microsoft\Windows\CurrentVersion\Internet Settings); loopback addresses never go
// through a proxy. INTERNET_FLAG_ASYNC is not supported (ERROR_INVALID_PARAMETER).
HINTERNET InternetOpenA(LPCSTR lpszAgent, DWORD dwAccessType, LPCSTR lpszProxy, LPCSTR lpszProxyBypass,
                        DWORD dwFlags);
BOOL InternetCrackUrlA(LPCSTR lpszUrl, DWORD dwUrlLength, DWORD dwFlags, LPURL_COMPONENTSA lpUrlComponents);
// HTTP only (another service: ERROR_INVALID_PARAMETER). Port 0: the scheme's default at request time.
HINTERNET InternetConnectA(HINTERNET hInternet, LPCSTR lpszServerName, INTERNET_PORT nServerPort, LPCSTR lpszUserName,
                           LPCSTR lpszPassword, DWORD dwService, DWORD dwFlags, DWORD_PTR dwContext);
// Verb null: "GET". INTERNET_FLAG_SECURE: HTTPS. Characters a request target cannot carry are escaped when sent.
HINTERNET HttpOpenRequestA(HINTERNET hConnect, LPCSTR lpszVerb, LPCSTR lpszObjectName, LPCSTR lpszVersion,
                           LPCSTR lpszReferrer, LPCSTR* lplpszAcceptTypes, DWORD dwFlags, DWORD_PTR dwContext);
// Connects, sends and waits for the final response's status line and headers (redirects followed); the body is
// left for InternetReadFile. A request is sent once (again: ERROR_INTERNET_INCORRECT_HANDLE_STATE).
BOOL HttpSendRequestA(HINTERNET hRequest, LPCSTR lpszHeaders, DWORD dwHeadersLength, LPVOID lpOptional,
                      DWORD dwOptionalLength);
// With HTTP_QUERY_FLAG_NUMBER a 32-bit number (*lpdwBufferLength at least 4); else the text with its terminator.
// A header the response lacks: ERROR_HTTP_HEADER_NOT_FOUND; one that is no number: ERROR_HTTP_INVALID_HEADER.
BOOL HttpQueryInfoA(HINTERNET hRequest, DWORD dwInfoLevel, LPVOID lpBuffer, LPDWORD lpdwBufferLength,
                    LPDWORD lpdwIndex);
// Blocks until the buffer is full or the body has ended; TRUE with 0 bytes at the end of the body, and also when
// the connection closed before the announced length (as WinINet reports it). No data for the receive time-out:
// FALSE with ERROR_INTERNET_TIMEOUT.
BOOL InternetReadFile(HINTERNET hFile, LPVOID lpBuffer, DWORD dwNumberOfBytesToRead, LPDWORD lpdwNumberOfBytesRead);
// Time-outs in milliseconds (a DWORD); a handle passes its time-outs on to the handles opened below it afterwards.
BOOL InternetSetOptionA(HINTERNET hInternet, DWORD dwOption, LPVOID lpBuffer, DWORD dwBufferLength);
BOOL InternetQueryOptionA(HINTERNET hInternet, DWORD dwOption, LPVOID lpBuffer, LPDWORD lpdwBufferLength);
BOOL InternetCloseHandle(HINTERNET hInternet);
