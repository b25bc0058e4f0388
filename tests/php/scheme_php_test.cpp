// PHP pages through the request core and the pool, against real php-cgi: CGI variables, bodies
// of every method, status and MIME rules, cookies, error pages and cancelled requests.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "php/named_pipe_fastcgi_manager.h"
#include "php/scheme_php_runner.h"
#include "scheme/scheme.h"
#include "scheme/scheme_worker_pool.h"
#include "support/body_pattern.h"
#include "support/large_entry_archive.h"
#include "support/php_test_support.h"
#include "support/scheme_php_site.h"
#include "support/scheme_test_fakes.h"

namespace kestrune {
namespace {

using testing::AnswerCatcher;
using testing::HeaderValue;
using testing::ReadAll;

// The value of a "NAME=value" line of a page that lists its variables.
constexpr auto* Line = &test::CgiLine;

// A body the engine hands over unread, made of pattern bytes as it is read. It cannot seek and
// gives its length only when counted, as WebKit's body streams.
class PatternBodySource final : public engine::RequestBodySource {
 public:
  // Serves the body as pattern bytes, so byte p is always BodyPatternByte(p) however the engine
  // splits its reads; once size_ bytes are out, every Read returns 0. Each call is counted in
  // reads.
  explicit PatternBodySource(uint64_t size) : size_(size) {}
  size_t Read(std::span<char> buffer) override {
    ++reads;
    // The copy is capped at what remains: with size 10, 8 bytes given and a 64-byte buffer, count
    // is 2.
    const size_t count = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size_ - at_));
    for (size_t i = 0; i < count; ++i) buffer[i] = testing::BodyPatternByte(at_ + i);
    at_ += count;
    return count;
  }
  // Counts no further than one past `most`, so a caller can tell "more than most" from an answer
  // of most + 1 without learning the whole size. With size 100, most 50 gives 51 and most 200
  // gives 100. UINT64_MAX is passed through as it stands so that most + 1 cannot wrap to 0.
  uint64_t CountLength(uint64_t most) override { return std::min(size_, most == UINT64_MAX ? most : most + 1); }
  // Number of Read calls; the refused-body case expects it to stay 0.
  std::atomic<int> reads{0};

 private:
  uint64_t size_;
  uint64_t at_ = 0;
};

// One block of counted_blocks.php's output: a 9-byte head of eight digits and a newline, then
// kBlock - 9 'x' bytes. The held-answer size is sixteen of these.
constexpr size_t kBlock = 65536;

// Reads counted_blocks.php's output as it comes and checks every block's number and filler;
// returns how many bytes matched before the first that did not (or the end).
uint64_t ReadCountedBlocks(engine::BodyReader& body, uint64_t limit = UINT64_MAX) {
  // The buffer is one block long, but a read may return any count, so a read can begin mid-block
  // and cross into the next.
  std::vector<char> buffer(kBlock);
  const std::string filler(kBlock - 9, 'x');
  uint64_t position = 0;
  // `limit` is checked only between reads, so the count returned can pass it by up to one read.
  while (position < limit) {
    const size_t got = body.Read(std::span<char>(buffer.data(), buffer.size()));
    if (got == 0) break;
    for (size_t at = 0; at < got;) {
      // Where this chunk starts inside its block. Take stops at the block's end, so a read
      // crossing a boundary is checked in two passes.
      const size_t offset = static_cast<size_t>(position % kBlock);
      const size_t take = std::min(got - at, kBlock - offset);
      char head[16];
      // The expected head is the block number modulo 10^8 as eight zero-padded digits: position
      // 131072 is block 2, giving "00000002\n".
      std::snprintf(head, sizeof head, "%08llu\n", static_cast<unsigned long long>(position / kBlock % 100000000));
      // Head bytes that fall in this chunk. At offset 5 with take 100, the 4 bytes head[5..8] are
      // compared and the other 96 against the filler. From offset 9 on, the whole chunk is filler.
      const size_t head_part = offset < 9 ? std::min(take, 9 - offset) : 0;
      if (std::memcmp(buffer.data() + at, head + std::min<size_t>(offset, 9), head_part) != 0 ||
          std::memcmp(buffer.data() + at + head_part, filler.data(), take - head_part) != 0)
        return position;  // the block that went wrong
      at += take;
      position += take;
    }
  }
  // Equals the full output length only when every byte matched and the body then ended.
  return position;
}

