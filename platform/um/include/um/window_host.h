// Host-side control of the machine's user and its windows, for tests and the command-line host; applications never
// call it. The user is played by whoever drives the machine: message boxes and restart prompts are answered by the
// functions set here (on the thread that shows them), and sheets of pages are shown and their buttons pressed
// through PropertySheetHost, on the thread that owns the sheet.
#pragma once

#include "prsht.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct MessageBoxShown
{
    std::string caption; // UTF-8, as the user reads it
    std::string text;
    UINT type = 0;
    int answer = 0;
};

// Answers each box; without one, every box is answered with its default button.
void WindowHostSetMessageBoxAnswer(std::function<int(const MessageBoxShown&)> answer);
// Every box shown since the machine booted, with its answer.
std::vector<MessageBoxShown> WindowHostMessageBoxes();

// Answers SetupPromptReboot: true restarts. Without one the user declines.
void WindowHostSetRebootAnswer(std::function<bool()> answer);
// How often a restart was asked for, and whether one was agreed to.
int WindowHostRebootPrompts();
bool WindowHostRestartRequested();

// A window and its children as text: one line per control, with its kind, identifier, text and state.
std::string WindowHostRender(HWND window);
// Windows not yet destroyed, for leak checks.
size_t WindowHostWindowCount();

// The frame of a wizard (Back, Next, Finish and Cancel, one page at a time, a finish page of its own after the
// pages given) or of a property sheet (tabs, OK and Cancel), on the calling thread, which becomes the thread of
// its windows. The pages are the sheet's: it destroys them with itself.
class PropertySheetHost
{
  public:
    enum class Kind
    {
        Wizard,
        Properties,
    };

    PropertySheetHost(Kind kind, std::string title, const std::vector<HPROPSHEETPAGE>& pages);
    ~PropertySheetHost();
    PropertySheetHost(const PropertySheetHost&) = delete;
    PropertySheetHost& operator=(const PropertySheetHost&) = delete;

    HWND Window() const;
    // Shows the first page (a property sheet: every page, its first tab selected). False when no page could be
    // shown.
    bool Show();
    // The buttons, as a user presses them; each carries out what the sheet does at once on this thread.
    void PressNext();
    void PressBack();
    void PressCancel();
    void PressFinish();
    // A click on a page's control (a link, a button) by its identifier, on the current page.
    bool ClickControl(int controlId);
    bool SelectRadio(int controlId);

    // Carries out the messages sent and posted to this thread's windows until `done` holds or the machine's clock
    // has gone `timeout` (100 ns units) further; whether `done` held.
    bool PumpUntil(const std::function<bool()>& done, int64_t timeout);

    size_t PageCount() const;
    // The index of the page shown; PageCount() when a wizard shows its finish page.
    size_t CurrentIndex() const;
    HWND CurrentPage() const;
    DWORD WizardButtons() const;
    // The sheet has closed: a wizard finished or cancelled, a property sheet closed.
    bool Closed() const;
    bool Cancelled() const;
    // The page shown, as the user sees it: the sheet's title, the page's header, its controls, the buttons.
    std::string Render() const;

    struct State;

  private:
    std::unique_ptr<State> state_;
};
