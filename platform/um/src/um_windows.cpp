// Windows and their messages: each window belongs to the thread that made it, sent messages from other threads
// are carried out on that thread while it waits for messages, posted ones wait in its queue. Dialogs are made from
// the DIALOGEX templates of a module's resources, with the standard controls the host keeps itself (buttons,
// edit, static text, progress bar, link). The machine's user answers message boxes (window_host.h).
#include "um_windows.h"

#include "um/window_host.h"

#include "machine/bugcheck.h"
#include "machine/dispatcher.h"
#include "machine/scheduler.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace
{

// The control kinds double as the class names handed to ControlClassRegistered, and every kind
// test compares string contents, so a renamed value must still suit that lookup.
constexpr const char* kDialogKind = "dialog";
constexpr const char* kButtonKind = "button";
constexpr const char* kEditKind = "edit";
constexpr const char* kStaticKind = "static";
constexpr const char* kProgressKind = "progress";
constexpr const char* kLinkKind = "link";
// The button type is a number in the low four bits of the style, not a set of flags, so it has to
// be masked out and compared whole.
constexpr DWORD kButtonTypeMask = 0x0F;
constexpr DWORD kDialogWords = 3; // DWLP_MSGRESULT, DWLP_DLGPROC, DWLP_USER
constexpr size_t kEditLinesShown = 3;

// What the host remembers of one window, whether dialog, control or host-made. Entries live in
// UserState::windows and are found by handle under the lock; a Window pointer must not be used
// after the lock is released, because DestroyWindow may erase the entry.
struct Window
{
    HWND handle = nullptr;
    // Set once at creation. SendMessageA compares it with the calling thread to choose between a
    // direct call and the owner's queue, and DestroyWindow refuses other threads by it.
    uint32_t ownerThread = 0;
    HWND parent = nullptr;
    std::string kind;
    int id = 0;
    DWORD style = 0;
    std::u16string text;
    bool enabled = true;
    int check = BST_UNCHECKED;
    int position = 0;
    int low = 0;
    int high = 100;
    bool marqueeRunning = false;
    // Taken from the active controls version when the window is made, so a later change of that
    // version does not alter how an existing progress bar treats PBM_SETMARQUEE.
    int controlsVersion = 5;
    DLGPROC dialogProc = nullptr;
    LONG_PTR dialogWords[kDialogWords] = {};
    LONG_PTR userData = 0;
    // When set, it receives the window's messages in place of the dialog or control handling; the
    // stored text and style then change only if it passes the message on to DefWindowProcA.
    um::HostWindowProc hostProc;
    // Handles in creation order, which is also the order GetDlgItem searches and WindowHostRender
    // prints. DestroyWindow removes a child from its parent's list.
    std::vector<HWND> children;
};

// One cross-thread send in flight. It lives on the sender's stack in SendAcross and the queue
// holds only a pointer, so the sender may not return before done is set, and the receiver may not
// touch it afterwards.
struct SentMessage
{
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    LRESULT result = 0;
    machine::WaitObject done{};
};

// What waits for one thread. Both lists are guarded by the state's lock, while wake is waited on
// without it; the lists, not the event, say whether there is work.
struct Queue
{
    std::deque<MSG> posted;
    std::deque<SentMessage*> sent;
    machine::WaitObject wake{};
};

// Everything the window side shares between threads. The lock is released before a window
// procedure or an answer callback runs and before any wait, since those can call back into
// functions that take it, or depend on another thread that needs it.
struct UserState
{
    machine::HostMutex lock;
    uint64_t boot = 0;
    uintptr_t nextHandle = 0x10010;
    std::map<HWND, std::unique_ptr<Window>> windows;
    // Entries are removed only when a new machine starts, so the address of a queue's wake event
    // stays good after the lock is released, which the waiting functions rely on.
    std::map<uint32_t, std::unique_ptr<Queue>> queues; // by thread id
    std::function<int(const MessageBoxShown&)> answer;
    std::vector<MessageBoxShown> boxes;
    std::function<bool()> rebootAnswer;
    int rebootPrompts = 0;
    bool restartRequested = false;
};

// The state is allocated on first use and never deleted, so no destructor pulls it away from
// threads still running at process exit.
UserState& TheState()
{
    static UserState* state = new UserState();
    return *state;
}

// Called with the lock held: a new machine starts without windows.
UserState& Current(UserState& state)
{
    // The first access after a boot drops what the previous machine left, including the answer
    // callbacks, so these have to be set again for each machine. nextHandle is not reset: a handle
    // kept from an earlier machine therefore matches no new window.
    if (state.boot != machine::BootSerial())
    {
        state.boot = machine::BootSerial();
        state.windows.clear();
        state.queues.clear();
        state.answer = nullptr;
        state.boxes.clear();
        state.rebootAnswer = nullptr;
        state.rebootPrompts = 0;
        state.restartRequested = false;
    }
    return state;
}

uint32_t CurrentThreadId()
{
    return machine::ThreadId(machine::CurrentThread());
}

// Called with the lock held.
Queue& QueueOf(UserState& state, uint32_t thread)
{
    // The queue is made on first use by either side: a sender may need it before the owning thread
    // has ever looked for messages.
    std::unique_ptr<Queue>& queue = state.queues[thread];
    if (!queue)
    {
        queue = std::make_unique<Queue>();
        machine::InitEvent(&queue->wake, false, false);
    }
    return *queue;
}

// Called with the lock held.
Window* Find(UserState& state, HWND handle)
{
    // A null, destroyed or foreign handle simply is not in the map and gives null.
    auto found = state.windows.find(handle);
    return found == state.windows.end() ? nullptr : found->second.get();
}

LRESULT CallWindow(HWND handle, UINT message, WPARAM wParam, LPARAM lParam);

// What a host control does with a message (on its thread).
LRESULT ControlProc(HWND handle, UINT message, WPARAM wParam, LPARAM lParam)
{
    UserState& state = TheState();
    std::unique_lock<machine::HostMutex> guard(state.lock);
    Window* window = Find(Current(state), handle);
    if (window == nullptr)
        return 0;
    switch (message)
    {
        // A null string counts as empty text.
        case WM_SETTEXT: window->text = um::AnsiToWide(lParam != 0 ? reinterpret_cast<LPCSTR>(lParam) : ""); return TRUE;
        // The length is counted in ANSI bytes, not in UTF-16 units, so that it agrees with what
        // WM_GETTEXT copies.
        case WM_GETTEXTLENGTH: return LRESULT(um::WideToAnsi(window->text).size());
        case WM_GETTEXT:
        {
            const std::string text = um::WideToAnsi(window->text);
            // With no room at all, not even the terminator may be written; the check also keeps
            // the subtraction below from wrapping around.
            if (wParam == 0)
                return 0;
            // One byte is kept back for the terminator. For the text "Hello" and a buffer of 4,
            // min(5, 3) copies "Hel", writes the zero at index 3 and returns 3.
            const size_t copied = std::min(text.size(), size_t(wParam) - 1);
            std::memcpy(reinterpret_cast<char*>(lParam), text.data(), copied);
            reinterpret_cast<char*>(lParam)[copied] = 0;
            return LRESULT(copied);
        }
        case BM_SETCHECK: window->check = int(wParam); return 0;
        case BM_GETCHECK: return window->check;
        case EM_SETSEL: return 0;
        case PBM_SETRANGE:
        {
            // The old range is packed like the new one, low limit in the low word and high limit
            // in the high word: the initial 0 to 100 comes back as 0x00640000.
            const LRESULT previous = MAKELONG(window->low, window->high);
            window->low = LOWORD(lParam);
            window->high = HIWORD(lParam);
            return previous;
        }
        case PBM_SETPOS:
        {
            const int previous = window->position;
            // A position outside the range is moved to the nearest limit, so 150 in a range of 0
            // to 100 is stored as 100. The answer is the position before the change.
            window->position = std::clamp(int(wParam), window->low, window->high);
            return previous;
        }
        case PBM_GETPOS: return window->position;
        case PBM_SETMARQUEE:
            // Only a version 6 bar with the marquee style animates.
            window->marqueeRunning = wParam != 0 && window->controlsVersion >= 6 && (window->style & PBS_MARQUEE) != 0;
            return TRUE;
        case WM_STYLECHANGED:
            // Here lParam is the new style itself, as SetWindowLongPtrA sends it, not a pointer to
            // a STYLESTRUCT. Taking the marquee style away also stops the animation; putting it
            // back does not restart it until PBM_SETMARQUEE comes again.
            window->style = DWORD(lParam);
            if ((window->style & PBS_MARQUEE) == 0)
                window->marqueeRunning = false;
            return 0;
        default: return 0;
    }
}

// A dialog's own handling of what its procedure left (DefDlgProc's part the host needs).
LRESULT DefaultDialog(HWND handle, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Text and style are kept in the same Window fields for dialogs and controls, so these
    // messages share ControlProc; everything else gets 0.
    switch (message)
    {
        case WM_SETTEXT:
        case WM_GETTEXT:
        case WM_GETTEXTLENGTH:
        case WM_STYLECHANGED: return ControlProc(handle, message, wParam, lParam);
        default: return 0;
    }
}

// Runs one message on the calling thread. A host procedure comes first, then a control's built-in
// handling, then the dialog procedure with DefaultDialog behind it. It does not check the owner:
// callers must already be on the right thread. A window that has gone since the message was queued
// yields 0.
LRESULT CallWindow(HWND handle, UINT message, WPARAM wParam, LPARAM lParam)
{
    DLGPROC dialogProc = nullptr;
    um::HostWindowProc hostProc;
    bool dialog = false;
    {
        UserState& state = TheState();
        std::lock_guard<machine::HostMutex> guard(state.lock);
        Window* window = Find(Current(state), handle);
        if (window == nullptr)
            return 0;
        dialog = window->kind == kDialogKind;
        dialogProc = window->dialogProc;
        // The procedures are copied out under the lock and called without it, since they commonly
        // call back into functions such as GetDlgItem or SendMessageA. The copy also keeps a host
        // procedure alive if it destroys its own window.
        hostProc = window->hostProc;
    }
    if (hostProc)
        return hostProc(handle, message, wParam, lParam);
    if (!dialog)
        return ControlProc(handle, message, wParam, lParam);
    const INT_PTR handled = dialogProc != nullptr ? dialogProc(handle, message, wParam, lParam) : FALSE;
    // WM_INITDIALOG is one of the messages whose answer is the procedure's own return value and
    // not the DWLP_MSGRESULT word.
    if (message == WM_INITDIALOG)
        return handled;
    if (!handled)
        return DefaultDialog(handle, message, wParam, lParam);
    // The dialog's result is what its procedure set; it stays as set, as Windows leaves it.
    return GetWindowLongPtrA(handle, DWLP_MSGRESULT);
}

// Makes the entry for any kind of window, owned by the calling thread, and links it into the
// parent's child list if the parent exists. It takes the lock itself, so callers must not hold it.
// No message is sent; a dialog gets its WM_INITDIALOG from CreateDialogParamA.
HWND NewWindow(HWND parent, const std::string& kind, int id, DWORD style, const std::u16string& text)
{
    UserState& state = TheState();
    std::lock_guard<machine::HostMutex> guard(state.lock);
    Current(state);
    auto window = std::make_unique<Window>();
    window->handle = reinterpret_cast<HWND>(state.nextHandle);
    // Handles only count upwards, so that of a destroyed window is not given to a later one: the
    // first is 0x10010, the next 0x10012.
    state.nextHandle += 2;
    window->ownerThread = CurrentThreadId();
    window->parent = parent;
    window->kind = kind;
    window->id = id;
    window->style = style;
    window->text = text;
    window->enabled = (style & WS_DISABLED) == 0;
    window->controlsVersion = um::ActiveControlsVersion();
    HWND handle = window->handle;
    // A null or unknown parent leaves a window that no child list names; its parent field still
    // holds what was passed.
    if (Window* parentWindow = Find(state, parent))
        parentWindow->children.push_back(handle);
    state.windows[handle] = std::move(window);
    return handle;
}

// Sends to a window of another thread and waits for its answer, carrying out what is sent to this thread
// meanwhile (two threads that send to each other do not lock up).
LRESULT SendAcross(uint32_t owner, HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    SentMessage sent{window, message, wParam, lParam};
    // The event must be ready before the pointer is queued, because the owner may answer as soon
    // as the lock is released.
    machine::InitEvent(&sent.done, true, false);
    machine::WaitObject* ownWake = nullptr;
    {
        UserState& state = TheState();
        std::lock_guard<machine::HostMutex> guard(state.lock);
        Current(state);
        Queue& queue = QueueOf(state, owner);
        queue.sent.push_back(&sent);
        machine::SetEvent(&queue.wake);
        // This thread's own queue is fetched under the same lock, as it may have to be created;
        // only the event's address is used afterwards.
        ownWake = &QueueOf(state, CurrentThreadId()).wake;
    }
    for (;;)
    {
        // The completion event stands first, so index 0 means the result is there. Any other
        // wake-up means something reached this thread's own queue.
        machine::WaitObject* objects[] = {&sent.done, ownWake};
        const machine::WaitResult wait = machine::WaitForObjects(objects, 2, false, machine::kInfinite, "SendMessage");
        if (wait.index == 0)
            return sent.result;
        // Only sent messages are carried out here. Posted ones stay queued for the thread's next
        // PeekMessageA, so a send does not run them early.
        um::DispatchSentMessages();
    }
}

// One control as read from the template, kept apart from Window so that the whole template can be
// checked before any window exists.
struct ParsedItem
{
    DWORD style = 0;
    int id = 0;
    std::string kind;
    std::u16string text;
};

struct ParsedDialog
{
    DWORD style = 0;
    std::u16string caption;
    std::vector<ParsedItem> items;
};

// Reads little-endian words from a template in order. A read past the end sets a flag that is
// never cleared and returns 0, so a caller can read several fields and ask Ok() once; the 0 also
// ends a string being read. The bytes are not copied and must outlive the reader.
class TemplateReader
{
  public:
    TemplateReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Ok() const { return ok_; }
    uint16_t Word()
    {
        if (at_ + 2 > size_)
            return Fail();
        // The low byte comes first: bytes 34 12 give 0x1234.
        const uint16_t value = uint16_t(data_[at_] | data_[at_ + 1] << 8);
        at_ += 2;
        return value;
    }
    uint32_t Dword()
    {
        // The halves are read in separate statements because the order in which C++ evaluates the
        // operands of | is not fixed, and the low word must be read first.
        const uint32_t low = Word();
        return low | uint32_t(Word()) << 16;
    }
    // A string, or an ordinal (0xFFFF and a word) given as *ordinal.
    std::u16string StringOrOrdinal(uint16_t* ordinal)
    {
        *ordinal = 0;
        // The first word decides the form. The words FFFF 0080 give ordinal 0x80 and no text; a
        // first word of 0 gives empty text and ordinal 0, which is how an absent menu or class
        // looks.
        const uint16_t first = Word();
        if (first == 0xFFFF)
        {
            *ordinal = Word();
            return {};
        }
        std::u16string text;
        for (uint16_t c = first; ok_ && c != 0; c = Word())
            text += char16_t(c);
        return text;
    }
    // Rounds up to a multiple of four counted from the start of the template, not from a memory
    // address: 5 becomes 8, while 8 stays 8.
    void AlignDword() { at_ = (at_ + 3) & ~size_t(3); }
    void Skip(size_t bytes) { at_ += bytes; }

  private:
    uint16_t Fail()
    {
        ok_ = false;
        return 0;
    }
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
    bool ok_ = true;
};

// Folds only the letters A to Z, which is enough for comparing with the ASCII class names in
// KindOfClass.
std::string Lower(std::u16string_view text)
{
    std::string lower;
    for (char16_t c : text)
        lower += char(c >= u'A' && c <= u'Z' ? c + 0x20 : c);
    return lower;
}

// Maps an item's class, given by ordinal or by name, to one of the kind strings. A class given by
// name arrives with ordinal 0 and falls through to the comparison. Classes the host does not keep,
// such as ordinal 0x83 with no name, give an empty string, which makes ParseDialog refuse the
// template.
std::string KindOfClass(uint16_t ordinal, const std::u16string& name)
{
    switch (ordinal)
    {
        case 0x80: return kButtonKind;
        case 0x81: return kEditKind;
        case 0x82: return kStaticKind;
        default: break;
    }
    // The window manager's classes may stand by name as well as by ordinal.
    const std::string lower = Lower(name);
    if (lower == "button")
        return kButtonKind;
    if (lower == "edit")
        return kEditKind;
    if (lower == "static")
        return kStaticKind;
    if (lower == "msctls_progress32")
        return kProgressKind;
    if (lower == "syslink")
        return kLinkKind;
    return {};
}

// A DIALOGEX template (DLGTEMPLATEEX and its DLGITEMTEMPLATEEX items); false when it is none.
bool ParseDialog(const uint8_t* data, size_t size, ParsedDialog* dialog)
{
    TemplateReader reader(data, size);
    // The version word 1 followed by the signature 0xFFFF marks the extended form; || guarantees
    // they are read in that order.
    if (reader.Word() != 1 || reader.Word() != 0xFFFF)
        return false;
    reader.Dword(); // help id
    reader.Dword(); // extended style
    dialog->style = reader.Dword();
    const uint16_t count = reader.Word();
    reader.Skip(8); // position and size
    uint16_t ordinal = 0;
    reader.StringOrOrdinal(&ordinal); // menu
    reader.StringOrOrdinal(&ordinal); // class
    dialog->caption = reader.StringOrOrdinal(&ordinal);
    constexpr DWORD kSetFont = 0x40;
    // The font fields are in the data only when this style bit is set. Skipping them without it,
    // or leaving them in with it, would shift every item that follows.
    if ((dialog->style & kSetFont) != 0)
    {
        reader.Skip(6); // point size, weight, italic, character set
        reader.StringOrOrdinal(&ordinal);
    }
    // The count comes from the data, so the loop also stops at the first failed read and does not
    // run on through a cut-off template.
    for (uint16_t i = 0; i < count && reader.Ok(); ++i)
    {
        // Each item starts on a four-byte boundary, and the strings and extra data before it can
        // end anywhere, so the position is aligned before the first field.
        reader.AlignDword();
        ParsedItem item;
        reader.Dword(); // help id
        reader.Dword(); // extended style
        item.style = reader.Dword();
        reader.Skip(8);
        item.id = int(reader.Dword());
        uint16_t classOrdinal = 0;
        const std::u16string className = reader.StringOrOrdinal(&classOrdinal);
        item.kind = KindOfClass(classOrdinal, className);
        // If the text is given as an ordinal, such as an icon's resource number, the control's
        // text stays empty.
        item.text = reader.StringOrOrdinal(&ordinal);
        // The item ends with a byte count and that many bytes of creation data, which the host's
        // controls do not use but which must be passed over to reach the next item.
        reader.Skip(reader.Word());
        // One unknown class refuses the whole dialog, so a dialog is not shown with a control
        // silently left out.
        if (item.kind.empty())
            return false;
        dialog->items.push_back(std::move(item));
    }
    return reader.Ok();
}

std::string Quoted(const std::u16string& text)
{
    return "\"" + um::WideToUtf8(text) + "\"";
}

// One line of a control as the user sees it.
std::string RenderControl(const Window& control)
{
    const std::string id = std::to_string(control.id);
    if (control.kind == kButtonKind && (control.style & kButtonTypeMask) == BS_AUTORADIOBUTTON)
        return std::string(control.check == BST_CHECKED ? "(*) " : "( ) ") + um::WideToUtf8(control.text) + "  [" +
               id + "]";
    if (control.kind == kProgressKind)
        return "progress [" + id + "]: " +
               (control.marqueeRunning ? std::string("marquee")
                                       : std::to_string(control.position) + " of " + std::to_string(control.high));
    if (control.kind == kLinkKind)
    {
        // Text that is empty or made only of spaces counts as no link, since both give npos here.
        const bool blank = control.text.find_first_not_of(u' ') == std::u16string::npos;
        return "link [" + id + "]: " + (blank ? std::string("(none)") : Quoted(control.text));
    }
    if (control.kind == kEditKind)
    {
        std::string text = um::WideToUtf8(control.text);
        std::string shown;
        size_t lines = 0, at = 0;
        // Shows at most kEditLinesShown lines, cut at the newline and without the carriage return
        // of a CR LF pair. Four lines "a" to "d" joined by CR LF give a total of 4, show "a", "b"
        // and "c", and end in "...".
        while (at < text.size() && lines < kEditLinesShown)
        {
            size_t end = text.find('\n', at);
            if (end == std::string::npos)
                end = text.size();
            std::string line = text.substr(at, end - at);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            shown += "\n    | " + line;
            ++lines;
            at = end + 1;
        }
        const size_t total = size_t(std::count(text.begin(), text.end(), '\n')) + (text.empty() ? 0 : 1);
        return "text [" + id + "], " + std::to_string(total) + " lines:" + shown + (total > lines ? "\n    | ..." : "");
    }
    return "static [" + id + "]: " + Quoted(control.text);
}

} // namespace

