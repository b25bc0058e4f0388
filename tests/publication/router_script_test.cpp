// The router event as the request core meets it: on the main thread and from other threads.
#include "publication/router_script.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "scheme/scheme.h"
#include "scheme/scheme_worker_pool.h"
#include "support/fake_publication_scripts.h"
#include "support/manager_fixture.h"
#include "support/pub_manager_test_access.h"
#include "support/scheme_test_fakes.h"
#include "support/wait_until.h"

namespace kestrune {
namespace {

using testing::AnswerCatcher;
using testing::HeaderValue;
using testing::ReadAll;

// Name of the script event the router calls; the fake records a call as this name with its
// arguments in brackets.
constexpr const char* kRouted = "user:OnRouterURL";

class SchemeRouterScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake scripts are handed to the manager, which owns them; scripts_ keeps only a raw
    // pointer to them.
    archive_.Add("page.htm", "the page");
    auto scripts = std::make_unique<testing::FakePublicationScripts>();
    scripts_ = scripts.get();
    PubManagerTestAccess::Scripts(manager_) = std::move(scripts);
    publication_.router_enabled = true;
  }

  // A GET started on the main thread (the test thread) or on another one; the main thread is
  // served until the request is answered.
  std::optional<SchemeAnswer> Get(const std::string& path, bool from_other_thread) {
    AnswerCatcher catcher;
    SchemeRequest request{"GET", "http://kestrune.invalid" + path, {}, ""};
    if (!from_other_thread) {
      core_.StartRequest(std::move(request), catcher.completion());
      return std::move(catcher.Wait());
    }
    // The router script runs on the main thread, so the test thread keeps pumping UI messages
    // until the answer arrives, and joins the requester only after that.
    std::thread requester([&] { core_.StartRequest(std::move(request), catcher.completion()); });
    testing::WaitUntil([&] {
      fakes_.ui.ProcessMessages();
      return catcher.done();
    });
    requester.join();
    return std::move(catcher.Wait());
  }

  testing::FakeServices fakes_;
  // Members are built in declaration order: manager_ after fakes_, router_ after manager_,
  // context_ after everything it refers to, and core_ last.
  TZVPubManager manager_{fakes_.Make()};
  testing::FakePublicationScripts* scripts_ = nullptr;
  PublicationRouterScript router_ = ManagerRouterScript(manager_);
  testing::FakePublication publication_;
  testing::FakeSiteArchive archive_;
  testing::FakePhpRunner php_;
  SchemeWorkerPool workers_{2};
  testing::InlineQueue main_thread_;
  SchemeContext context_{publication_, archive_, &router_, nullptr, php_, workers_, main_thread_};
  SchemeRequestCore core_{context_};
};

TEST_F(SchemeRouterScriptTest, TheScriptsResultRedirectsFromEveryThread) {
  for (bool other_thread : {false, true}) {
    SCOPED_TRACE(other_thread ? "request from another thread" : "request on the main thread");
    std::atomic<bool> on_main{false};
    scripts_->SetResult(kRouted, "http://kestrune.invalid/new.htm");
    scripts_->OnCall(kRouted, [&] { on_main = fakes_.ui.main_thread().IsCurrent(); });
    auto answer = Get("/old.php/x?y=1", other_thread);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 302);
    EXPECT_EQ(HeaderValue(*answer, "Location"), "http://kestrune.invalid/new.htm");
    EXPECT_TRUE(on_main) << "the script ran off the main thread";
    // Arguments are the full URL, the path without its leading slash, the path info "/x" and the
    // query "y=1".
    EXPECT_EQ(scripts_->calls().back(), "user:OnRouterURL(http://kestrune.invalid/old.php/x?y=1,old.php,/x,y=1)");
  }
}

