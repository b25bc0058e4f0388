// The adapter between the engine's requests and the scheme core, driven through the fake
// engine's fetch path with the core on its test fakes.
#include "scheme/scheme_engine_adapter.h"

#include <gtest/gtest.h>

#include "scheme/scheme_worker_pool.h"
#include "support/platform/engine/fake_engine.h"
#include "support/scheme_test_fakes.h"

namespace kestrune {
namespace {

using engine::FetchResult;
using engine::FindHeader;
using engine::ResourceCompletion;
using engine::ResourceResponse;

// 1000 bytes cycling a to z, stored as media\v.mp4, so Media().substr gives the expected bytes of
// any range.
std::string Media() {
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>('a' + i % 26);
  return bytes;
}

// Wires fake publication, archive, router and PHP runner into a real SchemeRequestCore with two
// worker threads, and registers a SchemeEngineAdapter over it for the tzv scheme. main_thread_ is
// a HeldQueue, so work posted to it waits until a test runs its tasks.
class SchemeEngineAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing page is answered with this entry's contents and a 404, so the archive must hold
    // it.
    archive_.Add("zvintsys\\errormsg.htm", "error page");
    archive_.Add("index.htm", "<h1>home</h1>");
    archive_.Add("media\\v.mp4", Media());
    engine_.RegisterScheme("tzv", std::make_shared<SchemeEngineAdapter>(core_));
  }
  FetchResult Get(const std::string& path, engine::HttpHeaders headers = {}) {
    return engine_.Fetch({"GET", "tzv://kestrune.invalid" + path, std::move(headers), "", 1});
  }

  testing::FakePublication publication_;
  testing::FakeSiteArchive archive_;
  testing::FakeRouter router_;
  testing::FakePhpRunner php_;
  SchemeWorkerPool workers_{2};
  testing::HeldQueue main_thread_;
  // Members are built in declaration order: context_ refers to the fakes and queues above it, and
  // core_ to context_. Moving these lines would hand out references to unbuilt members.
  SchemeContext context_{publication_, archive_, &router_, nullptr, php_, workers_, main_thread_};
  SchemeRequestCore core_{context_};
  // Declared last so it is destroyed first, while the core its adapter points to still exists.
  engine::FakeEngine engine_;
};

TEST_F(SchemeEngineAdapterTest, AStaticPageComesWithItsTypeLengthAndCacheHeader) {
  FetchResult page = Get("/index.htm");
  ASSERT_TRUE(page.completed);
  ASSERT_FALSE(page.cancelled);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.status_text, "OK");
  EXPECT_EQ(page.mime_type, "text/html");
  EXPECT_EQ(FindHeader(page.headers, "Cache-Control"), "public, max-age=360");
  EXPECT_EQ(page.body, "<h1>home</h1>");
  // The byte length of "<h1>home</h1>" is 13.
  EXPECT_EQ(page.content_length, 13u);
}

TEST_F(SchemeEngineAdapterTest, AByteRangeIsAnswered206FromItsFirstByte) {
  FetchResult part = Get("/media/v.mp4", {{"Range", "bytes=100-199"}});
  ASSERT_TRUE(part.completed);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.status_text, "Partial Content");
  EXPECT_EQ(FindHeader(part.headers, "Content-Range"), "bytes 100-199/1000");
  // 100-199 is inclusive, so 100 bytes.
  EXPECT_EQ(part.content_length, 100u);
  EXPECT_EQ(part.body, Media().substr(100, 100));
}

TEST_F(SchemeEngineAdapterTest, TheBodyReachesTheEngineAsTheSchemeMadeItAndKeepsToTheRange) {
  std::optional<ResourceResponse> delivered;
  std::mutex mutex;
  std::condition_variable done;
  // Delivery can happen on a worker thread, so the response is stored under the mutex and the test
  // waits on the condition variable.
  auto completion = ResourceCompletion::Create([&](std::optional<ResourceResponse> response) {
    std::lock_guard lock(mutex);
    delivered = std::move(response);
    done.notify_all();
  });
  SchemeEngineAdapter adapter(core_);
  adapter.StartRequest({"GET", "tzv://kestrune.invalid/media/v.mp4", {{"Range", "bytes=900-"}}, "", 1}, completion);
  // Dropping the test's own reference means delivery depends on the reference the adapter holds
  // for the pending load.
  completion.reset();
  std::unique_lock lock(mutex);
  ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(60), [&] { return delivered.has_value(); }));
  ASSERT_TRUE(delivered->body);
  engine::BodyReader& body = *delivered->body;
  // bytes=900- on 1000 bytes is a 100-byte range; skipping 40 puts the next read at entry byte
  // 940.
  EXPECT_EQ(body.Skip(40), 40u);
  // Size stays the full range length after a skip; it does not count down.
  EXPECT_EQ(body.Size(), 100u);
  char buffer[16];
  ASSERT_EQ(body.Read(buffer), 16u);
  EXPECT_EQ(std::string(buffer, 16), Media().substr(940, 16));
  // Skip 40 and read 16 used 56 bytes, so a large skip moves only the 44 left in the range.
  EXPECT_EQ(body.Skip(1000), 100u - 56u);  // only what is left of the range
  EXPECT_EQ(body.Read(buffer), 0u);
}

