// Termination signals reach the GTK main loop as a call on the main thread and leave the
// process running.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <vector>

#include "platform/ui/gtk_ui.h"

namespace kestrune::ui {
namespace {

using namespace std::chrono_literals;

TEST(GtkSignalsTest, EachTerminationSignalRunsTheHandlerOnTheMainThread) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (run under xvfb-run)";
  auto app = CreateGtkApplication();
  std::vector<int> received;
  bool on_main_thread = true;
  OnTerminationSignals([&](int signal_number) {
    received.push_back(signal_number);
    on_main_thread = on_main_thread && app->main_thread().IsCurrent();
  });
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    ASSERT_EQ(kill(getpid(), signal_number), 0);
    EXPECT_TRUE(app->RunUntil([&] { return !received.empty() && received.back() == signal_number; }, 60s))
        << "signal " << signal_number;
  }
  EXPECT_EQ(received, (std::vector<int>{SIGTERM, SIGINT, SIGHUP}));
  EXPECT_TRUE(on_main_thread);
  OnTerminationSignals(nullptr);
}

}  // namespace
}  // namespace kestrune::ui
