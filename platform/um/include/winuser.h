// Windows, dialogs and their messages, as far as property-sheet pages use them: windows are host objects of the
// thread that created them, each with a window procedure (the host's own for the standard controls, the program's
// dialog procedure for a dialog). A message sent to a window of another thread is carried out on that thread while
// it waits in GetMessage, PeekMessage or MsgWaitForMultipleObjects, the sender waiting for the answer; a plain
// WaitForSingleObject on the owning thread carries out nothing, as on Windows.
#pragma once

#include "windows.h"

typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
typedef struct HICON__* HICON;
typedef HICON HCURSOR;
typedef struct HBITMAP__* HBITMAP;
typedef struct HMENU__* HMENU;

typedef LRESULT(CALLBACK* WNDPROC)(HWND, UINT, WPARAM, LPARAM);
typedef INT_PTR(CALLBACK* DLGPROC)(HWND, UINT, WPARAM, LPARAM);

#ifndef LOWORD
#define LOWORD(l)      ((WORD)(((DWORD_PTR)(l)) & 0xffff))
#define HIWORD(l)      ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xffff))
#define MAKELONG(a, b) ((LONG)(((WORD)(((DWORD_PTR)(a)) & 0xffff)) | ((DWORD)((WORD)(((DWORD_PTR)(b)) & 0xffff))) << 16))
#endif

#define MAKEINTRESOURCEA(i) ((LPSTR)((ULONG_PTR)((WORD)(i))))
#define IS_INTRESOURCE(r)   ((((ULONG_PTR)(r)) >> 16) == 0)

#define WM_NULL        0x0000
#define WM_DESTROY     0x0002
#define WM_SETTEXT     0x000C
#define WM_GETTEXT     0x000D
#define WM_GETTEXTLENGTH 0x000E
#define WM_CLOSE       0x0010
#define WM_QUIT        0x0012
#define WM_NEXTDLGCTL  0x0028
#define WM_NOTIFY      0x004E
#define WM_CONTEXTMENU 0x007B
#define WM_STYLECHANGED 0x007D
#define WM_INITDIALOG  0x0110
#define WM_COMMAND     0x0111
#define WM_USER        0x0400

// Buttons.
#define BS_PUSHBUTTON    0x0000
#define BS_AUTORADIOBUTTON 0x0009
#define BM_GETCHECK      0x00F0
#define BM_SETCHECK      0x00F1
#define BST_UNCHECKED    0x0000
#define BST_CHECKED      0x0001

// Edit controls.
#define ES_MULTILINE   0x0004
#define ES_READONLY    0x0800
#define EM_GETSEL      0x00B0
#define EM_SETSEL      0x00B1

#define WS_VSCROLL  0x00200000L
#define WS_BORDER   0x00800000L
#define WS_DISABLED 0x08000000L
#define WS_VISIBLE  0x10000000L
#define WS_CHILD    0x40000000L

#define GWL_STYLE     (-16)
#define GWLP_USERDATA (-21)
#define GWLP_ID       (-12)
// A dialog's extra words: the message result, its procedure, then one for the program.
#define DWLP_MSGRESULT 0
#define DWLP_DLGPROC   (DWLP_MSGRESULT + sizeof(LRESULT))
#define DWLP_USER      (DWLP_DLGPROC + sizeof(DLGPROC))

typedef struct tagPOINT
{
    LONG x;
    LONG y;
} POINT;

typedef struct tagMSG
{
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
} MSG, *LPMSG;

// The header of every WM_NOTIFY.
typedef struct tagNMHDR
{
    HWND hwndFrom;
    UINT_PTR idFrom;
    UINT code;
} NMHDR, *LPNMHDR;

LRESULT SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
BOOL PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
LRESULT DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

#define PM_NOREMOVE 0x0000
#define PM_REMOVE   0x0001
// Waits for a posted message of the thread's queue, carrying out sent ones meanwhile; FALSE for WM_QUIT.
BOOL GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
// Carries out the sent messages waiting for the thread, then looks at its posted ones.
BOOL PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
LRESULT DispatchMessageA(const MSG* lpMsg);
BOOL IsDialogMessageA(HWND hDlg, LPMSG lpMsg);

#define QS_POSTMESSAGE 0x0008
#define QS_SENDMESSAGE 0x0040
#define QS_ALLINPUT    0x04FF
// Waits for the handles or for a message of the kinds asked for: WAIT_OBJECT_0 + nCount when a message came.
DWORD MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll, DWORD dwMilliseconds,
                                DWORD dwWakeMask);

HWND GetDlgItem(HWND hDlg, int nIDDlgItem);
int GetDlgCtrlID(HWND hWnd);
BOOL SetDlgItemTextA(HWND hDlg, int nIDDlgItem, LPCSTR lpString);
UINT GetDlgItemTextA(HWND hDlg, int nIDDlgItem, LPSTR lpString, int cchMax);
BOOL SetWindowTextA(HWND hWnd, LPCSTR lpString);
int GetWindowTextA(HWND hWnd, LPSTR lpString, int nMaxCount);
LRESULT SendDlgItemMessageA(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam, LPARAM lParam);
BOOL CheckDlgButton(HWND hDlg, int nIDButton, UINT uCheck);
UINT IsDlgButtonChecked(HWND hDlg, int nIDButton);
BOOL CheckRadioButton(HWND hDlg, int nIDFirstButton, int nIDLastButton, int nIDCheckButton);
HWND GetParent(HWND hWnd);
BOOL IsWindow(HWND hWnd);
BOOL EnableWindow(HWND hWnd, BOOL bEnable);
BOOL DestroyWindow(HWND hWnd);
LONG_PTR GetWindowLongPtrA(HWND hWnd, int nIndex);
// GWL_STYLE on a window of another thread sends WM_STYLECHANGED to it, as Windows does.
LONG_PTR SetWindowLongPtrA(HWND hWnd, int nIndex, LONG_PTR dwNewLong);
#define GetWindowLongA(h, i)    ((LONG)GetWindowLongPtrA(h, i))
#define SetWindowLongA(h, i, v) ((LONG)SetWindowLongPtrA(h, i, (LONG_PTR)(v)))
DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId);

// A modeless dialog from a DIALOGEX template of a module's resources (RT_DIALOG), its controls created from the
// template; WM_INITDIALOG goes to the procedure with dwInitParam.
HWND CreateDialogParamA(HINSTANCE hInstance, LPCSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                        LPARAM dwInitParam);

#define MB_OK          0x00000000L
#define MB_OKCANCEL    0x00000001L
#define MB_YESNO       0x00000004L
#define MB_ICONHAND    0x00000010L
#define MB_ICONQUESTION 0x00000020L
#define MB_ICONEXCLAMATION 0x00000030L
#define MB_ICONWARNING MB_ICONEXCLAMATION
#define MB_ICONASTERISK 0x00000040L
#define MB_DEFBUTTON1  0x00000000L
#define MB_DEFBUTTON2  0x00000100L
#define IDOK     1
#define IDCANCEL 2
#define IDYES    6
#define IDNO     7
// A modal message box owned by hWnd: the host asks whoever drives the machine's user (window_host.h), which
// answers with one of the box's buttons. A null caption shows the system's default title, "Error".
int MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType);

// The string lpBuffer holds; cchBufferMax 0 gives a read-only pointer to the resource's text instead.
int LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax);
