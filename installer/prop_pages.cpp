/*
 * Connects the sheet's C callbacks to page objects and carries out the licence page. A page's Init
 * fills its description with the object's address as lParam, and Create hands that to the sheet
 * inside the module's activation context. The static procedures later get the object back from
 * lParam and pass the message to its virtual methods. The page object must therefore outlive the
 * sheet pages made from it. On the licence page, Next either goes on, removes the progress page or
 * stays, depending on the choice made.
 */
#include "installer/prop_pages.h"

#include "installer/module_text.h"
#include "installer/progress_prop_page.h"
#include "installer/resource_ids.h"

#include <atomic>
#include <string>

namespace marlokinst
{

namespace
{

constexpr LANGID kJapanese = 1041;
constexpr const char* kEmptyText = "";

// Made once from the module's manifest; kept while the module is loaded.
std::atomic<HANDLE> g_activationContext{INVALID_HANDLE_VALUE};

// A failed creation is not stored, so the next call tries again.
HANDLE ModuleActivationContext()
{
    std::atomic<HANDLE>& context = g_activationContext;
    HANDLE current = context.load();
    if (current != INVALID_HANDLE_VALUE)
        return current;
    ACTCTXA description{};
    description.cbSize = sizeof(description);
    description.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID | ACTCTX_FLAG_HMODULE_VALID;
    description.lpResourceName = MAKEINTRESOURCEA(IDR_MANIFEST);
    description.hModule = ModuleInstance();
    HANDLE made = CreateActCtxA(&description);
    if (made == INVALID_HANDLE_VALUE)
        return made;
    // Two threads may both get here. The exchange succeeds for one; for the other it puts the
    // stored handle into `expected`, so that thread releases its own context and returns the
    // shared one.
    HANDLE expected = INVALID_HANDLE_VALUE;
    if (!context.compare_exchange_strong(expected, made))
    {
        ReleaseActCtx(made);
        return expected;
    }
    return made;
}

// Identifier 0 needs its own case: MAKEINTRESOURCEA(0) would be a null pointer, not an empty text.
LPCSTR StringResource(UINT id)
{
    return id == 0 ? kEmptyText : MAKEINTRESOURCEA(id);
}

} // namespace

void ReleaseModuleActivationContext()
{
    // The exchange takes the handle out in one step, so a second call finds nothing left to
    // release.
    HANDLE context = g_activationContext.exchange(INVALID_HANDLE_VALUE);
    if (context != INVALID_HANDLE_VALUE)
        ReleaseActCtx(context);
}

ActivationScope::ActivationScope()
{
    HANDLE context = ModuleActivationContext();
    // Without a context the scope does nothing, and the code inside runs in whatever context the
    // thread already had.
    active_ = context != INVALID_HANDLE_VALUE && ActivateActCtx(context, &cookie_);
}

ActivationScope::~ActivationScope()
{
    if (active_)
        DeactivateActCtx(0, cookie_);
}

void PropPageBase::Init()
{
    page_ = PROPSHEETPAGEA{};
    page_.dwSize = sizeof(PROPSHEETPAGEA);
    page_.dwFlags = PSP_USEICONID | PSP_USECALLBACK | PSP_USEHEADERTITLE | PSP_USEHEADERSUBTITLE;
    page_.hInstance = ModuleInstance();
    page_.pszIcon = nullptr;
    page_.pszTitle = kEmptyText;
    page_.pszHeaderTitle = kEmptyText;
    page_.pszHeaderSubTitle = kEmptyText;
    page_.lParam = reinterpret_cast<LPARAM>(this);
}

void PropPageBase::InitDescription(UINT dialogId, UINT headerTitleId, UINT headerSubtitleId)
{
    // The qualified name avoids virtual dispatch. A derived Init calls this method, so a plain
    // Init() would call itself without end.
    PropPageBase::Init();
    page_.pszTemplate = MAKEINTRESOURCEA(dialogId);
    page_.pszHeaderTitle = StringResource(headerTitleId);
    page_.pszHeaderSubTitle = StringResource(headerSubtitleId);
    page_.pfnDlgProc = &PropPageBase::StaticDlgProc;
    page_.pfnCallback = &PropPageBase::StaticPageCallback;
}

bool PropPageBase::Create()
{
    ActivationScope scope;
    handle_ = CreatePropertySheetPageA(&page_);
    return handle_ != nullptr;
}

INT_PTR PropPageBase::DlgProc(HWND, UINT, WPARAM, LPARAM)
{
    return 0;
}

UINT PropPageBase::OnPageCallback(HWND, UINT, LPPROPSHEETPAGEA)
{
    return 0;
}

INT_PTR CALLBACK PropPageBase::StaticDlgProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    PropPageBase* page = nullptr;
    if (message == WM_INITDIALOG)
    {
        // With WM_INITDIALOG a page's lParam points to its PROPSHEETPAGE, whose own lParam is the
        // object. It is kept in DWLP_USER for later messages.
        page = reinterpret_cast<PropPageBase*>(reinterpret_cast<LPPROPSHEETPAGEA>(lParam)->lParam);
        SetWindowLongPtrA(window, DWLP_USER, reinterpret_cast<LONG_PTR>(page));
    }
    else
        page = reinterpret_cast<PropPageBase*>(GetWindowLongPtrA(window, DWLP_USER));
    // Messages that arrive before WM_INITDIALOG find no object yet and get 0, the default
    // handling.
    return page != nullptr ? page->DlgProc(window, message, wParam, lParam) : 0;
}

