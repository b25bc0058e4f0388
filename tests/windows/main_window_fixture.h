// A main window on the fake UI and the fake engine, with a manager on fake services (seen through
// the program's window host) and the recording script-call interface.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/shell_window_host.h"
#include "publication/command_line.h"
#include "support/fake_publication_scripts.h"
#include "support/manager_fixture.h"
#include "support/platform/engine/fake_engine.h"
#include "support/platform/ui/fake_ui.h"
#include "support/pub_manager_test_access.h"
#include "windows/main_window/main_window.h"

namespace kestrune::testing {

class MainWindowTest : public ::testing::Test {
 protected:
  MainWindowTest() {
    auto scripts = std::make_unique<FakePublicationScripts>();
    scripts_ = scripts.get();
    PubManagerTestAccess::Scripts(*manager_) = std::move(scripts);
    saved_command_line_ = CurrentCommandLine();
    SetCurrentCommandLine("kestrune");
  }
  ~MainWindowTest() override {
    window_.reset();
    SetCurrentCommandLine(saved_command_line_);
  }

  // Starts the engine (ready at once unless pending) and creates the window.
  Tfview& Create(bool engine_pending = false) {
    if (engine_.Status() == engine::EngineStatus::kNotStarted) {
      engine_.set_start_pending(engine_pending);
      engine_.Start({});
    }
    MainWindowHooks hooks;
    hooks.hide_startup_progress = [this] {
      log_.push_back("hide-progress after " + std::to_string(engine_.creation_attempts()) + " creation");
    };
    hooks.closed = [this] { log_.push_back("closed"); };
    hooks.launcher = launcher_;
    window_ = CreateMainWindow(app_, engine_, window_host_, std::move(hooks));
    return *window_;
  }
  ui::FakeWindow& form() { return *app_.windows().back(); }
  bool WasShown() {
    for (const std::string& call : form().calls()) {
      if (call == "show") return true;
    }
    return false;
  }
  // Shows the window and creates its browser (the engine is ready).
  engine::FakeBrowser& ShowWithBrowser() {
    window_->StartFirstDisplay();
    app_.AdvanceTime(20);
    engine::FakeBrowser* browser = engine_.last_browser();
    EXPECT_NE(browser, nullptr);
    return *browser;
  }
  // What the engine does once the browser exists: the after-created event, then the posted
  // message is served.
  void BrowserCreated(engine::FakeBrowser& browser) {
    window_->BrowserClient().OnAfterCreated(browser);
    app_.ProcessPendingWork();
  }

  FakeServices services_;
  std::unique_ptr<TZVPubManager> manager_ = std::make_unique<TZVPubManager>(services_.Make());
  ShellWindowHost window_host_{*manager_};  // the windows' view of manager_
  FakePublicationScripts* scripts_ = nullptr;
  ui::FakeApplication app_;
  engine::FakeEngine engine_;
  std::unique_ptr<Tfview> window_;
  UrlLauncher* launcher_ = nullptr;  // the window's program launcher, when a test gives one
  std::vector<std::string> log_;
  std::string saved_command_line_;
};

}  // namespace kestrune::testing
