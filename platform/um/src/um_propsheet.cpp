// Property-sheet pages and the sheets the host shows them in: a page keeps its description and the activation
// context it was made in; the sheet makes a page's dialog when the page is first shown (inside that context), sends
// the pages their PSN_* notices and carries out the PSM_* messages they send or post to it.
#include "um_windows.h"

#include "um/window_host.h"

#include "machine/bugcheck.h"
#include "machine/scheduler.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

// Keeps the property-sheet pages that programs create and runs them in a sheet that its owner
// drives by method calls. A page handle is a pointer to this record, valid while it is in g_pages;
// the record holds a copy of the caller's description and a reference to an activation context.
// PropertySheetHost takes over the pages given to it and destroys them with itself. Button presses
// and PSM_* messages meet in the same State methods, which ask the current page by PSN_* notices
// before they move or cancel. State::current equal to the page count means that no page is shown.
struct _PSP
{
    PROPSHEETPAGEA description{};
    HANDLE activationContext = nullptr;
    HWND dialog = nullptr;
};

namespace
{

constexpr const char* kFinishPageText = "Windows has finished installing the software for this device.";

machine::HostMutex g_pagesLock;
std::set<HPROPSHEETPAGE> g_pages;

// Compares the pointer with the live handles without following it, so a stale handle is answered
// with false.
bool IsPage(HPROPSHEETPAGE page)
{
    std::lock_guard<machine::HostMutex> guard(g_pagesLock);
    return g_pages.count(page) != 0;
}

// CreatePropertySheetPageA copies dwSize bytes into a full description, so a size outside the four
// known layouts must be refused before the copy.
bool ValidSize(DWORD size)
{
    return size == PROPSHEETPAGEA_V1_SIZE || size == PROPSHEETPAGEA_V2_SIZE || size == PROPSHEETPAGEA_V3_SIZE ||
           size == PROPSHEETPAGEA_V4_SIZE;
}

// A text of a page description: a string, or a string of the module's table by identifier.
std::string PageText(HINSTANCE instance, LPCSTR text)
{
    if (text == nullptr)
        return {};
    // An identifier travels in the pointer itself as a value below 0x10000, so it must be told
    // apart before the text is read as a string.
    if (IS_INTRESOURCE(text))
    {
        std::u16string wide;
        if (!um::LoadModuleString(instance, UINT(reinterpret_cast<ULONG_PTR>(text)), &wide))
            return {};
        return um::WideToUtf8(wide);
    }
    return um::WideToUtf8(um::AnsiToWide(text));
}

// Sends the notice and returns the page's answer. The sender is the dialog's parent, the sheet
// window, so PSM_* messages sent to hwndFrom reach State::Procedure.
LRESULT Notify(HWND dialog, UINT code)
{
    PSHNOTIFY notice{};
    notice.hdr.hwndFrom = GetParent(dialog);
    notice.hdr.idFrom = 0;
    notice.hdr.code = code;
    return SendMessageA(dialog, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&notice));
}

} // namespace

HPROPSHEETPAGE CreatePropertySheetPageA(LPCPROPSHEETPAGEA constPropSheetPagePointer)
{
    if (constPropSheetPagePointer == nullptr || !ValidSize(constPropSheetPagePointer->dwSize))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* page = new _PSP();
    // A shorter, older description fills the front of the record; the fields behind it keep the
    // zeros of the initializer.
    std::memcpy(&page->description, constPropSheetPagePointer, constPropSheetPagePointer->dwSize);
    // Referenced now because the caller may have deactivated its context by the time DialogOf
    // makes the dialog. Null when no context is active.
    page->activationContext = um::ReferenceActiveActivationContext();
    if ((page->description.dwFlags & PSP_USECALLBACK) != 0 && page->description.pfnCallback != nullptr)
        page->description.pfnCallback(nullptr, PSPCB_ADDREF, &page->description);
    std::lock_guard<machine::HostMutex> guard(g_pagesLock);
    g_pages.insert(page);
    return page;
}

BOOL DestroyPropertySheetPage(HPROPSHEETPAGE hPSPage)
{
    {
        std::lock_guard<machine::HostMutex> guard(g_pagesLock);
        // Erasing the handle first makes a second destroy of the same page fail here, before its
        // memory is touched.
        if (g_pages.erase(hPSPage) == 0)
            return um::Fail(ERROR_INVALID_HANDLE);
    }
    // The dialog was given a pointer to the description when it was made, so it goes before the
    // release callback and the delete.
    if (hPSPage->dialog != nullptr)
        DestroyWindow(hPSPage->dialog);
    if ((hPSPage->description.dwFlags & PSP_USECALLBACK) != 0 && hPSPage->description.pfnCallback != nullptr)
        hPSPage->description.pfnCallback(nullptr, PSPCB_RELEASE, &hPSPage->description);
    um::ReleaseActivationContext(hPSPage->activationContext);
    delete hPSPage;
    return TRUE;
}

