#include "scheme/scheme.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "scheme/scheme_dialog_page.h"
#include "scheme/scheme_worker_pool.h"
#include "support/scheme_test_fakes.h"
#include "support/scratch_folder.h"

namespace kestrune {
namespace {

using testing::AnswerCatcher;
using testing::HeaderValue;
using testing::ReadAll;

class SchemeRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    archive_.Add("zvintsys\\errormsg.htm", "error page");
    archive_.Add("index.htm", "<h1>home</h1>");
    archive_.Add("media\\v.mp4", std::string(1000, 'v'));
  }
  std::optional<SchemeAnswer>& Request(SchemeRequest request) {
    core_.StartRequest(std::move(request), catcher_.completion());
    return catcher_.Wait();
  }
  std::optional<SchemeAnswer>& Get(const std::string& path, SchemeHeaders headers = {}) {
    return Request({"GET", "http://kestrune.invalid" + path, std::move(headers), ""});
  }

  AnswerCatcher catcher_;  // first, so that it outlives every completion below
  testing::FakePublication publication_;
  testing::FakeSiteArchive archive_;
  testing::FakeRouter router_;
  testing::FakePhpRunner php_;
  SchemeWorkerPool workers_{2};
  testing::HeldQueue main_thread_;
  HtmlDialogPageSlot dialog_;
  SchemeContext context_{publication_, archive_, &router_, &dialog_, php_, workers_, main_thread_};
  SchemeRequestCore core_{context_};
};

TEST_F(SchemeRequestTest, AnswersAStaticPageOnAWorker) {
  auto& answer = Get("/");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->status_text, "OK");
  EXPECT_EQ(answer->mime_type, "text/html");
  EXPECT_EQ(HeaderValue(*answer, "Cache-Control"), "public, max-age=360");
  EXPECT_EQ(ReadAll(answer->body.get()), "<h1>home</h1>");
  EXPECT_EQ(publication_.log().front(), "Scheme Request URL start: http://kestrune.invalid/");
}

TEST_F(SchemeRequestTest, ARequestCannotForgeLinesOfTheDebugLog) {
  auto& answer = Get("/missing%0D%0A2026-12-16%2010:00:00%20forged%09line%00.htm");
  ASSERT_TRUE(answer);
  size_t escaped = 0;
  for (const std::string& line : publication_.log()) {
    EXPECT_EQ(line.find_first_of(std::string("\r\n\t\0", 4)), std::string::npos) << line;
    escaped += line.find("\\r\\n2026-12-16") != std::string::npos ? 1 : 0;
  }
  EXPECT_GE(escaped, 1u) << "the decoded missing path is logged, escaped";
}

TEST_F(SchemeRequestTest, AnswersRangesOfMediaAndServesWholeWhenTheRangeCannotBe) {
  auto& partial = Get("/media/v.mp4", {{"Range", "bytes=100-199"}});
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->status, 206);
  EXPECT_EQ(partial->status_text, "Partial Content");
  EXPECT_EQ(HeaderValue(*partial, "Content-Range"), "bytes 100-199/1000");
  EXPECT_EQ(ReadAll(partial->body.get()).size(), 100u);

  AnswerCatcher second;
  core_.StartRequest({"GET", "http://kestrune.invalid/media/v.mp4", {{"Range", "bytes=0-10,20-30"}}, ""},
                     second.completion());
  auto& whole = second.Wait();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_TRUE(whole->headers.empty());
  EXPECT_EQ(ReadAll(whole->body.get()).size(), 1000u);
}

TEST_F(SchemeRequestTest, AMissingPageGetsTheErrorPageOr404Php) {
  auto& missing = Get("/x.html");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->status_text, "Not Found");
  EXPECT_EQ(ReadAll(missing->body.get()), "error page");
  EXPECT_EQ(publication_.GetPubVariable("requestedfile"), "x.html");

  archive_.Add("404.php", "<?php");
  AnswerCatcher handed;
  core_.StartRequest({"GET", "http://kestrune.invalid/gone/y.html?q=1", {}, ""}, handed.completion());
  std::vector<PhpHandOver> runs = php_.TakeRunsOnceThere(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].path, "404.php");
  EXPECT_EQ(runs[0].preset_status, 404);
  EXPECT_EQ(runs[0].status_text, "Not Found");
  EXPECT_EQ(runs[0].request_uri, "/gone/y.html?q=1");
  EXPECT_EQ(publication_.GetPubVariable("requestedfile"), "gone\\y.html");
  EXPECT_FALSE(handed.done());  // the PHP run answers it
  runs[0].completion->Cancel();
}

