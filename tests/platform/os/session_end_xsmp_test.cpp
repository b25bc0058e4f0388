// The end of the session as an X session manager of the test's own announces it: registration
// and the client's properties, a checkpoint that asks nothing, the shutdown's query answered, the
// call-off, Die; leaving the session, a manager that goes away or never answers.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/os/desktop/session_end.h"
#include "support/wait_until.h"
#include "support/xsmp_manager_process.h"

namespace kestrune::os {
namespace {

using testing::XsmpManagerProcess;

bool Serve() { return g_main_context_iteration(nullptr, FALSE) != FALSE; }

std::string LocalHost() {
  char name[256] = "";
  gethostname(name, sizeof name - 1);
  return name;
}

struct Heard {
  std::vector<std::string> events;
  SessionEndEvents Events() {
    return {[this] { events.emplace_back("query"); }, [this] { events.emplace_back("end"); },
            [this] { events.emplace_back("cancelled"); }};
  }
};

TEST(XsmpSessionEndTest, WithoutAReachableManagerThereIsNoWatch) {
  unsetenv("SESSION_MANAGER");
  EXPECT_EQ(WatchXsmpSessionEnd({}), nullptr);
  for (const std::string& address : {std::string(""), std::string("unix/") + LocalHost() + ":/nonexistent/ice-socket",
                                     std::string("nonsense"), std::string(5000, 'a')}) {
    SCOPED_TRACE(address.substr(0, 60));
    EXPECT_EQ(WatchXsmpSessionEnd({}, address), nullptr);
  }
}

TEST(XsmpSessionEndTest, TheShutdownsQueryAndDieReachTheShellAndAreAnswered) {
  XsmpManagerProcess manager;
  ASSERT_TRUE(manager.started());
  Heard heard;
  auto watch = WatchXsmpSessionEnd(heard.Events(), manager.address());
  ASSERT_NE(watch, nullptr);
  EXPECT_EQ(watch->ClientPath(), "1kestrune-test-client");
  EXPECT_EQ(manager.NextLine(Serve), "register");
  std::vector<std::string> properties(5);
  for (std::string& property : properties) property = manager.NextLine(Serve);
  // The session never starts the shell again by itself.
  EXPECT_NE(std::find(properties.begin(), properties.end(), "property RestartStyleHint 3"), properties.end());
  EXPECT_NE(std::find(properties.begin(), properties.end(), std::string("property UserID ") + g_get_user_name()),
            properties.end());

  struct Step {
    const char* command;
    const char* heard;   // the event the shell hears, or none
    const char* answer;  // what the manager receives, or nothing
  };
  const Step steps[] = {
      {"checkpoint", nullptr, "done 1"}, {"shutdown", "query", "done 1"}, {"cancel", "cancelled", nullptr},
      {"shutdown", "query", "done 1"},   {"die", "end", "close"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.command);
    const size_t before = heard.events.size();
    manager.Send(step.command);
    if (step.answer != nullptr) {
      EXPECT_EQ(manager.NextLine(Serve), step.answer);
    }
    if (step.heard == nullptr) {
      EXPECT_EQ(heard.events.size(), before) << "a checkpoint asks the shell nothing";
      continue;
    }
    if (step.answer == nullptr) {
      // Nothing comes back for the call-off: wait for the shell to hear it.
      testing::WaitUntil([&] {
        while (Serve()) {
        }
        return heard.events.size() != before;
      });
    }
    ASSERT_EQ(heard.events.size(), before + 1);
    EXPECT_EQ(heard.events.back(), step.heard);
  }
  watch.reset();  // closed already after Die
}

TEST(XsmpSessionEndTest, TheShellLeavesTheSessionAndOutlivesAManagerThatGoes) {
  {
    XsmpManagerProcess manager;
    ASSERT_TRUE(manager.started());
    setenv("SESSION_MANAGER", manager.address().c_str(), 1);
    auto watch = WatchXsmpSessionEnd({});
    ASSERT_NE(watch, nullptr);
    EXPECT_EQ(WatchXsmpSessionEnd({}), nullptr) << "one connection at a time";
    EXPECT_EQ(manager.NextLine(Serve), "register");
    watch.reset();
    std::string line;
    while (!(line = manager.NextLine(Serve)).empty() && line != "close") {
    }
    EXPECT_EQ(line, "close");
  }
  XsmpManagerProcess manager;
  ASSERT_TRUE(manager.started());
  Heard heard;
  auto watch = WatchXsmpSessionEnd(heard.Events(), manager.address());
  ASSERT_NE(watch, nullptr);
  EXPECT_EQ(manager.NextLine(Serve), "register");
  // The manager ends: the broken connection must not take this process with it.
  manager.Quit();
  while (Serve()) {
  }
  EXPECT_TRUE(heard.events.empty());
  watch.reset();
  unsetenv("SESSION_MANAGER");
}

TEST(XsmpSessionEndTest, AManagerThatNeverAnswersIsGivenUp) {
  XsmpManagerProcess manager(/*mute=*/true);
  ASSERT_TRUE(manager.started());
  EXPECT_EQ(WatchXsmpSessionEnd({}, manager.address()), nullptr);
}

}  // namespace
}  // namespace kestrune::os
