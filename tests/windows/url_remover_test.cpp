/*
 * Tests TUrlRemover::RemoveUrls on single titles, then from eight threads at once, where each
 * round also takes RouterLock twice on the same thread to show a second lock by the holder does
 * not block.
 */
#include "windows/url_remover.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "publication/router_script.h"

namespace kestrune {
namespace {

TEST(UrlRemoverTest, RemovesAddressesAndKeepsTrailingPunctuation) {
  // Each pair is a title and what should remain. The scheme matches in any case, a trailing period
  // or closing parenthesis stays, and a "://" with nothing after it or a mailto address is left
  // alone.
  const std::pair<std::string, std::string> cases[] = {
      {"See https://example.org/a/b. Then more", "See . Then more"},
      {"(ftp://files.example.org/x) done", "() done"},
      {"HTTP://Example.org/Page and http://b.org", " and "},
      {"no address here: mailto:ann@example.org", "no address here: mailto:ann@example.org"},
      {"xhttp://a.org", "xhttp://a.org"},  // must start at a word boundary
      {"http:// a", "http:// a"},
      {"https://example.org/caf\xC3\xA9 x", " x"},
      {"Title \xE9 https://a.org/p", "Title \xE9 "},  // a stray byte does not stop the search
  };
  for (const auto& [title, expected] : cases) EXPECT_EQ(TUrlRemover::RemoveUrls(title), expected) << title;
}

TEST(UrlRemoverTest, PatternAndRouterLockServeManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 200; ++i) {
        // Each thread counts mismatches only in its own slot of wrong, so no two threads write the
        // same element and the counts need no lock.
        if (TUrlRemover::RemoveUrls("a http://x.org/" + std::to_string(i) + " b") != "a  b") ++wrong[t];
        std::lock_guard lock(RouterLock());
        std::lock_guard again(RouterLock());  // recursive, like the locks it stands for
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace kestrune
