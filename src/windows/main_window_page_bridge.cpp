// The main window's page bridge: what the pages' requests act on in this window.
#include "base/error.h"
#include "publication/pub_manager.h"
#include "windows/html_dialog.h"
#include "windows/main_window.h"

namespace kestrune {
namespace {

// Without a launcher the external and new-instance targets fail (GoToPage logs it).
class NoUrlLauncher final : public UrlLauncher {
 public:
  void OpenWithDefaultProgram(const std::string& target) override { throw Error("No program opens " + target); }
  void StartProgram(const std::string& program, const std::vector<std::string>&) override {
    throw Error("Cannot start " + program);
  }
};

}  // namespace

PageBridge& Tfview::Bridge() {
  if (page_bridge_) return *page_bridge_;
  PageBridgeWindows windows;
  windows.go_to_page = [this](const std::string& url, const std::string& target) {
    NoUrlLauncher no_launcher;
    GoToPageServices services{
        .launcher = hooks_.launcher ? *hooks_.launcher : static_cast<UrlLauncher&>(no_launcher),
        .main_window = this,
        .internal_base_url = InternalBaseUrl(),
        .publication_file = manager_.PublicationFile,
        .process_pending_messages = [this] { application_.ProcessPendingWork(); },
        .debug_log = [this](const std::string& line) { manager_.WriteDebugLog(line); },
    };
    GoToPage(url, target, services);
  };
  // The main window asks, not one of its browsers.
  windows.execute_script_form = [this](const std::string& action, const std::vector<std::string>& parameters) {
    ExecuteScriptForm(nullptr, action, parameters);
  };
  windows.parent_window = [this](const engine::Browser& browser) { return GetParentWindow(browser); };
  // The factor relative to the window's own (logical) pixels, as the window's controls use it.
  windows.scale_factor = [this] { return CurScaleFactor; };
  page_bridge_ = std::make_unique<PageBridge>(application_, engine_, manager_, std::move(windows));
  // "kvrclosedlg": the innermost open HTML dialog closes; without one nothing happens.
  page_bridge_->SetCloseCurrentDialog([] { HtmlDialogs().CloseCurrent(); });
  return *page_bridge_;
}

bool Tfview::OnProcessMessage(engine::Browser& browser, const engine::ProcessMessage& message) {
  return Bridge().OnProcessMessage(browser, message);
}

}  // namespace kestrune