TEST_F(SchemeRequestTest, WithoutAnErrorPageOfItsOwnAMissingPageShowsWhatIsMissingNotABlankWindow) {
  archive_.Remove("zvintsys\\errormsg.htm");
  auto& missing = Get("/docs/%3Cb%3Eold%3C/b%3E.html");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  const std::string body = ReadAll(missing->body.get());
  EXPECT_NE(body.find("<h1>Page not available</h1>"), std::string::npos) << body;
  EXPECT_NE(body.find("File not found: docs\\&lt;b&gt;old&lt;\\b&gt;.html"), std::string::npos) << body;
  EXPECT_EQ(body.find("<b>"), std::string::npos) << "the path is shown, never run as markup";
}

TEST_F(SchemeRequestTest, HostilePathsAreAnswered404WithoutLookingThemUp) {
  for (const char* path : {"/..%2f..%2fetc/passwd", "/%5c..%5cstate.kvs", "/x%00.php", "/C%7c/a.php"}) {
    AnswerCatcher catcher;
    core_.StartRequest({"GET", std::string("http://kestrune.invalid") + path, {}, ""}, catcher.completion());
    auto& answer = catcher.Wait();
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->status, 404) << path;
  }
  EXPECT_TRUE(php_.TakeRuns().empty());
}

// Both roads of the window's pages, the private scheme and the internal host, refuse what the
// local server refuses: the site's top php.ini and the folders' names beginning with a dot.
TEST_F(SchemeRequestTest, NeitherRoadServesThePhpIniNorTheFoldersDotNames) {
  testing::ScratchFolder folders;
  const auto data = folders.path() / "Data";
  std::filesystem::create_directories(data / ".git");
  std::filesystem::create_directories(folders.path() / ".config");
  std::ofstream(data / ".git" / "config") << "secret";
  std::ofstream(data / "page.htm") << "data page";
  std::ofstream(folders.path() / ".config" / "app.ini") << "secret";
  publication_.data_folder = data.string();
  publication_.executable_folder = folders.path().string();
  archive_.Add("php.ini", "[PHP] secret");
  archive_.Add(".well-known\\t.txt", "packed");
  for (const std::string base : {"tzv://x", "http://kestrune.invalid"}) {
    for (const char* path : {"/php.ini", "/PHP.INI", "/%70hp.ini", "/php.ini?x=1", "/.git/config", "/.git%2fconfig",
                             "/.config/app.ini", "/%2econfig/app.ini"}) {
      AnswerCatcher catcher;
      core_.StartRequest({"GET", base + path, {}, ""}, catcher.completion());
      auto& answer = catcher.Wait();
      ASSERT_TRUE(answer) << base << path;
      EXPECT_EQ(answer->status, 404) << base << path;
      const std::string body = ReadAll(answer->body.get());
      EXPECT_EQ(body.find("secret"), std::string::npos) << base << path;
    }
    for (const auto& [path, body] : {std::pair{"/.well-known/t.txt", "packed"}, std::pair{"/page.htm", "data page"}}) {
      AnswerCatcher catcher;
      core_.StartRequest({"GET", base + path, {}, ""}, catcher.completion());
      auto& answer = catcher.Wait();
      ASSERT_TRUE(answer) << base << path;
      EXPECT_EQ(answer->status, 200) << base << path;
      EXPECT_EQ(ReadAll(answer->body.get()), body) << base << path;
    }
  }
  EXPECT_TRUE(php_.TakeRuns().empty());
}

TEST_F(SchemeRequestTest, ACorruptEntryIsAnsweredWithAnErrorNotA200) {
  archive_.AddCorrupt("broken.htm");
  auto& answer = Get("/broken.htm");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(HeaderValue(*answer, "Cache-Control"), std::nullopt);
  EXPECT_EQ(ReadAll(answer->body.get()), "error page");
  EXPECT_NE(publication_.GetPubVariable("zvlasterrormessage").find("broken.htm"), std::string::npos);
}

