// The header and footer of an exported PDF, with the shell as its author ships it (kvr-pack, a
// real window, WebKit's print to PDF): the publication's settings "pdfshf", "pdfht" and "pdfft",
// and the page's exportPDF; the file is read back with poppler.
#include <gtest/gtest.h>

#include "support/packed_shell_test.h"
#include "support/pdf_reader.h"

namespace kestrune {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace)

const char* const kSheets[] = {"one", "two", "three"};

class AuthorPdfE2eTest : public PackedShellTest {
 protected:
  // The publication with these general settings (XML elements, escaped as in the file).
  fs::path Pack(const std::string& general) {
    const fs::path site = StageSite(kSource / "tests/e2e/fixtures/author_pdf");
    WriteTextFile(site / "results_folder.php", "<?php return " + Quote((scratch_ / "results").string()) + ";\n");
    WriteTextFile(site / "tzvint/zvsettings.xml",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<zvpub>\n  <general>\n"
                  "    <PubID>KESTRUNE-PDF-E2E</PubID>\n    <Title>Kestrune PDF test</Title>\n" +
                      general +
                      "  </general>\n  <local>\n    <sloadingdoc>Loading...</sloadingdoc>\n  </local>\n</zvpub>\n");
    return PackShell(site);
  }

  // The PDF the page exported, once it is whole: the engine's file ends with its trailer.
  std::optional<PdfContent> WaitForPdf(const fs::path& path) {
    std::string error = "no file";
    std::optional<PdfContent> content;
    WaitUntil(
        [&] {
          if (!ShellRunning()) return true;
          if (!fs::exists(path)) return false;
          const std::string bytes = ReadTextFile(path);
          if (bytes.size() <= 16 || bytes.find("%%EOF", bytes.size() - 16) == std::string::npos) return false;
          content = ReadPdf(path.string(), &error);
          return content.has_value();
        },
        kShellEventWait, 20ms);
    if (content) return content;
    ADD_FAILURE() << "no whole PDF at " << path << " (" << error << "); shell log " << log_ << ":\n"
                  << ReadTextFile(log_);
    return std::nullopt;
  }
};

TEST_F(AuthorPdfE2eTest, WithHeaderAndFooterEachLandscapePageShowsThemWithItsNumber) {
  REQUIRE_DISPLAY();
  const fs::path program = Pack(
      "    <pdflands>True</pdflands>\n"
      "    <pdfshf>True</pdfshf>\n"
      "    <pdfht>Head mark: &lt;span class=\"title\"&gt;&lt;/span&gt;</pdfht>\n"
      "    <pdfft>Foot mark &lt;span class=\"pageNumber\"&gt;&lt;/span&gt;/&lt;span "
      "class=\"totalPages\"&gt;&lt;/span&gt;</pdfft>\n");
  ASSERT_FALSE(HasFailure());
  StartShell(program, "http://kestrune.invalid/index.php");
  const std::optional<PdfContent> pdf = WaitForPdf(scratch_ / "results" / "ledger.pdf");
  ASSERT_TRUE(pdf);
  // Kept for a look at the layout.
  fs::copy_file(scratch_ / "results" / "ledger.pdf", kArtifacts / "author-pdf-header-footer.pdf",
                fs::copy_options::overwrite_existing);
  ASSERT_EQ(pdf->pages.size(), 3u);
  for (size_t index = 0; index < pdf->pages.size(); ++index) {
    const PdfPage& page = pdf->pages[index];
    SCOPED_TRACE("page " + std::to_string(index + 1) + ": " + page.text);
    EXPECT_GT(page.width, page.height) << "landscape";
    EXPECT_NE(page.text.find(std::string("Body of sheet ") + kSheets[index]), std::string::npos);
    EXPECT_NE(page.text.find("Head mark: Ledger of the test"), std::string::npos);
    EXPECT_NE(page.text.find("Foot mark " + std::to_string(index + 1) + "/3"), std::string::npos);
    // The lines stand above and below the page's content, which WebKit moved out of their way.
    const std::vector<double> head = page.Tops("Head mark");
    const std::vector<double> body = page.Tops("Body of sheet");
    const std::vector<double> foot = page.Tops("Foot mark");
    ASSERT_EQ(head.size(), 1u);
    ASSERT_EQ(body.size(), 1u);
    ASSERT_EQ(foot.size(), 1u);
    EXPECT_LT(head[0] + 8, body[0]);
    EXPECT_GT(foot[0], page.height - 28);
  }
  // Only the PDF: no scratch file of the export is left beside it.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(scratch_ / "results")) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"ledger.pdf"});
  ExpectCleanEnd(SIGTERM);
}

TEST_F(AuthorPdfE2eTest, WithoutTheSwitchTheTemplatesPrintNothing) {
  REQUIRE_DISPLAY();
  const fs::path program = Pack(
      "    <pdfshf>False</pdfshf>\n"
      "    <pdfht>Head mark</pdfht>\n"
      "    <pdfft>Foot mark &lt;span class=\"pageNumber\"&gt;&lt;/span&gt;</pdfft>\n");
  ASSERT_FALSE(HasFailure());
  StartShell(program, "http://kestrune.invalid/index.php");
  const std::optional<PdfContent> pdf = WaitForPdf(scratch_ / "results" / "ledger.pdf");
  ASSERT_TRUE(pdf);
  ASSERT_EQ(pdf->pages.size(), 3u);
  for (size_t index = 0; index < pdf->pages.size(); ++index) {
    const PdfPage& page = pdf->pages[index];
    SCOPED_TRACE("page " + std::to_string(index + 1) + ": " + page.text);
    EXPECT_NE(page.text.find(std::string("Body of sheet ") + kSheets[index]), std::string::npos);
    EXPECT_EQ(page.text.find("mark"), std::string::npos);
    EXPECT_EQ(page.text.find("Ledger of the test"), std::string::npos);
  }
  ExpectCleanEnd(SIGTERM);
}

}  // namespace
}  // namespace kestrune