namespace um
{

HWND CreateHostWindow(HWND parent, const char* kind, const std::u16string& text, HostWindowProc procedure)
{
    // NewWindow takes the lock itself, so it has to finish before the lock is taken here to attach
    // the procedure.
    HWND handle = NewWindow(parent, kind, 0, 0, text);
    UserState& state = TheState();
    std::lock_guard<machine::HostMutex> guard(state.lock);
    Find(Current(state), handle)->hostProc = std::move(procedure);
    return handle;
}

// Carries out, in order of arrival, what other threads sent to the calling thread, until nothing
// is left, and tells whether there was anything. It can be entered again from inside a window
// procedure that itself sends across threads; since each entry leaves the queue before it runs,
// none is carried out twice.
bool DispatchSentMessages()
{
    bool any = false;
    for (;;)
    {
        SentMessage* sent = nullptr;
        {
            UserState& state = TheState();
            std::lock_guard<machine::HostMutex> guard(state.lock);
            Queue& queue = QueueOf(Current(state), CurrentThreadId());
            if (queue.sent.empty())
                return any;
            sent = queue.sent.front();
            queue.sent.pop_front();
        }
        // The lock is released here, so the procedure may send, post or wait.
        sent->result = CallWindow(sent->window, sent->message, sent->wParam, sent->lParam);
        // The result must be stored before the event is set: from then on the sender may return,
        // and the memory behind sent is gone.
        machine::SetEvent(&sent->done);
        any = true;
    }
}

// Empties the calling thread's queues without waiting and tells whether it found work. Messages
// that the procedures post to this thread meanwhile are dispatched in the same call, because the
// queue is looked at anew each time round.
bool DispatchPendingMessages()
{
    bool any = DispatchSentMessages();
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE))
    {
        DispatchMessageA(&message);
        any = true;
    }
    return any;
}

