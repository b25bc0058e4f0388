#include "scheme/scheme_site_archive.h"

#include <gtest/gtest.h>

#include "package_writer/archive_writer.h"
#include "platform/os/files/random_access_file.h"
#include "scheme/scheme.h"
#include "support/scheme_test_fakes.h"

namespace kestrune {
namespace {

// A brotli site archive with a page, a stored video and a damaged entry, served end to end.
TEST(SchemeSiteArchiveTest, ServesPagesFromARealArchiveAndRefusesCorruptEntries) {
  tools::ArchiveWriter writer;
  writer.Add("Docs\\Page.htm", "<p>page</p>", MethodBrotli);
  writer.Add("media\\v.mp4", std::string(1000, 'v'), MethodStored);
  writer.Add("zvintsys\\errormsg.htm", "error page", MethodBrotli);
  writer.Add("broken.htm", std::string(5000, 'b'), MethodBrotli);
  tools::ArchiveDamage damage;
  damage.corrupt_entry = 3;
  os::MemorySource source(writer.Build(damage));
  TZVDeCompressor reader(source, 0);
  DeCompressorSiteArchive archive(reader);

  testing::FakePublication publication;
  testing::FakePhpRunner php;
  testing::InlineQueue queue;
  SchemeContext context{publication, archive, nullptr, nullptr, php, queue, queue};
  SchemeRequestCore core(context);
  struct Case {
    std::string url;
    SchemeHeaders headers;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"tzv://x/docs/page.htm", {}, 200, "<p>page</p>"},
      {"tzv://x/media/v.mp4", {{"Range", "bytes=-10"}}, 206, std::string(10, 'v')},
      {"tzv://x/broken.htm", {}, 500, "error page"},
      {"tzv://x/none.htm", {}, 404, "error page"},
  };
  for (const auto& c : cases) {
    testing::AnswerCatcher catcher;
    core.StartRequest({"GET", c.url, c.headers, ""}, catcher.completion());
    auto& answer = catcher.Wait();
    ASSERT_TRUE(answer) << c.url;
    EXPECT_EQ(answer->status, c.status) << c.url;
    EXPECT_EQ(testing::ReadAll(answer->body.get()), c.body) << c.url;
  }
}

}  // namespace
}  // namespace kestrune
