// Quitting the GTK application answers a message box that is still open, so a box never keeps
// an ending program alive.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/ui/gtk_ui.h"

namespace kestrune::ui {
namespace {

TEST(GtkQuitTest, QuitAnswersTheOpenMessageBox) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (run under xvfb-run)";
  auto app = CreateGtkApplication();
  auto quit = app->CreateTimer(200, [&] { app->Quit(); });
  quit->Start();
  MessageBoxRequest request;
  request.text = "Waiting for the end";
  request.buttons = MessageButtons::kYesNo;
  EXPECT_EQ(app->ShowMessageBox(request), MessageResult::kNo);
  EXPECT_TRUE(app->IsTerminating());
}

}  // namespace
}  // namespace kestrune::ui