// Returns when something is queued for this thread or the deadline passes, without taking any
// message. A return does not promise a message, so callers look again, as GetMessageA does in its
// loop.
void WaitForMessage(int64_t deadline)
{
    machine::WaitObject* wake = nullptr;
    {
        UserState& state = TheState();
        std::lock_guard<machine::HostMutex> guard(state.lock);
        Queue& queue = QueueOf(Current(state), CurrentThreadId());
        // The lists are checked under the lock before waiting, since the event may already have
        // been used up by an earlier wait such as the one in SendAcross. A message queued after
        // the lock is released sets the event, so it is not missed.
        if (!queue.sent.empty() || !queue.posted.empty())
            return;
        wake = &queue.wake;
    }
    machine::WaitForObjects(&wake, 1, false, deadline, "waiting for a message");
}

} // namespace um

// Returns only once the message has been handled. On the owner's thread this is a plain call that
// bypasses the queue; from another thread it blocks until the owner looks for messages, so that
// thread must keep doing so.
LRESULT SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    uint32_t owner = 0;
    {
        UserState& state = TheState();
        std::lock_guard<machine::HostMutex> guard(state.lock);
        Window* window = Find(Current(state), hWnd);
        if (window == nullptr)
        {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        owner = window->ownerThread;
    }
    if (owner == CurrentThreadId())
        return CallWindow(hWnd, Msg, wParam, lParam);
    return SendAcross(owner, hWnd, Msg, wParam, lParam);
}

