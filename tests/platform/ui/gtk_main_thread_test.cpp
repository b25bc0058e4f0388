// The main thread of the GTK application on a real X server: calls served while the loop waits,
// and callers released when the application goes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/error.h"
#include "platform/ui/gtk_ui.h"
#include "support/gtk_test_application.h"
#include "support/wait_until.h"

namespace kestrune::ui {
namespace {

using namespace std::chrono_literals;

TEST(GtkMainThreadTest, ACallWhoseWorkWaitsOnTheLoopItselfStillEnds) {
  REQUIRE_DISPLAY();
  auto app = CreateGtkApplication();
  MainThread& main_thread = app->main_thread();
  Application& loop = *app;
  std::atomic<bool> finished{false};
  int answer = 0;
  std::thread worker([&] {
    answer = main_thread.Call(
        [&loop, &main_thread] {
          // Waits on the loop for work posted after it, and for a timer tick.
          bool posted_ran = false;
          bool ticked = false;
          main_thread.Post([&] { posted_ran = true; });
          auto timer = loop.CreateTimer(5, [&] { ticked = true; });
          timer->Start();
          EXPECT_TRUE(loop.RunUntil([&] { return posted_ran && ticked; }, 1min));
          return posted_ran && ticked ? 7 : -1;
        },
        {.bound = std::chrono::minutes(10)});
    finished = true;
  });
  EXPECT_TRUE(app->RunUntil([&] { return finished.load(); }, 1min));
  worker.join();
  EXPECT_EQ(answer, 7);
}

TEST(GtkMainThreadTest, TheLoopRunsWorkPostedWhileOtherWorkWasQueued) {
  REQUIRE_DISPLAY();
  auto app = CreateGtkApplication();
  bool last_ran = false;
  // The first task posts behind the second; nothing else posts, so only the loop's own wake-up
  // can bring the last task (which ends the loop) to run.
  app->Post([&] {
    app->Post([&] {
      last_ran = true;
      app->Quit();
    });
  });
  app->Post([] {});
  // A safety net, not a measure: a loop that never runs the task must not hang the test.
  auto stop = app->CreateTimer(60000, [&] { app->Quit(); });
  stop->Start();
  app->Run();
  EXPECT_TRUE(last_ran);
}

TEST(GtkMainThreadTest, TheApplicationGoingReleasesAWaitingCaller) {
  REQUIRE_DISPLAY();
  auto app = CreateGtkApplication();
  MainThread& main_thread = app->main_thread();
  std::atomic<bool> ran{false};
  std::string error;
  std::thread worker([&] {
    try {
      main_thread.Call([&ran] { ran = true; }, {.bound = std::chrono::minutes(10), .what = "Late work"});
    } catch (const Error& e) {
      error = e.what();
    }
  });
  EXPECT_TRUE(testing::WaitUntil([&] { return main_thread.pending() > 0; }));
  app.reset();
  worker.join();
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(error, "Late work was dropped: the main loop is closing");
}

}  // namespace
}  // namespace kestrune::ui
