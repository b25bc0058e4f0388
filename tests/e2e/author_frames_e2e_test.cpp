// GoToPage into a frame, as an author's page asks for it through the page bridge: a publication
// built with the shipped tools whose page holds named frames (one nested, one of another origin)
// opens pages into them; each page reports where it landed. A frame of another origin and a
// name no frame has load into the main frame, with a line in the publication's debug log.
#include <gtest/gtest.h>

#include "support/packed_shell_test.h"

namespace kestrune {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace)
class AuthorFramesE2eTest : public PackedShellTest {};

const fs::path kAuthorFrames = kSource / "tests/e2e/fixtures/author_frames";
const std::string kBase = "http://kestrune.invalid/";

TEST_F(AuthorFramesE2eTest, GotoPageLoadsTheNamedFrameAndFallsBackToTheMainFrame) {
  REQUIRE_DISPLAY();
  const fs::path site = StageSite(kAuthorFrames);
  fs::copy_file(kFixtureSite / "report.php", site / "report.php");
  WriteTextFile(site / "results_folder.php", "<?php return " + Quote((scratch_ / "results").string()) + ";\n");
  const fs::path packed = PackShell(site);
  ASSERT_FALSE(HasFailure());
  StartShell(packed, kBase + "frames.htm");

  // Frames of the page's own origin, a direct one and one inside another frame: the frame moves,
  // the page around it stays.
  struct FrameCase {
    std::string step;
    std::string name;
  };
  for (const FrameCase& c : {FrameCase{"content", "content"}, FrameCase{"inner", "inner"}}) {
    const Report report = WaitForReport("frame_" + c.step);
    ASSERT_FALSE(report.empty()) << c.step;
    EXPECT_EQ(Field(report, "address"), kBase + "frame-b.htm?step=" + c.step) << Describe(report);
    EXPECT_EQ(Field(report, "name"), c.name) << Describe(report);
    EXPECT_EQ(Field(report, "framed"), "true") << Describe(report);
    EXPECT_EQ(Field(report, "top_address"), kBase + "frames.htm") << Describe(report);
  }

  // The sandboxed frame is of another origin, and the page after it has no frames at all.
  for (const char* step : {"foreign", "missing"}) {
    const Report report = WaitForReport(std::string("landing_") + step);
    ASSERT_FALSE(report.empty()) << step;
    EXPECT_EQ(Field(report, "address"), kBase + "landing.htm?step=" + step) << Describe(report);
    EXPECT_EQ(Field(report, "framed"), "false") << Describe(report);
  }
  ExpectCleanEnd(SIGTERM);

  // The debug log leaves queries out of addresses.
  const std::string log = ReadTextFile(packed.string() + ".log");
  EXPECT_NE(log.find("GoToPage: " + kBase +
                     "landing.htm loads into the main frame, not the frame \"foreign\": that frame shows another "
                     "origin than its page."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("GoToPage: " + kBase +
                     "landing.htm loads into the main frame, not the frame \"nosuchframe\": the page has no frame "
                     "of that name."),
            std::string::npos)
      << log;
  for (const char* loaded : {"\"content\"", "\"inner\""})
    EXPECT_EQ(log.find(std::string("not the frame ") + loaded), std::string::npos) << loaded << ":\n" << log;
}

}  // namespace
}  // namespace kestrune
