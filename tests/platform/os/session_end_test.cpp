// The end of the session as a session manager on a private bus announces it: registration,
// the query and the end with their answers, the call-off, a stop, signals from another program
// ignored, and the client unregistered when the watch goes.
#include "platform/os/desktop/session_end.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_session_manager.h"
#include "support/wait_until.h"

namespace kestrune::os {
namespace {

using namespace std::chrono_literals;

using testing::Connect;
using testing::FakeSessionManager;
using testing::kSessionClientInterface;
using testing::kSessionClientPath;
using testing::PrivateSessionBus;

// Serves this thread's main context (where the watch's signals arrive) until done or 5 s.
bool ServeUntil(const std::function<bool()>& done) {
  return testing::WaitUntil(
      [&] {
        if (done()) return true;
        g_main_context_iteration(nullptr, FALSE);
        return false;
      },
      5s);
}

TEST(SessionEndTest, NoBusOrNoSessionManagerMeansNoWatch) {
  SKIP_UNDER_THREAD_SANITIZER();
  EXPECT_EQ(WatchSessionEnd("kestrune", {}, std::string("unix:path=/nonexistent/bus")), nullptr);
  PrivateSessionBus bus;
  if (!bus.started()) GTEST_SKIP() << "dbus-daemon is not available";
  EXPECT_EQ(WatchSessionEnd("kestrune", {}, bus.address()), nullptr);
}

TEST(SessionEndTest, TheManagersQueryEndAndStopReachTheShellAndAreAnswered) {
  SKIP_UNDER_THREAD_SANITIZER();
  PrivateSessionBus bus;
  if (!bus.started()) GTEST_SKIP() << "dbus-daemon is not available";
  FakeSessionManager manager(bus.address());
  ASSERT_TRUE(manager.serving());
  std::vector<std::string> heard;
  SessionEndEvents events;
  events.query_end = [&] { heard.push_back("query"); };
  events.end = [&] { heard.push_back("end"); };
  events.cancelled = [&] { heard.push_back("cancelled"); };
  auto watch = WatchSessionEnd("kestrune", events, bus.address());
  ASSERT_NE(watch, nullptr);
  EXPECT_EQ(watch->ClientPath(), kSessionClientPath);
  EXPECT_EQ(manager.calls(), std::vector<std::string>{"register kestrune"});

  // Another program on the bus sends the same signals: nobody listens to it.
  GDBusConnection* other = Connect(bus.address());
  ASSERT_NE(other, nullptr);
  g_dbus_connection_emit_signal(other, nullptr, kSessionClientPath, kSessionClientInterface, "EndSession",
                                g_variant_new("(u)", 0u), nullptr);
  g_dbus_connection_flush_sync(other, nullptr, nullptr);

  struct Step {
    const char* signal;
    GVariant* parameters;
    const char* heard;
    bool answered;
  };
  const Step steps[] = {
      {"QueryEndSession", g_variant_new("(u)", 0u), "query", true},
      {"CancelEndSession", nullptr, "cancelled", false},
      {"QueryEndSession", g_variant_new("(u)", 1u), "query", true},
      {"EndSession", g_variant_new("(u)", 0u), "end", true},
      {"Stop", nullptr, "end", false},
  };
  size_t responses = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.signal);
    const size_t before = heard.size();
    manager.Send(step.signal, step.parameters);
    ASSERT_TRUE(ServeUntil([&] { return heard.size() > before; }));
    ASSERT_EQ(heard.size(), before + 1) << "the other program's signal was heard";
    EXPECT_EQ(heard.back(), step.heard);
    if (step.answered) ++responses;
    ASSERT_TRUE(ServeUntil([&] { return manager.calls().size() == 1 + responses; }));
    EXPECT_EQ(manager.calls().back(), responses ? "response true" : "register kestrune");
  }
  g_object_unref(other);
  EXPECT_EQ(heard, (std::vector<std::string>{"query", "cancelled", "query", "end", "end"}));

  watch.reset();
  ASSERT_TRUE(ServeUntil([&] { return manager.calls().size() == 2 + responses; }));
  EXPECT_EQ(manager.calls().back(), std::string("unregister ") + kSessionClientPath);
}

}  // namespace
}  // namespace kestrune::os