// Collects every header whose trimmed name matches case-insensitively, in arrival order, so
// repeated headers such as Set-Cookie are all kept.
std::vector<std::string> HeaderValues(const SchemeAnswer& answer, const std::string& name) {
  std::vector<std::string> values;
  for (const auto& header : answer.headers)
    if (EqualsIgnoreAsciiCase(Trim(header.name), name)) values.push_back(Trim(header.value));
  return values;
}

// Each test gets a fresh SchemePhpSite. The reference members below are bound to its parts, so
// they must stay declared after site_, since members initialise in declaration order.
class SchemePhpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trailing slash matters: the first test expects the script folder to be exactly this
    // string.
    publication_.data_folder = test::FixtureFolder() + "/";
    // Failure answers in these tests carry this body, which is how they tell the archive's error
    // page from a script's own output.
    archive_.Add("zvintsys\\errormsg.htm", "error page");
    archive_.Add("404.php", "<?php echo 'in package';");
    // Generous for real php-cgi start-up; the deadline test lowers it and puts it back.
    pool_.set_request_timeout(std::chrono::seconds(20));
  }
  // Each request gets its own catcher, kept until the fixture ends.
  std::optional<SchemeAnswer>& Request(SchemeRequest request) {
    // Catchers live in a deque of unique_ptr, so the reference returned from Wait stays valid
    // while later requests add more.
    AnswerCatcher& catcher = *catchers_.emplace_back(std::make_unique<AnswerCatcher>());
    core_.StartRequest(std::move(request), catcher.completion());
    // Blocks until the completion fires; an empty optional means the request ended without an
    // answer.
    return catcher.Wait();
  }
  std::optional<SchemeAnswer>& Get(const std::string& path, SchemeHeaders headers = {}) {
    // The URL's host is what the script sees as HTTP_HOST, even when a Host header says otherwise.
    return Request({"GET", "http://kestrune.invalid" + path, std::move(headers), ""});
  }

  // Outlive the site, whose workers may still complete a request as they stop.
  AnswerCatcher catcher_;
  std::deque<std::unique_ptr<AnswerCatcher>> catchers_;
  testing::SchemePhpSite site_;
  const PhpProcessOptions& options_ = site_.options;
  TALPhpNamedPipeFastCgiManager& pool_ = site_.pool;
  testing::FakePublication& publication_ = site_.publication;
  testing::FakeSiteArchive& archive_ = site_.archive;
  testing::RecordingPhpRunHost& host_ = site_.host;
  SchemeWorkerPool& workers_ = site_.workers;
  SchemeWorkerPool& php_tasks_ = site_.php_tasks;
  testing::HeldQueue& main_thread_ = site_.main_thread;
  SchemeRequestCore& core_ = site_.core;
};

TEST_F(SchemePhpTest, AnswersAPhpPageWithItsOutputAndNoCacheHeader) {
  auto& answer = Get("/hello.php");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->mime_type, "text/html; charset=UTF-8");
  EXPECT_EQ(ReadAll(answer->body.get()), "Hello from PHP");
  EXPECT_EQ(HeaderValue(*answer, "Cache-Control"), std::nullopt);
  // The host is told the script's folder, here the data folder itself.
  EXPECT_EQ(host_.script_folder(), test::FixtureFolder() + "/");
}