TEST_F(SchemeEngineAdapterTest, AMissingPageGetsTheErrorPageWith404) {
  FetchResult missing = Get("/none.htm");
  ASSERT_TRUE(missing.completed);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.status_text, "Not Found");
  EXPECT_EQ(missing.mime_type, "text/html");
  EXPECT_EQ(missing.body, "error page");
}

TEST_F(SchemeEngineAdapterTest, ARouterRedirectIsA302WithLocationAndNoBody) {
  publication_.router_enabled = true;
  // Only old.htm is redirected; any other path gets an empty string back.
  router_.script = [](auto&, const std::string& path, auto&, auto&) {
    return path == "old.htm" ? std::string("tzv://kestrune.invalid/new.htm") : std::string();
  };
  FetchResult moved = Get("/old.htm");
  ASSERT_TRUE(moved.completed);
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(FindHeader(moved.headers, "Location"), "tzv://kestrune.invalid/new.htm");
  EXPECT_EQ(moved.body, "");
  EXPECT_EQ(moved.content_length, 0u);
}

TEST_F(SchemeEngineAdapterTest, MethodHeadersAndBodyReachTheCoreAsTheEngineGaveThem) {
  FetchResult pending =
      engine_.Fetch({"POST", "tzv://kestrune.invalid/form.php?a=1", {{"Cookie", "s=1"}, {"X-Two", "2"}}, "name=x", 1},
                    std::chrono::milliseconds(50));
  EXPECT_FALSE(pending.completed);  // the fake PHP runner never answers
  auto runs = php_.TakeRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].request.method, "POST");
  EXPECT_EQ(runs[0].request.url, "tzv://kestrune.invalid/form.php?a=1");
  EXPECT_EQ(runs[0].request.headers, (SchemeHeaders{{"Cookie", "s=1"}, {"X-Two", "2"}}));
  EXPECT_EQ(runs[0].post_data, "name=x");
  // Giving up the wait cancels the completion that was handed to the PHP run.
  EXPECT_TRUE(runs[0].completion->Cancelled());  // the fetch gave up waiting

  // A PHP answer given through the hand-over's completion reaches the engine.
  std::optional<ResourceResponse> delivered;
  auto completion = ResourceCompletion::Create([&](std::optional<ResourceResponse> r) { delivered = std::move(r); });
  SchemeEngineAdapter adapter(core_);
  adapter.StartRequest({"GET", "tzv://kestrune.invalid/a.php", {}, "", 1}, completion);
  runs = php_.TakeRuns();
  ASSERT_EQ(runs.size(), 1u);
  SchemeAnswer answer;
  answer.mime_type = "text/plain";
  answer.headers = {{"Set-Cookie", "sid=9"}};
  answer.body = std::make_unique<engine::MemoryBodyReader>("php says hi");
  answer.content_length = 11;
  // Continue delivers on the calling thread: delivered is checked right after, with no wait.
  runs[0].completion->Continue(std::move(answer));
  ASSERT_TRUE(delivered);
  EXPECT_EQ(FindHeader(delivered->headers, "Set-Cookie"), "sid=9");
  EXPECT_EQ(delivered->content_length, 11u);
}

TEST_F(SchemeEngineAdapterTest, CancelsTravelBothWays) {
  // The engine gives up before the load runs: the load cancels instead of answering.
  publication_.static_on_workers = false;
  int deliveries = 0;
  bool answered = false;
  auto completion = ResourceCompletion::Create([&](std::optional<ResourceResponse> response) {
    ++deliveries;
    answered = response.has_value();
  });
  SchemeEngineAdapter adapter(core_);
  adapter.StartRequest({"GET", "tzv://kestrune.invalid/index.htm", {}, "", 1}, completion);
  ASSERT_EQ(main_thread_.tasks.size(), 1u);
  // The engine cancels before the queued load runs. Running it afterwards must end in kCancelled
  // with exactly one delivery and no response.
  completion->MarkCancelledByEngine();
  main_thread_.tasks.front()();
  main_thread_.tasks.clear();
  EXPECT_EQ(completion->outcome(), ResourceCompletion::Outcome::kCancelled);
  EXPECT_EQ(deliveries, 1);
  EXPECT_FALSE(answered);

  // The core refuses while the publication closes: the engine request is cancelled.
  publication_.closing = true;
  FetchResult refused = Get("/index.htm");
  EXPECT_TRUE(refused.completed);
  EXPECT_TRUE(refused.cancelled);

  // A load dropped without running still ends the engine request.
  publication_.closing = false;
  auto dropped = ResourceCompletion::Create([](std::optional<ResourceResponse>) {});
  adapter.StartRequest({"GET", "tzv://kestrune.invalid/index.htm", {}, "", 1}, dropped);
  // Clearing the queue destroys the load without running it; the completion still ends as
  // kCancelled, so the engine request does not hang.
  main_thread_.tasks.clear();
  EXPECT_EQ(dropped->outcome(), ResourceCompletion::Outcome::kCancelled);
}

}  // namespace
}  // namespace kestrune
