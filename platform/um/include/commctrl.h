// The common controls the pages use: the progress bar (with its marquee style, version 6) and the link control
// (SysLink, version 6 only), and their initialisation.
#pragma once

#include "prsht.h"

typedef struct tagINITCOMMONCONTROLSEX
{
    DWORD dwSize;
    DWORD dwICC;
} INITCOMMONCONTROLSEX, *LPINITCOMMONCONTROLSEX;

#define ICC_PROGRESS_CLASS 0x00000020
#define ICC_WIN95_CLASSES  0x000000FF
#define ICC_STANDARD_CLASSES 0x00004000
#define ICC_LINK_CLASS     0x00008000

// Registers the classes asked for in the version the thread's active activation context names (5 without one,
// 6 with a dependency on the common-controls assembly 6.0.0.0): the link control exists only in version 6.
BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* picce);

#define PROGRESS_CLASSA "msctls_progress32"
#define WC_LINK         "SysLink"

#define PBS_SMOOTH     0x01
#define PBS_MARQUEE    0x08
#define PBM_SETRANGE   (WM_USER + 1)
#define PBM_SETPOS     (WM_USER + 2)
#define PBM_GETPOS     (WM_USER + 8)
#define PBM_SETMARQUEE (WM_USER + 10)

#define NM_FIRST  (0U - 0U)
#define NM_CLICK  (NM_FIRST - 2)
#define NM_RETURN (NM_FIRST - 4)

#define MAX_LINKID_TEXT  48
#define L_MAX_URL_LENGTH (2048 + 32 + sizeof("://"))
typedef struct tagLITEM
{
    UINT mask;
    int iLink;
    UINT state;
    UINT stateMask;
    WCHAR szID[MAX_LINKID_TEXT];
    WCHAR szUrl[L_MAX_URL_LENGTH];
} LITEM;

typedef struct tagNMLINK
{
    NMHDR hdr;
    LITEM item;
} NMLINK, *PNMLINK;
