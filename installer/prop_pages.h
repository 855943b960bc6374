// The co-installer's pages: the base every page shares (its property-sheet page description, the static dialog
// procedure and page callback that find the page object), and the licence-agreement page of the new-device wizard.
// The page objects live from module load to unload; their page handles are made anew each time the entry appends
// them. A page's dialog procedure runs on the thread of its sheet.
#pragma once

#include "commctrl.h"

#include <string>

namespace marlokinst
{

// The module's own activation context (its manifest, which asks for the version 6 common controls), active on the
// calling thread while the object lives.
class ActivationScope
{
  public:
    ActivationScope();
    ~ActivationScope();
    ActivationScope(const ActivationScope&) = delete;
    ActivationScope& operator=(const ActivationScope&) = delete;

  private:
    ULONG_PTR cookie_ = 0;
    bool active_ = false;
};

// The module's activation context is made at its first use; released when the module unloads.
void ReleaseModuleActivationContext();

class PropPageBase
{
  public:
    virtual ~PropPageBase() = default;
    // Fills the page description: size, flags, module, no icon, empty texts, this object as lParam.
    virtual void Init();
    // Creates the page from the description inside the module's activation context; true when it was made.
    virtual bool Create();
    virtual INT_PTR DlgProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    virtual UINT OnPageCallback(HWND window, UINT message, LPPROPSHEETPAGEA page);

    HPROPSHEETPAGE Handle() const { return handle_; }

    static INT_PTR CALLBACK StaticDlgProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    static UINT CALLBACK StaticPageCallback(HWND window, UINT message, LPPROPSHEETPAGEA page);

  protected:
    // The description of a derived page: its dialog template and header texts (string identifiers, 0 for the
    // empty text), with the static procedures.
    void InitDescription(UINT dialogId, UINT headerTitleId, UINT headerSubtitleId);

    HPROPSHEETPAGE handle_ = nullptr;
    PROPSHEETPAGEA page_{};
    HWND window_ = nullptr;
};

class ProgressPropPage;

class EulaPropPage : public PropPageBase
{
  public:
    // Refusing the agreement removes `progressPage` from the wizard.
    explicit EulaPropPage(const ProgressPropPage& progressPage) : progressPage_(progressPage) {}
    void Init() override;
    INT_PTR DlgProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override;
    UINT OnPageCallback(HWND window, UINT message, LPPROPSHEETPAGEA page) override;
    void OnInitDialog(HWND window);

  private:
    void OnWizardNext(HWND window);

    const ProgressPropPage& progressPage_;
};

// The agreement text of the system's default language (the resource's bytes, in its code page).
std::string LoadAgreementText();

// A message box owned by `owner` with a string of the table and, unless captionId is 0, caption 107.
int ShowMessage(HWND owner, UINT textId, UINT type, bool withCaption = true);

} // namespace marlokinst
