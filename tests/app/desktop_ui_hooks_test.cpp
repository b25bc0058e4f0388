// The manager's user-interface hooks on the desktop: the main window's status pane once it
// exists, exceptions as error boxes (from any thread, shown on the main thread), and progress
// reaching the start-up display.
#include <gtest/gtest.h>

#include <thread>

#include "app/desktop_ui_hooks.h"
#include "app/startup_progress.h"
#include "support/platform/ui/fake_ui.h"

namespace kestrune {
namespace {

TEST(DesktopUiHooksTest, StatusPaneExceptionsAndProgress) {
  ui::FakeApplication app;
  DesktopUiHooks hooks(app);
  EXPECT_FALSE(hooks.HasMainWindow());
  hooks.SetStatusPaneText("nowhere to go");
  EXPECT_EQ(hooks.StatusPaneText(), "");

  ui::WindowEvents events;
  auto window = app.CreateWindow(events, {});
  hooks.SetMainWindow(window.get());
  hooks.SetStatusPaneText("Loading...");
  EXPECT_TRUE(hooks.HasMainWindow());
  EXPECT_EQ(window->Status().Text(), "Loading...");
  EXPECT_EQ(hooks.StatusPaneText(), "Loading...");
  hooks.SetMainWindow(nullptr);
  EXPECT_FALSE(hooks.HasMainWindow());

  hooks.ShowException("on the main thread");
  std::thread worker([&] { hooks.ShowException("from a worker"); });
  worker.join();
  ASSERT_EQ(app.message_boxes().size(), 1u) << "a worker's box waits for the main thread";
  app.ProcessPendingWork();
  ASSERT_EQ(app.message_boxes().size(), 2u);
  EXPECT_EQ(app.message_boxes()[1].text, "from a worker");
  EXPECT_EQ(app.message_boxes()[1].kind, ui::MessageKind::kError);

  StartupDisplay display(app, [](std::chrono::milliseconds) {});
  SetCurrentStartupDisplay(&display);
  display.ShowDialog("Starting");
  hooks.ReportStartupProgress(30);
  EXPECT_EQ(app.progress_dialogs().at(0)->Progress(), 30);
  SetCurrentStartupDisplay(nullptr);
  EXPECT_FALSE(hooks.ActivateCurrentHtmlDialog());
}

}  // namespace
}  // namespace kestrune