struct PropertySheetHost::State
{
    Kind kind;
    std::string title;
    HWND sheet = nullptr;
    std::vector<HPROPSHEETPAGE> pages;
    // Index into pages; pages.size() stands for the place behind the last page.
    size_t current = 0;
    DWORD buttons = PSWIZB_NEXT;
    bool closed = false;
    bool cancelled = false;
    uint32_t thread = 0;

    void CheckThread() const
    {
        if (machine::ThreadId(machine::CurrentThread()) != thread)
            machine::BugCheck("HOST_USER", "a sheet is driven from a thread that does not own its windows");
    }

    // A wizard ends in a closing page of the host's own, which has no handle and no dialog. A
    // wizard without pages is there from the start.
    bool AtFinishPage() const { return kind == Kind::Wizard && current >= pages.size(); }

    // The page's dialog, made when it is first needed; null when the page declines or its dialog cannot be made.
    HWND DialogOf(HPROPSHEETPAGE page)
    {
        if (page->dialog != nullptr)
            return page->dialog;
        PROPSHEETPAGEA& description = page->description;
        // A callback that answers 0 declines the page for this attempt; dialog stays null, so the
        // next attempt asks again.
        if ((description.dwFlags & PSP_USECALLBACK) != 0 && description.pfnCallback != nullptr &&
            description.pfnCallback(nullptr, PSPCB_CREATE, &description) == 0)
            return nullptr;
        ULONG_PTR cookie = 0;
        const bool activated = page->activationContext != nullptr && ActivateActCtx(page->activationContext, &cookie);
        page->dialog = CreateDialogParamA(description.hInstance, description.pszTemplate, sheet,
                                          description.pfnDlgProc, reinterpret_cast<LPARAM>(&description));
        // DeactivateActCtx accepts only the innermost entry of the thread, so the activation is
        // undone before anything else runs.
        if (activated)
            DeactivateActCtx(0, cookie);
        return page->dialog;
    }

    // Shows the page at `index` or, when it declines (PSN_SETACTIVE -1), the next one in `step`'s direction.
    void ShowFrom(size_t index, int step)
    {
        while (index < pages.size())
        {
            HWND dialog = DialogOf(pages[index]);
            if (dialog != nullptr && Notify(dialog, PSN_SETACTIVE) != -1)
            {
                current = index;
                return;
            }
            // Going back past the first page leaves current alone, so the sheet stays where it
            // was.
            if (step < 0 && index == 0)
                return;
            index = size_t(int64_t(index) + step);
        }
        // The search ran off the end: a wizard is now at its finish page, another kind of sheet
        // has no page to show.
        current = pages.size();
        if (kind == Kind::Wizard)
            buttons = PSWIZB_FINISH;
    }

    void Next()
    {
        if (AtFinishPage() || (buttons & PSWIZB_NEXT) == 0)
            return;
        HWND dialog = pages[current]->dialog;
        // A page can refuse with -1 to PSN_WIZNEXT or with a nonzero answer to PSN_KILLACTIVE,
        // which is not sent after the first refusal. Either way current does not change.
        if (dialog != nullptr && (Notify(dialog, PSN_WIZNEXT) == -1 || Notify(dialog, PSN_KILLACTIVE) != 0))
            return;
        // Set before ShowFrom so that buttons the new page chooses during PSN_SETACTIVE are not
        // overwritten, and so that ShowFrom can replace them with PSWIZB_FINISH at the end.
        buttons = PSWIZB_BACK | PSWIZB_NEXT;
        ShowFrom(current + 1, 1);
    }

    void Back()
    {
        // ShowFrom leaves just PSWIZB_FINISH set at the finish page, so Back does nothing there
        // until a PSM_SETWIZBUTTONS message brings PSWIZB_BACK.
        if (current == 0 || (buttons & PSWIZB_BACK) == 0)
            return;
        if (!AtFinishPage())
        {
            HWND dialog = pages[current]->dialog;
            if (dialog != nullptr && Notify(dialog, PSN_WIZBACK) == -1)
                return;
        }
        buttons = PSWIZB_BACK | PSWIZB_NEXT;
        ShowFrom(current - 1, -1);
    }

