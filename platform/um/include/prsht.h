// Property-sheet pages and the sheet (wizard or property sheet) that holds them. A page is created from its
// PROPSHEETPAGEA; the sheet creates the page's dialog when the page is first shown, sends the page PSN_* notices
// through WM_NOTIFY and takes PSM_* messages from the pages (see window_host.h for the host's sheets).
#pragma once

#include "winuser.h"

#include <cstddef>

struct _PSP;
typedef struct _PSP* HPROPSHEETPAGE;
struct _PROPSHEETPAGEA;
typedef UINT(CALLBACK* LPFNPSPCALLBACKA)(HWND hwnd, UINT uMsg, struct _PROPSHEETPAGEA* ppsp);

#define PSP_DEFAULT           0x00000000
#define PSP_DLGINDIRECT       0x00000001
#define PSP_USEHICON          0x00000002
#define PSP_USEICONID         0x00000004
#define PSP_USETITLE          0x00000008
#define PSP_RTLREADING        0x00000010
#define PSP_HASHELP           0x00000020
#define PSP_USEREFPARENT      0x00000040
#define PSP_USECALLBACK       0x00000080
#define PSP_PREMATURE         0x00000400
#define PSP_HIDEHEADER        0x00000800
#define PSP_USEHEADERTITLE    0x00001000
#define PSP_USEHEADERSUBTITLE 0x00002000

#define PSPCB_ADDREF  0
#define PSPCB_RELEASE 1
#define PSPCB_CREATE  2

typedef struct _PROPSHEETPAGEA
{
    DWORD dwSize;
    DWORD dwFlags;
    HINSTANCE hInstance;
    union {
        LPCSTR pszTemplate;
        const void* pResource;
    };
    union {
        HICON hIcon;
        LPCSTR pszIcon;
    };
    LPCSTR pszTitle;
    DLGPROC pfnDlgProc;
    LPARAM lParam;
    LPFNPSPCALLBACKA pfnCallback;
    UINT* pcRefParent;
    LPCSTR pszHeaderTitle;
    LPCSTR pszHeaderSubTitle;
    HANDLE hActCtx;
    union {
        HBITMAP hbmHeader;
        LPCSTR pszbmHeader;
    };
} PROPSHEETPAGEA, *LPPROPSHEETPAGEA;
typedef const PROPSHEETPAGEA* LPCPROPSHEETPAGEA;

// The sizes a caller may give in dwSize: each version of the structure.
#define PROPSHEETPAGEA_V1_SIZE offsetof(PROPSHEETPAGEA, pszHeaderTitle)
#define PROPSHEETPAGEA_V2_SIZE offsetof(PROPSHEETPAGEA, hActCtx)
#define PROPSHEETPAGEA_V3_SIZE offsetof(PROPSHEETPAGEA, hbmHeader)
#define PROPSHEETPAGEA_V4_SIZE sizeof(PROPSHEETPAGEA)

// A page from its description (copied), inside the thread's active activation context; the callback, when asked
// for, gets PSPCB_ADDREF now and PSPCB_CREATE before the dialog is made. Null on failure.
HPROPSHEETPAGE CreatePropertySheetPageA(LPCPROPSHEETPAGEA constPropSheetPagePointer);
BOOL DestroyPropertySheetPage(HPROPSHEETPAGE hPSPage);

#define PSN_FIRST       (0U - 200U)
#define PSN_SETACTIVE   (PSN_FIRST - 0)
#define PSN_KILLACTIVE  (PSN_FIRST - 1)
#define PSN_APPLY       (PSN_FIRST - 2)
#define PSN_RESET       (PSN_FIRST - 3)
#define PSN_WIZBACK     (PSN_FIRST - 6)
#define PSN_WIZNEXT     (PSN_FIRST - 7)
#define PSN_WIZFINISH   (PSN_FIRST - 8)
#define PSN_QUERYCANCEL (PSN_FIRST - 9)

typedef struct _PSHNOTIFY
{
    NMHDR hdr;
    LPARAM lParam;
} PSHNOTIFY, *LPPSHNOTIFY;

#define PSM_SETCURSEL     (WM_USER + 101)
#define PSM_REMOVEPAGE    (WM_USER + 102)
#define PSM_ADDPAGE       (WM_USER + 103)
#define PSM_SETWIZBUTTONS (WM_USER + 112)
#define PSM_PRESSBUTTON   (WM_USER + 113)

#define PSWIZB_BACK           0x00000001
#define PSWIZB_NEXT           0x00000002
#define PSWIZB_FINISH         0x00000004
#define PSWIZB_DISABLEDFINISH 0x00000008

#define PSBTN_BACK     0
#define PSBTN_NEXT     1
#define PSBTN_FINISH   2
#define PSBTN_OK       3
#define PSBTN_APPLYNOW 4
#define PSBTN_CANCEL   5

#define MAX_INSTALLWIZARD_DYNAPAGES 20