TEST_F(SchemePhpTest, LinksBelowTheDataFolderNeverRunAScriptFromOutsideIt) {
  namespace fs = std::filesystem;
  test::TempFolder data;
  test::TempFolder outside;
  fs::copy_file(test::FixtureFolder() + "/hello.php", outside.path() + "/secret.php");
  fs::copy_file(test::FixtureFolder() + "/hello.php", data.path() + "/real.php");
  // A file link that points outside the data folder, and below it a link to the whole outside
  // folder; both must answer 404 with the archive's error page.
  fs::create_symlink(outside.path() + "/secret.php", data.path() + "/leak.php");
  fs::create_symlink(outside.path(), data.path() + "/elsewhere");
  fs::create_directory(data.path() + "/sub");
  fs::create_symlink(data.path() + "/real.php", data.path() + "/sub/inside.php");
  publication_.data_folder = data.path() + "/";
  const struct {
    const char* path;
    int status;
  } cases[] = {
      {"/leak.php", 404},
      {"/elsewhere/secret.php", 404},
      {"/sub/inside.php", 200},  // a link that stays inside is followed
      {"/real.php", 200},
  };
  for (const auto& c : cases) {
    auto& answer = Get(c.path);
    ASSERT_TRUE(answer) << c.path;
    EXPECT_EQ(answer->status, c.status) << c.path;
    // Refused paths get the archive's "error page" body, not a script's output.
    EXPECT_EQ(ReadAll(answer->body.get()), c.status == 200 ? "Hello from PHP" : "error page") << c.path;
  }
}

// Both servers judge a script's path by this one rule: the cheap walk over plain segments must
// agree with the full resolution wherever a link, a dot segment or a root comes in.
TEST(ScriptLeavesDataFolder, OnlyPathsThatEndOutsideTheFolderLeaveIt) {
  namespace fs = std::filesystem;
  test::TempFolder data;
  test::TempFolder outside;
  std::ofstream(outside.path() + "/secret.php") << "x";
  fs::create_directories(data.path() + "/sub/deep");
  std::ofstream(data.path() + "/sub/in.php") << "x";
  fs::create_symlink(outside.path(), data.path() + "/sub/deep/away");
  fs::create_symlink(data.path() + "/sub", data.path() + "/alias");
  const struct {
    const char* path;
    bool leaves;
  } cases[] = {
      {"sub/in.php", false},
      {"sub\\in.php", false},
      {"alias/in.php", false},
      {"sub/deep/away/secret.php", true},
      {"sub/../sub/in.php", false},
      {"sub/../../", true},
      {"sub/./deep/away/secret.php", true},
      {"missing/away/secret.php", false},
      {"sub/deep/", false},
  };
  // "missing/away/secret.php" does not leave: no segment of it exists, so there is no link to
  // follow out. "sub/../../" leaves by climbing above the folder itself.
  for (const auto& c : cases) {
    EXPECT_EQ(ScriptLeavesDataFolder(data.path() + "/", c.path), c.leaves) << c.path;
  }
  // This climbs to the data folder's parent and then names the outside folder. It ends outside
  // whether or not that folder actually sits there.
  const std::string dot_dot = "sub/../../" + fs::path(outside.path()).filename().string() + "/secret.php";
  EXPECT_TRUE(ScriptLeavesDataFolder(data.path() + "/", dot_dot)) << dot_dot;
}

TEST_F(SchemePhpTest, GivesTheScriptItsCgiVariablesWithRealPathsAndWithoutAProxyHeader) {
  // The Proxy header must not become HTTP_PROXY, and the Host header is replaced by the URL's
  // host.
  auto& answer = Get("/server_vars.php/users/7?sort=asc",
                     {{"X-Token", "t1"}, {"Proxy", "http://evil.example:8080"}, {"Host", "elsewhere"}});
  ASSERT_TRUE(answer);
  const std::string body = ReadAll(answer->body.get());
  const std::string script = test::FixtureFolder() + "/server_vars.php";
  EXPECT_EQ(Line(body, "REQUEST_METHOD"), "GET");
  EXPECT_EQ(Line(body, "QUERY_STRING"), "sort=asc");
  EXPECT_EQ(Line(body, "REQUEST_URI"), "/server_vars.php/users/7?sort=asc");
  // Whatever follows the script's path becomes PATH_INFO, and PATH_TRANSLATED appends it to the
  // script's real path.
  EXPECT_EQ(Line(body, "PATH_INFO"), "/users/7");
  EXPECT_EQ(Line(body, "PHP_SELF"), "/server_vars.php/users/7");
  EXPECT_EQ(Line(body, "SCRIPT_NAME"), "/server_vars.php");
  EXPECT_EQ(Line(body, "SCRIPT_FILENAME"), script);
  EXPECT_EQ(Line(body, "PATH_TRANSLATED"), script + "/users/7");
  EXPECT_EQ(Line(body, "DOCUMENT_ROOT"), test::FixtureFolder());
  EXPECT_EQ(Line(body, "cwd_script"), "same");
  EXPECT_EQ(Line(body, "HTTP_X_TOKEN"), "t1");
  EXPECT_EQ(Line(body, "HTTP_PROXY"), "(none)");
  EXPECT_EQ(Line(body, "HTTP_HOST"), "kestrune.invalid");
  // No port is in the URL and the scheme is http, so the port is 80.
  EXPECT_EQ(Line(body, "SERVER_PORT"), "80");
  EXPECT_EQ(Line(body, "SERVER_SOFTWARE"), "Kestrune for PHP");
  EXPECT_EQ(Line(body, "SERVER_PROTOCOL"), "HTTP/1.0");
}