TEST_F(SchemeRouterScriptTest, WithoutARedirectTheRequestGoesOn) {
  struct Case {
    const char* name;
    bool router_enabled;
    std::function<void(testing::FakePublicationScripts&)> script;
    bool called;
  };
  // Routing off means no call at all; an empty result, a missing handler or a script error still
  // leaves the page served.
  const Case cases[] = {
      {"routing off", false, [](auto& s) { s.SetResult(kRouted, "http://kestrune.invalid/new.htm"); }, false},
      {"empty result", true, [](auto& s) { s.SetResult(kRouted, ""); }, true},
      {"no OnRouterURL in the script", true, [](auto&) {}, true},
      {"script error", true, [](auto& s) { s.FailOn(kRouted, "Division by zero"); }, true},
  };
  for (const Case& c : cases) {
    for (bool other_thread : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (other_thread ? ", from another thread" : ", on the main thread"));
      // New fake scripts for every case and thread, so the call count belongs to this request
      // alone.
      auto scripts = std::make_unique<testing::FakePublicationScripts>();
      scripts_ = scripts.get();
      PubManagerTestAccess::Scripts(manager_) = std::move(scripts);
      publication_.router_enabled = c.router_enabled;
      c.script(*scripts_);
      auto answer = Get("/page.htm", other_thread);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(ReadAll(answer->body.get()), "the page");
      EXPECT_EQ(scripts_->calls().size(), c.called ? 1u : 0u);
    }
  }
}

TEST_F(SchemeRouterScriptTest, TheRouterLockIsHeldOnlyOnTheMainThreadWhileTheScriptRuns) {
  // Tries the lock from a separate thread, so the answer does not depend on which thread holds it.
  auto lock_is_free = [] {
    bool free = false;
    std::thread([&] {
      free = RouterLock().try_lock();
      if (free) RouterLock().unlock();
    }).join();
    return free;
  };
  bool free_during_script = true;
  scripts_->OnCall(kRouted, [&] { free_during_script = lock_is_free(); });

  AnswerCatcher catcher;
  std::thread requester([&] {
    core_.StartRequest({"GET", "http://kestrune.invalid/page.htm", {}, ""}, catcher.completion());
  });
  // While the request thread waits for the main thread, the main thread can take the lock: a
  // request of its own is never blocked by the one waiting for it.
  testing::WaitUntil([&] {
    // Stops once the script has run or the request is answered.
    if (!scripts_->calls().empty() || catcher.done()) return true;
    {
      std::unique_lock lock(RouterLock(), std::try_to_lock);
      EXPECT_TRUE(lock.owns_lock()) << "the waiting thread holds the router lock";
    }
    fakes_.ui.ProcessMessages();
    return false;
  });
  requester.join();
  ASSERT_TRUE(catcher.Wait());
  // The lock was held by someone while the script ran.
  EXPECT_FALSE(free_during_script) << "the script ran outside the router lock";
  // Nothing holds the lock once the request is done.
  EXPECT_TRUE(lock_is_free());
}

TEST(PublicationRouterScriptTest, AMainThreadThatDoesNotAnswerInTimeLeavesTheCallUnrun) {
  HeadlessUiHooks ui;
  testing::FakePublicationScripts scripts;
  scripts.SetResult(kRouted, "http://kestrune.invalid/new.htm");
  PublicationRouterScript router(
      ui, [&] { return &scripts; }, std::chrono::milliseconds(20));
  bool failed = false;
  std::thread([&] {
    try {
      // Nobody pumps UI messages while this thread waits, so the wait runs out.
      router.CallOnRouterURL("http://kestrune.invalid/a", "a", "", "");
    } catch (const Error& error) {
      failed = std::string(error.what()).find("did not answer in time") != std::string::npos;
    }
  }).join();
  EXPECT_TRUE(failed);
  ui.ProcessMessages();  // the late call is skipped, never run for nobody
  EXPECT_TRUE(scripts.calls().empty());
}

TEST(PublicationRouterScriptTest, NoScriptEnginesYetMeansNoRedirect) {
  HeadlessUiHooks ui;
  PublicationRouterScript router(ui, [] { return nullptr; });
  // When the script source answers nullptr, the router returns an empty string, which means no
  // redirect.
  EXPECT_EQ(router.CallOnRouterURL("http://kestrune.invalid/a", "a", "", ""), "");
}

}  // namespace
}  // namespace kestrune