    void Cancel()
    {
        if (closed)
            return;
        if (!AtFinishPage() && current < pages.size())
        {
            HWND dialog = pages[current]->dialog;
            // A nonzero answer keeps the sheet open, and no page has been sent PSN_RESET yet.
            if (dialog != nullptr && Notify(dialog, PSN_QUERYCANCEL) != 0)
                return;
        }
        for (HPROPSHEETPAGE page : pages)
            if (page->dialog != nullptr)
                Notify(page->dialog, PSN_RESET);
        closed = true;
        cancelled = true;
    }

    void Finish()
    {
        if (kind == Kind::Wizard)
        {
            // A wizard closes from its finish page; on a program's page the press is ignored.
            if (AtFinishPage())
                closed = true;
            return;
        }
        for (HPROPSHEETPAGE page : pages)
            if (page->dialog != nullptr)
                Notify(page->dialog, PSN_APPLY);
        closed = true;
    }

    void RemovePage(size_t index, HPROPSHEETPAGE page)
    {
        // The handle wins over the index, which is used when the handle is null or not in this
        // sheet.
        auto it = page != nullptr ? std::find(pages.begin(), pages.end(), page) : pages.end();
        if (it == pages.end() && index < pages.size())
            it = pages.begin() + ptrdiff_t(index);
        if (it == pages.end())
            return;
        const size_t at = size_t(it - pages.begin());
        HPROPSHEETPAGE removed = *it;
        pages.erase(it);
        // Keeps current on the same page after the shift: with current 2, removing index 0 makes
        // it 1.
        if (at < current)
            --current;
        DestroyPropertySheetPage(removed);
    }

    LRESULT Procedure(UINT message, WPARAM wParam, LPARAM lParam)
    {
        switch (message)
        {
            // Replaces the whole set of bits, so a button that lParam does not name becomes
            // disabled.
            case PSM_SETWIZBUTTONS: buttons = DWORD(lParam); return 0;
            case PSM_PRESSBUTTON:
                switch (wParam)
                {
                    case PSBTN_NEXT: Next(); break;
                    case PSBTN_BACK: Back(); break;
                    case PSBTN_FINISH:
                    case PSBTN_OK: Finish(); break;
                    case PSBTN_CANCEL: Cancel(); break;
                    default: break;
                }
                return 0;
            case PSM_REMOVEPAGE: RemovePage(size_t(wParam), reinterpret_cast<HPROPSHEETPAGE>(lParam)); return 0;
            default: return 0;
        }
    }
};

PropertySheetHost::PropertySheetHost(Kind kind, std::string title, const std::vector<HPROPSHEETPAGE>& pages)
    : state_(std::make_unique<State>())
{
    state_->kind = kind;
    state_->title = std::move(title);
    state_->thread = machine::ThreadId(machine::CurrentThread());
    // Handles that are not live pages are left out without an error, so PageCount can be lower
    // than the number passed in.
    for (HPROPSHEETPAGE page : pages)
        if (IsPage(page))
            state_->pages.push_back(page);
    // The window procedure keeps this raw pointer. The State is on the heap, and the destructor
    // destroys the window before state_ is freed.
    State* state = state_.get();
    state_->sheet = um::CreateHostWindow(nullptr, "sheet", um::AnsiToWide(state_->title),
                                         [state](HWND, UINT message, WPARAM wParam, LPARAM lParam) {
                                             return state->Procedure(message, wParam, lParam);
                                         });
}

PropertySheetHost::~PropertySheetHost()
{
    // The pages go before the sheet window, the parent of their dialogs, so that
    // DestroyPropertySheetPage still finds the windows it destroys.
    for (HPROPSHEETPAGE page : state_->pages)
        DestroyPropertySheetPage(page);
    state_->pages.clear();
    DestroyWindow(state_->sheet);
}

HWND PropertySheetHost::Window() const
{
    return state_->sheet;
}

// Returns false when no page could be shown; a wizard then stands at its finish page.
bool PropertySheetHost::Show()
{
    state_->CheckThread();
    state_->ShowFrom(0, 1);
    return state_->current < state_->pages.size();
}

void PropertySheetHost::PressNext()
{
    state_->CheckThread();
    state_->Next();
}

void PropertySheetHost::PressBack()
{
    state_->CheckThread();
    state_->Back();
}

void PropertySheetHost::PressCancel()
{
    state_->CheckThread();
    state_->Cancel();
}

void PropertySheetHost::PressFinish()
{
    state_->CheckThread();
    state_->Finish();
}