TEST_F(SchemePhpTest, PassesTheRealMethodAndItsBodyByteExact) {
  struct Case {
    std::string method;
    std::string body;
    std::string content_type;
  };
  // The length is given because the string holds a NUL. The CRLFCRLF inside checks that nothing
  // treats the body as headers.
  const std::string binary("a\0b\xff\r\n\r\nc", 9);
  for (const Case& c :
       {Case{"POST", "a=1&b=two", "application/x-www-form-urlencoded"}, Case{"PUT", binary, "application/octet-stream"},
        Case{"PATCH", "{\"x\":1}", "application/json"}, Case{"DELETE", "", ""}}) {
    SCOPED_TRACE(c.method);
    SchemeHeaders headers;
    if (!c.content_type.empty()) headers.push_back({"Content-Type", c.content_type});
    auto& answer = Request({c.method, "http://kestrune.invalid/post_echo.php", headers, c.body});
    ASSERT_TRUE(answer);
    const std::string body = ReadAll(answer->body.get());
    EXPECT_EQ(body.substr(0, body.find('\n')), c.method);
    EXPECT_EQ(Line(body, "length"), std::to_string(c.body.size()));
    // The raw body must come back unchanged, including the NUL and 0xff bytes.
    EXPECT_EQ(body.find("raw=" + c.body + "\n") != std::string::npos, true);
    // Only the urlencoded POST is parsed by PHP into fields; the other methods are checked through
    // the raw body alone.
    if (c.method == "POST") {
      EXPECT_NE(body.find("post:b=two"), std::string::npos);
    }
    EXPECT_EQ(answer->mime_type, "text/plain;charset=UTF-8");
  }
}