// Queues the message for the window's thread and returns at once. The window is checked only now;
// if it is destroyed before the message is dispatched, CallWindow finds nothing and does nothing.
BOOL PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    UserState& state = TheState();
    std::lock_guard<machine::HostMutex> guard(state.lock);
    Window* window = Find(Current(state), hWnd);
    if (window == nullptr)
        return um::Fail(ERROR_INVALID_WINDOW_HANDLE);
    Queue& queue = QueueOf(state, window->ownerThread);
    queue.posted.push_back(MSG{hWnd, Msg, wParam, lParam, 0, {}});
    machine::SetEvent(&queue.wake);
    return TRUE;
}

LRESULT DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    return DefaultDialog(hWnd, Msg, wParam, lParam);
}

BOOL PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg)
{
    // Sent messages go before posted ones, and they are carried out even if no posted message
    // matches. This has to happen before the lock is taken, because the window procedures take it
    // too.
    um::DispatchSentMessages();
    UserState& state = TheState();
    std::lock_guard<machine::HostMutex> guard(state.lock);
    Queue& queue = QueueOf(Current(state), CurrentThreadId());
    for (auto it = queue.posted.begin(); it != queue.posted.end(); ++it)
    {
        // Both limits at 0 mean no filter. Otherwise both ends are included.
        const bool inRange =
            (wMsgFilterMin == 0 && wMsgFilterMax == 0) || (it->message >= wMsgFilterMin && it->message <= wMsgFilterMax);
        if ((hWnd != nullptr && it->hwnd != hWnd) || !inRange)
            continue;
        if (lpMsg != nullptr)
            *lpMsg = *it;
        // Without PM_REMOVE the message stays in its place and the next call finds it again.
        // Erasing invalidates the iterator, so the function returns right after it.
        if ((wRemoveMsg & PM_REMOVE) != 0)
            queue.posted.erase(it);
        return TRUE;
    }
    return FALSE;
}