UINT CALLBACK PropPageBase::StaticPageCallback(HWND window, UINT message, LPPROPSHEETPAGEA page)
{
    return reinterpret_cast<PropPageBase*>(page->lParam)->OnPageCallback(window, message, page);
}

int ShowMessage(HWND owner, UINT textId, UINT type, bool withCaption)
{
    const std::string text = LoadModuleText(textId);
    const std::string caption = LoadModuleText(IDS_INSTALL_TITLE);
    return MessageBoxA(owner, text.c_str(), withCaption ? caption.c_str() : nullptr, type);
}

std::string LoadAgreementText()
{
    const UINT id = GetSystemDefaultLangID() == kJapanese ? IDR_EULA_JAPANESE : IDR_EULA_ENGLISH;
    HMODULE module = ModuleInstance();
    HRSRC resource = FindResourceA(module, MAKEINTRESOURCEA(id), RT_HTML);
    HGLOBAL loaded = resource != nullptr ? LoadResource(module, resource) : nullptr;
    const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
    if (bytes == nullptr)
        return {};
    // The length comes from the resource because its bytes need not end in a zero.
    return std::string(static_cast<const char*>(bytes), SizeofResource(module, resource));
}

// ---- EulaPropPage ----

void EulaPropPage::Init()
{
    InitDescription(IDD_EULA_PAGE, IDS_EULA_TITLE, IDS_EULA_SUBTITLE);
}

// For PSPCB_CREATE a nonzero answer lets the page be created; the base's 0 would prevent it.
UINT EulaPropPage::OnPageCallback(HWND, UINT, LPPROPSHEETPAGEA)
{
    return 1;
}

void EulaPropPage::OnInitDialog(HWND window)
{
    window_ = window;
    SetDlgItemTextA(window, IDC_EULA_ACCEPT, LoadModuleText(IDS_ACCEPT).c_str());
    SetDlgItemTextA(window, IDC_EULA_DECLINE, LoadModuleText(IDS_DECLINE).c_str());
    // Declining is preselected, so pressing Next without choosing brings up the question.
    CheckDlgButton(window, IDC_EULA_DECLINE, BST_CHECKED);
    SetDlgItemTextA(window, IDC_EULA_TEXT, LoadAgreementText().c_str());
    PostMessageA(GetParent(window), PSM_SETWIZBUTTONS, 0, PSWIZB_NEXT);
    SendDlgItemMessageA(window, IDC_EULA_TEXT, EM_SETSEL, 0, 0);
    // Posted, so that the focus moves to the next control only after the dialog's initialisation
    // is over.
    PostMessageA(window, WM_NEXTDLGCTL, 0, 0);
}

void EulaPropPage::OnWizardNext(HWND window)
{
    // The result is set on every path: a -1 left from an earlier refusal would keep the page for good.
    LONG_PTR result = 0;
    if (IsDlgButtonChecked(window, IDC_EULA_ACCEPT) != BST_CHECKED)
    {
        // No is the default button. Yes leaves the result 0, so the wizard goes on without the
        // progress page; No sets -1, which keeps this page showing.
        if (ShowMessage(window, IDS_EULA_DECLINE_QUESTION, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) == IDYES)
            SendMessageA(GetParent(window), PSM_REMOVEPAGE, 1, reinterpret_cast<LPARAM>(progressPage_.Handle()));
        else
            result = -1;
    }
    SetWindowLongPtrA(window, DWLP_MSGRESULT, result);
}

INT_PTR EulaPropPage::DlgProc(HWND window, UINT message, WPARAM, LPARAM lParam)
{
    switch (message)
    {
        case WM_INITDIALOG: OnInitDialog(window); return TRUE;
        case WM_NOTIFY:
            if (reinterpret_cast<const NMHDR*>(lParam)->code == PSN_WIZNEXT)
                OnWizardNext(window);
            return TRUE;
        case WM_COMMAND:
        case WM_CONTEXTMENU: return TRUE;
        default: return FALSE;
    }
}

} // namespace marlokinst