TEST_F(SchemePhpTest, AMultipartUploadReachesTheScriptByteExact) {
  // The length is given explicitly because of the NULs. The fake boundary line inside the file
  // must not split the part.
  const std::string file_bytes("\x89PNG\r\n\x1a\n\0\0binary\r\n--not-a-boundary\xff", 33);
  const std::string boundary = "----kestrune-test-boundary";
  const std::string body = "--" + boundary +
                           "\r\n"
                           "Content-Disposition: form-data; name=\"title\"\r\n\r\n"
                           "holiday\r\n"
                           "--" +
                           boundary +
                           "\r\n"
                           "Content-Disposition: form-data; name=\"picture\"; filename=\"p.png\"\r\n"
                           "Content-Type: image/png\r\n\r\n" +
                           file_bytes +
                           "\r\n"
                           "--" +
                           boundary + "--\r\n";
  auto& answer = Request({"POST",
                          "http://kestrune.invalid/upload.php",
                          {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                          body});
  ASSERT_TRUE(answer);
  // Expected: the parsed text field, the file's name and size, a separator, then the stored file's
  // bytes as they were uploaded.
  EXPECT_EQ(ReadAll(answer->body.get()),
            "post:title=holiday\npicture:p.png:" + std::to_string(file_bytes.size()) + "\n--\n" + file_bytes);
}

TEST_F(SchemePhpTest, AStreamedBodyReachesPhpWholeAndOneOverPostMaxSizeIsRefusedUnread) {
  struct Case {
    const char* name;
    uint64_t size;
    std::optional<uint64_t> limit;
    int status;
  };
  // Under the system php.ini's own 8 MiB; many windows of the exchange.
  constexpr uint64_t kSize = (6ull << 20) + 5;
  const Case cases[] = {
      {"no limit known", kSize, std::nullopt, 200},
      {"exactly the limit", kSize, kSize, 200},
      {"one byte over", kSize + 1, kSize, 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // nullopt means no post_max_size is known, so nothing is refused.
    host_.set_post_max_size(c.limit);
    auto source = std::make_shared<PatternBodySource>(c.size);
    auto& answer = Request({"POST",
                            "http://kestrune.invalid/body_hash.php",
                            {{"Content-Type", "application/octet-stream"}},
                            engine::RequestBody(source)});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    const std::string body = ReadAll(answer->body.get());
    if (c.status == 200) {
      EXPECT_EQ(Line(body, "length"), std::to_string(c.size)) << body;
      EXPECT_EQ(Line(body, "content_length"), std::to_string(c.size));
      EXPECT_EQ(Line(body, "hash"), testing::BodyPatternHash(c.size));
    } else {
      EXPECT_EQ(body, "error page");
      EXPECT_EQ(source->reads, 0) << "a refused body is never read";
    }
  }
  // Across all three cases only the refusal logs a post_max_size line, exactly once.
  const auto log = publication_.log();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& line) { return line.find("post_max_size") != std::string::npos; }),
            1);
}

TEST_F(SchemePhpTest, AScriptThatNeverAnswersEndsInTheErrorPageAtTheDeadline) {
  // Far shorter than the 30-second sleep, so the deadline ends the request.
  pool_.set_request_timeout(std::chrono::milliseconds(700));
  auto& answer = Get("/sleep.php?s=30");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(ReadAll(answer->body.get()), "error page");
  // The timeout is reported once as a PHP failure.
  ASSERT_EQ(host_.reported().size(), 1u);
  // The pool still serves the next request with a fresh process.
  pool_.set_request_timeout(std::chrono::seconds(20));
  auto& next = Get("/hello.php");
  ASSERT_TRUE(next);
  EXPECT_EQ(ReadAll(next->body.get()), "Hello from PHP");
}