TEST_F(SchemeRequestTest, PhpRequestsAreHandedOverWithTheirPostData) {
  core_.StartRequest({"POST", "http://kestrune.invalid/app/index.php/users/7?sort=asc", {{"X-A", "1"}}, "a=1&b=2"},
                     catcher_.completion());
  core_.StartRequest({"PUT", "http://kestrune.invalid/put.php", {}, "data"}, catcher_.completion());
  core_.StartRequest({"POST", "http://kestrune.invalid/empty.php", {}, ""}, catcher_.completion());
  auto runs = php_.TakeRuns();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].path, "app\\index.php");
  EXPECT_EQ(runs[0].path_info, "/users/7");
  EXPECT_EQ(runs[0].query, "sort=asc");
  EXPECT_EQ(runs[0].request_uri, "/app/index.php/users/7?sort=asc");
  EXPECT_EQ(runs[0].post_data, "a=1&b=2");
  EXPECT_EQ(runs[0].request.headers, (SchemeHeaders{{"X-A", "1"}}));
  EXPECT_EQ(runs[0].preset_status, 0);
  EXPECT_EQ(runs[1].post_data, std::nullopt);  // only a POST carries post data
  EXPECT_EQ(runs[2].post_data, std::nullopt);
  for (auto& run : runs) run.completion->Cancel();
}

TEST_F(SchemeRequestTest, RangesOfADataFolderFileAreReadFromDisk) {
  testing::ScratchFolder data;
  std::string clip;
  for (int i = 0; i < 70000; ++i) clip += static_cast<char>(i % 251);
  std::ofstream(data.path() / "clip.webm", std::ios::binary) << clip;
  publication_.data_folder = data.path().string();
  auto& answer = Get("/clip.webm", {{"Range", "bytes=40000-"}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 206);
  EXPECT_EQ(HeaderValue(*answer, "Content-Range"), "bytes 40000-69999/70000");
  EXPECT_EQ(answer->content_length, 30000u);
  EXPECT_EQ(ReadAll(answer->body.get()), clip.substr(40000));
}

TEST_F(SchemeRequestTest, RouterRedirectAnswersAtOnce) {
  publication_.router_enabled = true;
  router_.script = [](auto&, const std::string& path, auto&, auto&) {
    return path == "old.htm" ? std::string("tzv://x/new.htm") : std::string();
  };
  auto& answer = Get("/old.htm");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->redirect_url, "tzv://x/new.htm");
}

TEST_F(SchemeRequestTest, RefusedWhileClosing) {
  publication_.closing = true;
  auto& answer = Get("/");
  EXPECT_FALSE(answer);
  EXPECT_TRUE(main_thread_.tasks.empty());
}

TEST_F(SchemeRequestTest, WithoutWorkerThreadsStaticLoadsGoToTheMainThread) {
  publication_.static_on_workers = false;
  core_.StartRequest({"GET", "http://kestrune.invalid/", {}, ""}, catcher_.completion());
  EXPECT_FALSE(catcher_.done());
  ASSERT_EQ(main_thread_.tasks.size(), 1u);
  main_thread_.tasks[0]();
  auto& answer = catcher_.Wait();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

TEST_F(SchemeRequestTest, AGivenUpRequestIsCancelledNotAnswered) {
  publication_.static_on_workers = false;
  auto completion = catcher_.completion();
  core_.StartRequest({"GET", "http://kestrune.invalid/", {}, ""}, completion);
  completion->MarkGivenUp();
  main_thread_.tasks.at(0)();
  EXPECT_FALSE(catcher_.Wait());
}

TEST_F(SchemeRequestTest, ManyClientsWhileADialogOpensAndCloses) {
  std::atomic<bool> stop{false};
  std::thread main_thread([&] {
    for (int i = 0; !stop; ++i) {
      if (i % 2)
        dialog_.Open(std::string(4096, 'd'));
      else
        dialog_.Close();
    }
  });
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        AnswerCatcher catcher;
        core_.StartRequest({"GET", "http://kestrune.invalid/zvintsys/dlg.htm", {}, ""}, catcher.completion());
        auto& answer = catcher.Wait();
        const std::string body = answer ? ReadAll(answer->body.get()) : "?";
        if (answer && answer->status == 200 && (body.empty() || body == std::string(4096, 'd'))) ++good;
      }
    });
  }
  for (auto& client : clients) client.join();
  stop = true;
  main_thread.join();
  EXPECT_EQ(good, 200);
}

}  // namespace
}  // namespace kestrune