BOOL GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax)
{
    while (!PeekMessageA(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, PM_REMOVE))
        um::WaitForMessage(machine::kInfinite);
    // FALSE only for WM_QUIT, which ends the usual message loop. lpMsg is read here and must not
    // be null, although PeekMessageA accepts that.
    return lpMsg->message != WM_QUIT;
}

LRESULT DispatchMessageA(const MSG* lpMsg)
{
    // A message without a window has no procedure to go to and is dropped.
    if (lpMsg == nullptr || lpMsg->hwnd == nullptr)
        return 0;
    return CallWindow(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

BOOL IsDialogMessageA(HWND, LPMSG)
{
    // No message is treated as dialog keyboard input, so a caller's loop goes on to dispatch each
    // one itself.
    return FALSE;
}

DWORD MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll, DWORD dwMilliseconds,
                                DWORD dwWakeMask)
{
    machine::WaitObject* wake = nullptr;
    {
        UserState& state = TheState();
        std::lock_guard<machine::HostMutex> guard(state.lock);
        Queue& queue = QueueOf(Current(state), CurrentThreadId());
        // Messages already waiting are reported before the handles are looked at, and only for the
        // sorts named in the mask. The answer is the index just past the handles: with two handles
        // it is WAIT_OBJECT_0 + 2.
        if (((dwWakeMask & QS_SENDMESSAGE) != 0 && !queue.sent.empty()) ||
            ((dwWakeMask & QS_POSTMESSAGE) != 0 && !queue.posted.empty()))
            return WAIT_OBJECT_0 + nCount;
        wake = &queue.wake;
    }
    return um::WaitForHandlesOr(nCount, pHandles, fWaitAll, dwMilliseconds, wake, "MsgWaitForMultipleObjects");
}

HWND GetDlgItem(HWND hDlg, int nIDDlgItem)
{
    UserState& state = TheState();
    std::lock_guard<machine::HostMutex> guard(state.lock);
    Window* dialog = Find(Current(state), hDlg);
    if (dialog == nullptr)
    {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    // Looks only at direct children, in creation order; if several share an id, the first one is
    // returned.
    for (HWND child : dialog->children)
        if (Window* control = Find(state, child); control != nullptr && control->id == nIDDlgItem)
            return child;
    SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
    return nullptr;
}

int GetDlgCtrlID(HWND hWnd)
{
    UserState& state = TheState();
    std::lock_guard<machine::HostMutex> guard(state.lock);
    Window* window = Find(Current(state), hWnd);
    // The 0 for an unknown window cannot be told from a real id of 0, which dialogs and host-made
    // windows have.
    return window != nullptr ? window->id : 0;
}

BOOL SetWindowTextA(HWND hWnd, LPCSTR lpString)
{
    if (!IsWindow(hWnd))
        return um::Fail(ERROR_INVALID_WINDOW_HANDLE);
    // The text travels as a message, so it is changed on the window's own thread and its procedure
    // sees it. TRUE says the window existed, not that the procedure accepted the text.
    SendMessageA(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString));
    return TRUE;
}

int GetWindowTextA(HWND hWnd, LPSTR lpString, int nMaxCount)
{
    return int(SendMessageA(hWnd, WM_GETTEXT, WPARAM(nMaxCount), reinterpret_cast<LPARAM>(lpString)));
}

BOOL SetDlgItemTextA(HWND hDlg, int nIDDlgItem, LPCSTR lpString)
{
    HWND control = GetDlgItem(hDlg, nIDDlgItem);
    return control != nullptr ? SetWindowTextA(control, lpString) : FALSE;
}

UINT GetDlgItemTextA(HWND hDlg, int nIDDlgItem, LPSTR lpString, int cchMax)
{
    HWND control = GetDlgItem(hDlg, nIDDlgItem);
    if (control == nullptr)
    {
        // The caller's buffer is made an empty string when the control is missing, so it can be
        // read without looking at the result.
        if (lpString != nullptr && cchMax > 0)
            lpString[0] = 0;
        return 0;
    }
    return UINT(GetWindowTextA(control, lpString, cchMax));
}

LRESULT SendDlgItemMessageA(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    HWND control = GetDlgItem(hDlg, nIDDlgItem);
    return control != nullptr ? SendMessageA(control, Msg, wParam, lParam) : 0;
}

// Sets just this one button; clearing the others of a radio group is left to CheckRadioButton.
BOOL CheckDlgButton(HWND hDlg, int nIDButton, UINT uCheck)
{
    HWND control = GetDlgItem(hDlg, nIDButton);
    if (control == nullptr)
        return FALSE;
    SendMessageA(control, BM_SETCHECK, uCheck, 0);
    return TRUE;
}

UINT IsDlgButtonChecked(HWND hDlg, int nIDButton)
{
    return UINT(SendDlgItemMessageA(hDlg, nIDButton, BM_GETCHECK, 0, 0));
}

BOOL CheckRadioButton(HWND hDlg, int nIDFirstButton, int nIDLastButton, int nIDCheckButton)
{
    // Walks every id in the range and passes over gaps. For ids 100 to 102 with 101 chosen, 100
    // and 102 are cleared and 101 is set; a chosen id outside the range clears them all.
    for (int id = nIDFirstButton; id <= nIDLastButton; ++id)
        if (GetDlgItem(hDlg, id) != nullptr)
            CheckDlgButton(hDlg, id, id == nIDCheckButton ? BST_CHECKED : BST_UNCHECKED);
    return TRUE;
}

HWND GetParent(HWND hWnd)
{
    UserState& state = TheState();
    std::lock_guard<machine::HostMutex> guard(state.lock);
    Window* window = Find(Current(state), hWnd);
    return window != nullptr ? window->parent : nullptr;
}

BOOL IsWindow(HWND hWnd)
{
    UserState& state = TheState();
    std::lock_guard<machine::HostMutex> guard(state.lock);
    return Find(Current(state), hWnd) != nullptr;
}

BOOL EnableWindow(HWND hWnd, BOOL bEnable)
{
    UserState& state = TheState();
    std::lock_guard<machine::HostMutex> guard(state.lock);
    Window* window = Find(Current(state), hWnd);
    if (window == nullptr)
        return FALSE;
    // The result is the earlier state, not success: nonzero means the window was disabled before.
    // An unknown window gives FALSE as well.
    const bool wasDisabled = !window->enabled;
    window->enabled = bEnable != FALSE;
    return wasDisabled;
}

// Tells the window first, then destroys its children, and erases the entry last, so that
// WM_DESTROY can still reach the controls and their text.
BOOL DestroyWindow(HWND hWnd)
{
    std::vector<HWND> children;
    {
        UserState& state = TheState();
        std::lock_guard<machine::HostMutex> guard(state.lock);
        Window* window = Find(Current(state), hWnd);
        if (window == nullptr)
            return um::Fail(ERROR_INVALID_WINDOW_HANDLE);
        if (window->ownerThread != CurrentThreadId())
            return um::Fail(ERROR_ACCESS_DENIED); // only its own thread destroys a window
        // A copy is needed because each child removes itself from this list while being destroyed,
        // which would upset a loop over the original.
        children = window->children;
    }
    CallWindow(hWnd, WM_DESTROY, 0, 0);
    for (HWND child : children)
        DestroyWindow(child);
    UserState& state = TheState();
    std::lock_guard<machine::HostMutex> guard(state.lock);
    // The window is looked up again, since the lock was released and the procedure may already
    // have destroyed it; a second erase is then harmless.
    if (Window* window = Find(state, hWnd))
        if (Window* parent = Find(state, window->parent))
            std::erase(parent->children, hWnd);
    state.windows.erase(hWnd);
    return TRUE;
}

namespace
{

// A window of the calling thread's machine, or null with ERROR_INVALID_WINDOW_HANDLE. Under the state's lock.
Window* FindOrFail(UserState& state, HWND handle)
{
    Window* window = Find(Current(state), handle);
    if (window == nullptr)
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return window;
}

// The settable slot of a window at an index (its user data; a dialog's extra words), or null.
LONG_PTR* LongSlot(Window& window, int index)
{
    // The user data index is negative and valid for every kind of window. The dialog words use
    // byte offsets: with 8-byte words, 16 is slot 2, while 12 is refused as no multiple and 24 as
    // past the last slot.
    if (index == GWLP_USERDATA)
        return &window.userData;
    if (window.kind == kDialogKind && index >= 0 && size_t(index) % sizeof(LONG_PTR) == 0 &&
        size_t(index) / sizeof(LONG_PTR) < kDialogWords)
        return &window.dialogWords[size_t(index) / sizeof(LONG_PTR)];
    return nullptr;
}

} // namespace

LONG_PTR GetWindowLongPtrA(HWND hWnd, int nIndex)
{
    UserState& state = TheState();
    std::lock_guard<machine::HostMutex> guard(state.lock);
    Window* window = FindOrFail(state, hWnd);
    if (window == nullptr)
        return 0;
    // The style and the id are read straight from their fields, as LongSlot covers only the slots
    // that can be written directly.
    if (nIndex == GWL_STYLE)
        return LONG_PTR(window->style);
    if (nIndex == GWLP_ID)
        return window->id;
    if (LONG_PTR* slot = LongSlot(*window, nIndex))
        return *slot;
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
}

LONG_PTR SetWindowLongPtrA(HWND hWnd, int nIndex, LONG_PTR dwNewLong)
{
    if (nIndex == GWL_STYLE)
    {
        // The previous style is read before the message changes it. Going through WM_STYLECHANGED
        // lets the owning thread apply the change and ControlProc stop a marquee that lost its
        // style. The lock is not held here, as the send may wait for another thread that needs it.
        const LONG_PTR previous = GetWindowLongPtrA(hWnd, GWL_STYLE);
        SendMessageA(hWnd, WM_STYLECHANGED, WPARAM(GWL_STYLE), LPARAM(DWORD(dwNewLong)));
        return previous;
    }
    UserState& state = TheState();
    std::lock_guard<machine::HostMutex> guard(state.lock);
    Window* window = FindOrFail(state, hWnd);
    if (window == nullptr)
        return 0;
    LONG_PTR* slot = LongSlot(*window, nIndex);
    if (slot == nullptr)
    {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    const LONG_PTR previous = *slot;
    *slot = dwNewLong;
    return previous;
}

DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId)
{
    UserState& state = TheState();
    std::lock_guard<machine::HostMutex> guard(state.lock);
    Window* window = Find(Current(state), hWnd);
    if (window == nullptr)
        return 0;
    if (lpdwProcessId != nullptr)
        *lpdwProcessId = GetCurrentProcessId();
    return window->ownerThread;
}

// Builds a dialog in four steps: find and parse the template, check the classes, make the windows,
// then run WM_INITDIALOG. All refusals come before the first window is made, so a failure leaves
// nothing to clean up.
HWND CreateDialogParamA(HINSTANCE hInstance, LPCSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                        LPARAM dwInitParam)
{
    const um::ResourceBytes bytes = um::FindModuleResource(hInstance, RT_DIALOG, lpTemplateName);
    ParsedDialog parsed;
    if (bytes.data == nullptr)
        return nullptr; // the resource call set the error
    if (!ParseDialog(bytes.data, bytes.size, &parsed))
    {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    const int version = um::ActiveControlsVersion();
    // A class may be registered for one controls version and not for another, so each item is
    // checked against the version active now, the same one NewWindow stores.
    for (const ParsedItem& item : parsed.items)
        if (!um::ControlClassRegistered(item.kind.c_str(), version))
        {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
    HWND dialog = NewWindow(hWndParent, kDialogKind, 0, parsed.style, parsed.caption);
    {
        UserState& state = TheState();
        std::lock_guard<machine::HostMutex> guard(state.lock);
        Window* window = Find(Current(state), dialog);
        // The procedure is attached before WM_INITDIALOG is called below; without it that message
        // would go to the default handling.
        window->dialogProc = lpDialogFunc;
        window->dialogWords[DWLP_DLGPROC / sizeof(LONG_PTR)] = reinterpret_cast<LONG_PTR>(lpDialogFunc);
    }
    HWND first = nullptr;
    for (const ParsedItem& item : parsed.items)
    {
        HWND control = NewWindow(dialog, item.kind, item.id, item.style, item.text);
        if (first == nullptr)
            first = control;
    }
    // Sent only after all controls exist, because the procedure usually looks them up at once. It
    // is called directly, as the creating thread owns the dialog, and its answer is not used.
    CallWindow(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), dwInitParam);
    return dialog;
}

// Does not wait for a person: the answer comes from the registered callback or, without one, from
// the default button. Each box answered is kept for WindowHostMessageBoxes.
int MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType)
{
    MessageBoxShown shown;
    shown.caption = um::WideToUtf8(um::AnsiToWide(lpCaption != nullptr ? lpCaption : "Error"));
    shown.text = um::WideToUtf8(um::AnsiToWide(lpText != nullptr ? lpText : ""));
    shown.type = uType;
    const UINT buttons = uType & 0xF;
    const bool second = (uType & MB_DEFBUTTON2) != 0;
    int defaultAnswer = IDOK;
    // For example, MB_YESNO | MB_DEFBUTTON2 is 0x104: the low four bits give 4, the yes/no set,
    // and the second button is the default, so the answer is IDNO.
    if (buttons == MB_YESNO)
        defaultAnswer = second ? IDNO : IDYES;
    else if (buttons == MB_OKCANCEL)
        defaultAnswer = second ? IDCANCEL : IDOK;
    std::function<int(const MessageBoxShown&)> answer;
    {
        UserState& state = TheState();
        std::lock_guard<machine::HostMutex> guard(state.lock);
        answer = Current(state).answer;
    }
    (void)hWnd;
    // The callback was copied and runs without the lock, so it may use the other window functions.
    // The box is recorded only afterwards and is not yet in the list while the callback runs.
    shown.answer = answer ? answer(shown) : defaultAnswer;
    // An answer must be a button the box has. Button sets other than OK, OK/Cancel and Yes/No
    // match no case, so they reach the bug check whatever the answer is.
    const bool valid = (buttons == MB_YESNO && (shown.answer == IDYES || shown.answer == IDNO)) ||
                       (buttons == MB_OKCANCEL && (shown.answer == IDOK || shown.answer == IDCANCEL)) ||
                       (buttons == MB_OK && shown.answer == IDOK);
    if (!valid)
        machine::BugCheck("HOST_USER", "a message box was answered with a button it does not have");
    UserState& state = TheState();
    std::lock_guard<machine::HostMutex> guard(state.lock);
    Current(state).boxes.push_back(shown);
    return shown.answer;
}

// ---- the host's side ----

void WindowHostSetMessageBoxAnswer(std::function<int(const MessageBoxShown&)> answer)
{
    UserState& state = TheState();
    std::lock_guard<machine::HostMutex> guard(state.lock);
    // An empty function brings back the default button answers.
    Current(state).answer = std::move(answer);
}

std::vector<MessageBoxShown> WindowHostMessageBoxes()
{
    UserState& state = TheState();
    std::lock_guard<machine::HostMutex> guard(state.lock);
    return Current(state).boxes;
}

void WindowHostSetRebootAnswer(std::function<bool()> answer)
{
    UserState& state = TheState();
    std::lock_guard<machine::HostMutex> guard(state.lock);
    Current(state).rebootAnswer = std::move(answer);
}

int WindowHostRebootPrompts()
{
    UserState& state = TheState();
    std::lock_guard<machine::HostMutex> guard(state.lock);
    return Current(state).rebootPrompts;
}

bool WindowHostRestartRequested()
{
    UserState& state = TheState();
    std::lock_guard<machine::HostMutex> guard(state.lock);
    return Current(state).restartRequested;
}

size_t WindowHostWindowCount()
{
    UserState& state = TheState();
    std::lock_guard<machine::HostMutex> guard(state.lock);
    // Controls count as well as dialogs: a dialog with five controls adds six.
    return Current(state).windows.size();
}

std::string WindowHostRender(HWND window)
{
    // Reads the stored state directly under the lock and sends nothing, so it works from any
    // thread even while the owner is busy or blocked.
    UserState& state = TheState();
    std::lock_guard<machine::HostMutex> guard(state.lock);
    Window* dialog = Find(Current(state), window);
    if (dialog == nullptr)
        return "(no window)\n";
    std::string text;
    if (!dialog->text.empty())
        text += "[" + um::WideToUtf8(dialog->text) + "]\n";
    for (HWND child : dialog->children)
        if (Window* control = Find(state, child))
            text += "  " + RenderControl(*control) + "\n";
    return text;
}

namespace um
{

// Asked by SetupPromptReboot.
bool AskForRestart()
{
    std::function<bool()> answer;
    {
        UserState& state = TheState();
        std::lock_guard<machine::HostMutex> guard(state.lock);
        // Counted before the question is put, so prompts that are declined count too.
        ++Current(state).rebootPrompts;
        answer = state.rebootAnswer;
    }
    // Without a registered callback the restart is declined.
    const bool restart = answer ? answer() : false;
    UserState& state = TheState();
    std::lock_guard<machine::HostMutex> guard(state.lock);
    // Set by the first yes and not taken back by a later no; only a new machine clears it.
    if (restart)
        Current(state).restartRequested = true;
    return restart;
}

} // namespace um