TEST_F(SchemePhpTest, PassesCookiesBothWaysKeepingEverySetCookie) {
  auto& answer = Get("/cookies.php", {{"Cookie", "incoming=abc"}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(ReadAll(answer->body.get()), "got=abc");
  const auto cookies = HeaderValues(*answer, "Set-Cookie");
  // Both Set-Cookie headers survive, in the order the script sent them.
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(cookies[0], "first=one");
  EXPECT_EQ(cookies[1], "second=two");
}

TEST_F(SchemePhpTest, AnErrorStatusSetsLastPhpErrorAndAnEmptyOneGetsTheErrorPage) {
  // A 404 that comes with a body keeps that body. It sets lastphperror to the default text and
  // logs the status line, but leaves zvlasterrormessage empty.
  auto& with_body = Get("/status.php?code=404");
  ASSERT_TRUE(with_body);
  EXPECT_EQ(with_body->status, 404);
  EXPECT_EQ(ReadAll(with_body->body.get()), "status page");
  EXPECT_EQ(publication_.GetPubVariable("lastphperror"), kDefaultPhpErrorText);
  EXPECT_EQ(publication_.GetPubVariable("zvlasterrormessage"), "");
  bool logged = false;
  for (const auto& line : publication_.log())
    logged |= line.rfind("PHP ERROR (404) in /status.php?code=404 => Not Found", 0) == 0;
  EXPECT_TRUE(logged);

  // A 503 with an empty body is replaced by the archive's HTML error page, and zvlasterrormessage
  // is then set.
  auto& empty = Get("/quiet_error.php");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 503);
  EXPECT_EQ(empty->mime_type, "text/html; charset=UTF-8");
  EXPECT_EQ(ReadAll(empty->body.get()), "error page");
  EXPECT_EQ(publication_.GetPubVariable("zvlasterrormessage"), std::string("PHP Error: ") + kDefaultPhpErrorText);
}

TEST_F(SchemePhpTest, AMissingPageAnsweredByThePackages404PhpKeeps404) {
  // A missing .htm page is answered by a 404.php whose body is kept, and the status stays 404.
  auto& answer = Get("/no/such/page.htm");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(answer->status_text, "Not Found");
  EXPECT_EQ(ReadAll(answer->body.get()), "custom missing page");
}

TEST_F(SchemePhpTest, APhpFailureIsReportedAndAnsweredWithTheErrorPage) {
  PhpProcessOptions broken = options_;
  broken.interpreter.path = "/nonexistent/php-cgi";
  // A pool whose interpreter path does not exist, so every request to it fails.
  TALPhpNamedPipeFastCgiManager broken_pool(broken, broken.interpreter);
  SchemePhpTaskRunner runner(publication_, archive_, broken_pool, php_tasks_, host_,
                             [] { return std::chrono::milliseconds(0); });
  PhpHandOver hand_over;
  hand_over.request = {"GET", "http://kestrune.invalid/hello.php", {}, ""};
  hand_over.path = "hello.php";
  hand_over.request_uri = "/hello.php";
  hand_over.completion = catcher_.completion();
  runner.Execute(std::move(hand_over));
  auto& answer = catcher_.Wait();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(ReadAll(answer->body.get()), "error page");
  ASSERT_EQ(host_.reported().size(), 1u);
  EXPECT_FALSE(host_.reported()[0].empty());
  // The reported text is also what the host and the publication keep as the last PHP error.
  EXPECT_EQ(host_.LastPHPError(), host_.reported()[0]);
  EXPECT_EQ(publication_.GetPubVariable("lastphperror"), host_.reported()[0]);
}

TEST_F(SchemePhpTest, AGivenUpOrClosingRequestIsCancelledWithoutAnAnswer) {
  testing::HeldQueue held;
  // The held queue keeps tasks instead of running them, so the completion can be given up between
  // Execute and the task's run.
  SchemePhpTaskRunner runner(publication_, archive_, pool_, held, host_, [] { return std::chrono::milliseconds(0); });
  auto completion = catcher_.completion();
  PhpHandOver hand_over;
  hand_over.request = {"GET", "http://kestrune.invalid/hello.php", {}, ""};
  hand_over.path = "hello.php";
  hand_over.completion = completion;
  runner.Execute(hand_over);
  ASSERT_EQ(held.tasks.size(), 1u);
  completion->MarkGivenUp();
  // The task runs only after the give-up, and it must end without answering.
  held.tasks[0]();
  EXPECT_FALSE(catcher_.Wait());

  AnswerCatcher closing_catcher;
  // While the publication is closing, Execute queues nothing and the completion gets no answer.
  publication_.closing = true;
  hand_over.completion = closing_catcher.completion();
  runner.Execute(hand_over);
  EXPECT_EQ(held.tasks.size(), 1u);  // nothing started
  EXPECT_FALSE(closing_catcher.Wait());
}

TEST(SchemeCgiVariables, FollowTheRequestsSchemeHeadersAndEmptyValues) {
  PhpHandOver hand_over;
  // A lower-case method, an upper-case HTTPS scheme, a non-ASCII header name and an empty header
  // value, with no query string and no path info.
  hand_over.request = {"post",
                       "HTTPS://kestrune.invalid/app/x.php",
                       {{"content-type", "text/plain"}, {"X-Äb-ü", "1"}, {"X-Empty", ""}},
                       ""};
  hand_over.path = "app\\x.php";
  const TALStringsA variables = BuildSchemeCgiVariables(hand_over, "/data/");
  EXPECT_EQ(variables.Value("REQUEST_METHOD"), "POST");
  EXPECT_EQ(variables.Value("CONTENT_TYPE"), "text/plain");
  // The header name is upper-cased, non-ASCII letters included, and its dashes become underscores.
  // A header with an empty value is dropped.
  EXPECT_EQ(variables.Value("HTTP_X_ÄB_Ü"), "1");
  EXPECT_FALSE(variables.Has("HTTP_X_EMPTY"));
  EXPECT_FALSE(variables.Has("QUERY_STRING"));
  EXPECT_FALSE(variables.Has("PATH_INFO"));
  // The HTTPS scheme gives port 443 and HTTPS=on.
  EXPECT_EQ(variables.Value("SERVER_PORT"), "443");
  EXPECT_EQ(variables.Value("HTTPS"), "on");
  // The backslash in the script path becomes a slash. DOCUMENT_ROOT loses the trailing slash,
  // while the script folder keeps one.
  EXPECT_EQ(variables.Value("SCRIPT_FILENAME"), "/data/app/x.php");
  EXPECT_EQ(variables.Value("DOCUMENT_ROOT"), "/data");
  EXPECT_EQ(SchemeScriptFolder(hand_over, "/data/"), "/data/app/");
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

TEST_F(SchemePhpTest, OnlyRequestsThatComeTogetherWaitBeforeTheyStart) {
  // With a single process, a second request that arrives while the first runs has to wait.
  pool_.set_process_pool_size(1);
  std::atomic<int> waits{0};
  // The runner's own workers, stopped before the runner goes: a task may still be ending after
  // its answer arrived.
  auto tasks = std::make_unique<SchemeWorkerPool>(2);
  // Far longer than an answer may take: a wait must end once the process comes back.
  SchemePhpTaskRunner runner{publication_, archive_, pool_, *tasks, host_, [&] {
                               // Each wait the runner starts is counted here.
                               ++waits;
                               return std::chrono::minutes(1);
                             }};
  // Being declared after the runner, its destructor resets the worker pool before the runner is
  // destroyed, and it does so even when an ASSERT returns early.
  struct StopTasks {
    std::unique_ptr<SchemeWorkerPool>& tasks;
    ~StopTasks() { tasks.reset(); }
  } stop_tasks{tasks};
  // A request core of its own, built around this runner rather than the site's.
  SchemeContext context{publication_, archive_, nullptr, nullptr, runner, workers_, main_thread_};
  SchemeRequestCore core{context};
  const auto get = [&](const std::string& path) {
    auto catcher = std::make_unique<AnswerCatcher>();
    core.StartRequest({"GET", "http://kestrune.invalid" + path, {}, ""}, catcher->completion());
    return catcher;
  };
  // The answer goes out with PHP's first byte; the task hands its process back a moment later.
  const auto settled = [&] {
    // Waits until no process is working and at least one is idle, then requires exactly one idle
    // process.
    return testing::WaitUntil([&] { return pool_.working_count() == 0 && pool_.idle_count() > 0; }) &&
           pool_.idle_count() == 1;
  };
  // A lone request, and the next one once it has ended (a page's fetch loop): no wait.
  auto lone = get("/hello.php");
  ASSERT_TRUE(lone->Wait());
  ASSERT_TRUE(settled());
  auto next = get("/hello.php");
  ASSERT_TRUE(next->Wait());
  // Requests that follow one another, rather than overlapping, never wait.
  EXPECT_EQ(waits.load(), 0);
  // While another holds the one process the pool keeps: spread, until that process is back.
  // The slow request holds its process until the second one has been made to wait.
  ASSERT_TRUE(settled());
  const test::TempFolder gates;
  const std::string started = gates.path() + "/started", open = gates.path() + "/open";
  // The test waits for `started` to appear and creates `open` only after the second request has
  // been made to wait; the script's answer is "released".
  auto slow = get("/gate.php?open=" + open + "&started=" + started);
  ASSERT_TRUE(testing::WaitUntil([&] { return std::filesystem::exists(started); }));
  ASSERT_EQ(pool_.working_count(), 1);
  auto together = get("/hello.php");
  // The second request finds the only process busy, so the runner makes it wait.
  EXPECT_TRUE(testing::WaitUntil([&] { return waits.load() >= 1; }));
  // Creating the file lets the slow script end; the waiting request must then start well before
  // its one-minute wait runs out.
  std::ofstream{open};
  ASSERT_TRUE(together->Wait());
  ASSERT_TRUE(slow->Wait());
  EXPECT_EQ(ReadAll(slow->Wait()->body.get()), "released");
  EXPECT_GE(waits.load(), 1);
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

TEST_F(SchemePhpTest, AHugePageStreamsCompleteAndInOrderWithoutGrowingTheShellsMemory) {
  // 4800 blocks of 65536 bytes is 314,572,800 bytes, that is 300 MiB.
  constexpr uint64_t kBlocks = 4800;              // 300 MiB
  // Writing 5 to clear_refs resets the process's VmHWM peak to its current size.
  std::ofstream("/proc/self/clear_refs") << "5";  // restarts the peak-memory count
  const long before = testing::ProcessStatusKiB("VmHWM");
  ASSERT_GT(before, 0);
  auto& answer = Get("/counted_blocks.php?blocks=" + std::to_string(kBlocks));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  ASSERT_TRUE(answer->body);
  // A streamed answer has no size.
  EXPECT_FALSE(answer->body->Size());
  EXPECT_EQ(ReadCountedBlocks(*answer->body), kBlocks * kBlock);
  // 64 * 1024 KiB is 64 MiB, well under the 300 MiB that passed through.
  EXPECT_LT(testing::ProcessStatusKiB("VmHWM") - before, 64 * 1024) << "peak memory grew with the page";
  EXPECT_TRUE(host_.reported().empty());
}

// An answer up to the held size goes out whole with its length, an error status with PHP's own
// body included; one byte more and it streams, still complete and in order.
TEST_F(SchemePhpTest, AShortAnswerCarriesItsLengthAndALongOneStreamsInOrder) {
  // Sixteen blocks is 1 MiB: the cases sit exactly at the held size and one block past it.
  static_assert(kPhpHeldAnswer == 16 * kBlock);
  struct Case {
    std::string path;
    int status;
    bool length_known;
    uint64_t size;
  };
  const Case cases[] = {
      {"/hello.php", 200, true, std::string("Hello from PHP").size()},
      {"/status.php?code=404", 404, true, std::string("status page").size()},
      {"/counted_blocks.php?blocks=16", 200, true, 16 * kBlock},
      {"/counted_blocks.php?blocks=17", 200, false, 17 * kBlock},
      {"/counted_blocks.php?blocks=40", 200, false, 40 * kBlock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto& answer = Get(c.path);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    ASSERT_TRUE(answer->body);
    EXPECT_EQ(answer->body->Size().has_value(), c.length_known);
    if (c.length_known) {
      // Only answers held whole carry a content length.
      EXPECT_EQ(answer->content_length, c.size);
    }
    const bool blocks = c.path.starts_with("/counted_blocks");
    EXPECT_EQ(blocks ? ReadCountedBlocks(*answer->body) : ReadAll(answer->body.get()).size(), c.size);
  }
  EXPECT_TRUE(host_.reported().empty());
}

TEST_F(SchemePhpTest, AReaderLeavingMidBodyEndsAnEndlessScriptWithoutReportingAPhpError) {
  // blocks=-1 makes the script write without end.
  auto& answer = Get("/counted_blocks.php?blocks=-1");
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->body);
  // The limit makes the reader stop after at least four blocks.
  EXPECT_GE(ReadCountedBlocks(*answer->body, 4 * kBlock), 4 * kBlock);
  // Dropping the body must end the script, log it as given up and report no PHP error.
  answer->body.reset();  // the page went away
  const bool given_up = testing::WaitUntil([&] {
    for (const auto& line : publication_.log())
      if (line.find("given up by its reader") != std::string::npos) return true;
    return false;
  });
  EXPECT_TRUE(given_up) << "PHP kept writing for a reader that had gone";
  EXPECT_TRUE(host_.reported().empty());
  // The pool still serves the next request after the abandoned one.
  auto& next = Get("/hello.php");
  ASSERT_TRUE(next);
  EXPECT_EQ(ReadAll(next->body.get()), "Hello from PHP");
}

}  // namespace
}  // namespace kestrune