bool PropertySheetHost::ClickControl(int controlId)
{
    state_->CheckThread();
    HWND dialog = CurrentPage();
    HWND control = dialog != nullptr ? GetDlgItem(dialog, controlId) : nullptr;
    if (control == nullptr || (GetWindowLongPtrA(control, GWL_STYLE) & WS_DISABLED) != 0)
        return false;
    const DWORD style = DWORD(GetWindowLongPtrA(control, GWL_STYLE));
    if ((style & 0x0F) == BS_AUTORADIOBUTTON && GetDlgItem(dialog, controlId) != nullptr)
    {
        // An automatic radio button unchecks the others of its dialog when clicked.
        for (int id = 0; id <= 0xFFFF; ++id)
            if (id != controlId)
                if (HWND other = GetDlgItem(dialog, id))
                    if ((GetWindowLongPtrA(other, GWL_STYLE) & 0x0F) == BS_AUTORADIOBUTTON)
                        SendMessageA(other, BM_SETCHECK, BST_UNCHECKED, 0);
        // The check marks change before the command goes out, so the dialog's handler reads the
        // new choice. The high word of WPARAM is 0, which is BN_CLICKED.
        SendMessageA(control, BM_SETCHECK, BST_CHECKED, 0);
        SendMessageA(dialog, WM_COMMAND, WPARAM(controlId), reinterpret_cast<LPARAM>(control));
        return true;
    }
    // A control of another type gets the notice that a link sends when clicked, with an empty
    // item.
    NMLINK link{};
    link.hdr.hwndFrom = control;
    link.hdr.idFrom = UINT_PTR(controlId);
    link.hdr.code = NM_CLICK;
    SendMessageA(dialog, WM_NOTIFY, WPARAM(controlId), reinterpret_cast<LPARAM>(&link));
    return true;
}

bool PropertySheetHost::SelectRadio(int controlId)
{
    return ClickControl(controlId);
}

bool PropertySheetHost::PumpUntil(const std::function<bool()>& done, int64_t timeout)
{
    state_->CheckThread();
    const int64_t deadline = machine::Now() + timeout;
    for (;;)
    {
        um::DispatchPendingMessages();
        // The test comes after a round of dispatching and before the deadline check, so a timeout
        // of 0 still handles what is pending.
        if (done())
            return true;
        if (machine::Now() >= deadline)
            return false;
        um::WaitForMessage(deadline);
    }
}

size_t PropertySheetHost::PageCount() const
{
    return state_->pages.size();
}

size_t PropertySheetHost::CurrentIndex() const
{
    return state_->current;
}

HWND PropertySheetHost::CurrentPage() const
{
    return state_->current < state_->pages.size() ? state_->pages[state_->current]->dialog : nullptr;
}

DWORD PropertySheetHost::WizardButtons() const
{
    return state_->buttons;
}

bool PropertySheetHost::Closed() const
{
    return state_->closed;
}

bool PropertySheetHost::Cancelled() const
{
    return state_->cancelled;
}

std::string PropertySheetHost::Render() const
{
    std::string text = "== " + state_->title + " ==\n";
    if (state_->closed)
        return text + (state_->cancelled ? "(cancelled)\n" : "(closed)\n");
    // The finish page has no dialog to render, and its button line is fixed instead of following
    // state_->buttons.
    if (state_->AtFinishPage())
        return text + "  " + kFinishPageText + "\n  buttons: (Back) (Next) [Finish] (Cancel)\n";
    if (state_->current >= state_->pages.size())
        return text + "(no page)\n";
    HPROPSHEETPAGE page = state_->pages[state_->current];
    const PROPSHEETPAGEA& description = page->description;
    if (state_->kind == Kind::Wizard)
    {
        if ((description.dwFlags & PSP_USEHEADERTITLE) != 0)
            text += "  " + PageText(description.hInstance, description.pszHeaderTitle) + "\n";
        if ((description.dwFlags & PSP_USEHEADERSUBTITLE) != 0)
            text += "  " + PageText(description.hInstance, description.pszHeaderSubTitle) + "\n";
    }
    text += WindowHostRender(page->dialog);
    if (state_->kind == Kind::Wizard)
    {
        // Square brackets mark an enabled button, round ones a disabled button.
        auto button = [this](const char* name, DWORD bit) {
            return (state_->buttons & bit) != 0 ? std::string("[") + name + "]" : std::string("(") + name + ")";
        };
        text += "  buttons: " + button("Back", PSWIZB_BACK) + " " + button("Next", PSWIZB_NEXT) + " " +
                button("Finish", PSWIZB_FINISH) + " [Cancel]\n";
    }
    else
        text += "  buttons: [OK] [Cancel]\n";
    return text;
}
