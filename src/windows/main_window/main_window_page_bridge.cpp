// The main window's page bridge: what the pages' requests act on in this window.
#include "base/error.h"
#include "windows/html_dialog.h"
#include "windows/main_window/main_window.h"
#include "windows/window_host.h"

namespace kestrune {
PageBridge& Tfview::Bridge() {
  if (page_bridge_) return *page_bridge_;
  PageBridgeWindows windows;
  windows.go_to_page = [this](const std::string& url, const std::string& target) { OpenPage(url, target); };
  // The main window asks, not one of its browsers.
  windows.execute_script_form = [this](const std::string& action, const std::vector<std::string>& parameters) {
    ExecuteScriptForm(nullptr, action, parameters);
  };
  windows.parent_window = [this](const engine::Browser& browser) { return GetParentWindow(browser); };
  // The factor relative to the window's own (logical) pixels, as the window's controls use it.
  windows.scale_factor = [this] { return cur_scale_factor_; };
  page_bridge_ = std::make_unique<PageBridge>(application_, engine_, host_, std::move(windows));
  // "kvrclosedlg": the innermost open HTML dialog closes; without one nothing happens.
  page_bridge_->SetCloseCurrentDialog([] { HtmlDialogs().CloseCurrent(); });
  return *page_bridge_;
}

}  // namespace kestrune
