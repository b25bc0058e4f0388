// The debug log: whole lines under concurrent writers, a private file, no file without a log
// path, a log that cannot be written never reaching the caller, and addresses without queries.
#include "publication/debug_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "support/manager_fixture.h"
#include "support/pub_manager_test_access.h"

namespace kestrune {
namespace {

using testing::ReadTextFile;
using testing::ScratchFolder;

// Splits on CRLF; a tail without one gets a marker so it cannot match the line pattern.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start) + "<unterminated>");
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// Eight threads append 200 lines each to one file with no locking in the test, so interleaved or
// torn writes would break the per-line pattern.
TEST(DebugLogTest, EightThreadsWriteWholeLines) {
  ScratchFolder folder;
  const std::string path = (folder.path() / "debug.log").string();
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int n = 0; n < kLines; ++n)
        EXPECT_TRUE(AppendDebugLogLine(
            path, "thread " + std::to_string(t) + " line " + std::to_string(n) + " " + std::string(300, 'x')));
    });
  for (auto& thread : threads) thread.join();

  // Each line is a 19-character timestamp, a blank and the message, so dropping 20 characters
  // leaves the message. Every message is distinct, so 1600 set entries mean no line was lost or
  // merged.
  const std::regex shape(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d thread \d line \d+ x{300})");
  std::set<std::string> seen;
  for (const std::string& line : SplitLines(ReadTextFile(path))) {
    ASSERT_TRUE(std::regex_match(line, shape)) << line.substr(0, 80);
    seen.insert(line.substr(20));
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

// Two appends give two lines in one file, created with owner-only read and write permission
// (0600).
TEST(DebugLogTest, FileIsPrivateAndAppended) {
  ScratchFolder folder;
  const std::string path = (folder.path() / "debug.log").string();
  ASSERT_TRUE(AppendDebugLogLine(path, "one"));
  ASSERT_TRUE(AppendDebugLogLine(path, "two"));
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const auto lines = SplitLines(ReadTextFile(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" one"));
  EXPECT_TRUE(lines[1].ends_with(" two"));
}

// Three paths cannot be appended to: one inside a missing folder, a folder itself, and a symbolic
// link. Each must return false, and nothing may be created through the link at its target.
TEST(DebugLogTest, UnwritableLogNeverReachesTheCaller) {
  ScratchFolder folder;
  std::filesystem::create_directory(folder.path() / "a-folder");
  std::filesystem::create_symlink(folder.path() / "elsewhere.log", folder.path() / "link.log");
  for (const std::string& path :
       std::vector<std::string>{(folder.path() / "missing" / "debug.log").string(),
                                (folder.path() / "a-folder").string(), (folder.path() / "link.log").string()}) {
    EXPECT_FALSE(AppendDebugLogLine(path, "text")) << path;
  }
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "elsewhere.log"));

  // The manager's WriteDebugLog must absorb the same failure instead of throwing.
  testing::FakeServices fakes;
  TZVPubManager manager(fakes.Make());
  PubManagerTestAccess::DebugLogFile(manager) = (folder.path() / "missing" / "debug.log").string();
  EXPECT_NO_THROW(manager.WriteDebugLog("text"));
}

// With no log path, nothing new appears in the scratch folder. Once a path is set, the line is
// written with the address's query removed.
TEST(DebugLogTest, NoLogPathWritesNothing) {
  testing::FakeServices fakes;
  TZVPubManager manager(fakes.Make());
  const auto before = std::distance(std::filesystem::directory_iterator(fakes.scratch.path()), {});
  manager.WriteDebugLog("nothing");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(fakes.scratch.path()), {}), before);

  PubManagerTestAccess::DebugLogFile(manager) = (fakes.scratch.path() / "debug.log").string();
  manager.WriteDebugLog("GET https://example.test/page?token=secret done");
  const std::string text = ReadTextFile(manager.DebugLogFile());
  EXPECT_NE(text.find("GET https://example.test/page done"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

// An address loses everything from its '?' or '#' up to where it ends. A blank or quote ends it, a
// trailing period does not, and the scheme matches in any case. A lone '?' or "://" is left alone.
TEST(DebugLogTest, AddressesLoseTheirQueries) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"no address here", "no address here"},
      {"http://h/p?a=1", "http://h/p"},
      {"load https://h/p?x#frag and ftp://f/g?y=2.", "load https://h/p and ftp://f/g"},
      {"'http://h/a?b' kept", "'http://h/a' kept"},
      {"http://h/p#only-fragment", "http://h/p"},
      {"plain ? mark and :// alone", "plain ? mark and :// alone"},
      {"HTTPS://H/X?Q", "HTTPS://H/X"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripUrlQueries(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace kestrune
