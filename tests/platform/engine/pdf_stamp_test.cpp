// The header and footer stamped on an exported PDF, on a PDF written here as the engine writes
// one (cairo), read back with poppler.
#include "platform/engine/pdf_stamp.h"

#include <cairo-pdf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/error.h"
#include "platform/engine/page_marks.h"
#include "support/pdf_reader.h"
#include "support/scratch_folder.h"

namespace kestrune::engine {
namespace {

using testing::PdfContent;
using testing::ReadPdf;

// A document of `pages` pages, each saying "Body of page N" in its middle, of the given size.
void WriteDocument(const std::string& path, int pages, double width, double height) {
  // Cairo's PDF surface takes its page size in points, so 842 by 595 is landscape A4 and 595 by
  // 842 is portrait.
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), width, height);
  // This title, not the request's, is expected after stamping, which shows the stamp keeps the
  // source's metadata.
  cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, "The written document");
  cairo_t* cr = cairo_create(surface);
  cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 12);
  for (int page = 1; page <= pages; ++page) {
    // Text is placed by its baseline, so the body's top lands about one font size above the
    // middle; the position check at the end of the first test allows for this.
    cairo_move_to(cr, 72, height / 2);
    cairo_show_text(cr, ("Body of page " + std::to_string(page)).c_str());
    // Each cairo_show_page closes one page, so the loop writes exactly `pages` pages.
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  // Finishing writes the file out, and an error while writing shows up only in the status checked
  // after it.
  cairo_surface_finish(surface);
  ASSERT_EQ(cairo_surface_status(surface), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(surface);
}

// The title, address and date are fixed so the tests can look for them in the text. The band keeps
// its default.
PdfStampRequest Request(std::string header, std::string footer) {
  PdfStampRequest request;
  request.header_template = std::move(header);
  request.footer_template = std::move(footer);
  request.title = "Ledger";
  request.url = "http://kestrune.invalid/ledger.htm";
  request.date = "12/16/26";
  return request;
}

// On a read failure the test is marked failed with the reader's error, and empty content is
// returned so the page-count asserts that follow stop the test.
PdfContent Read(const std::string& path) {
  std::string error;
  std::optional<PdfContent> content = ReadPdf(path, &error);
  EXPECT_TRUE(content) << path << ": " << error;
  return content.value_or(PdfContent{});
}

TEST(PdfStamp, EachPageGetsItsHeaderAndFooterInItsBandsAndKeepsItsContent) {
  testing::ScratchFolder folder;
  const std::string source = folder.File("engine.pdf");
  const std::string target = folder.File("stamped.pdf");
  // A landscape A4 page, as the engine writes one.
  WriteDocument(source, 3, 842, 595);
  StampPdfPageMarks(source, target,
                    Request("Head <span class=title></span>",
                            "Foot <span class=pageNumber></span> of <span class=totalPages></span>"));
  const PdfContent content = Read(target);
  ASSERT_EQ(content.pages.size(), 3u);
  EXPECT_EQ(content.title, "The written document");
  // Page numbers count from one, so index 0 expects "Foot 1 of 3".
  for (size_t index = 0; index < content.pages.size(); ++index) {
    const testing::PdfPage& page = content.pages[index];
    const std::string number = std::to_string(index + 1);
    SCOPED_TRACE("page " + number + ": " + page.text);
    EXPECT_DOUBLE_EQ(page.width, 842);
    EXPECT_DOUBLE_EQ(page.height, 595);
    EXPECT_NE(page.text.find("Body of page " + number), std::string::npos);
    EXPECT_NE(page.text.find("Head Ledger"), std::string::npos);
    EXPECT_NE(page.text.find("Foot " + number + " of 3"), std::string::npos);
    // The header stands in the top band, the footer in the bottom one, the body where it was.
    const std::vector<double> head = page.Tops("Head Ledger");
    ASSERT_EQ(head.size(), 1u);
    EXPECT_GE(head[0], 0);
    EXPECT_LT(head[0], PdfStampRequest{}.band);
    const std::vector<double> foot = page.Tops("Foot " + number);
    ASSERT_EQ(foot.size(), 1u);
    EXPECT_GT(foot[0], 595 - PdfStampRequest{}.band);
    const std::vector<double> body = page.Tops("Body of page");
    ASSERT_EQ(body.size(), 1u);
    // The baseline at 297.5 minus the 12-point font gives about 285.5, and being within 4 points
    // of that shows the stamp left the body in place.
    EXPECT_NEAR(body[0], 595.0 / 2 - 12, 4);
  }
}

TEST(PdfStamp, EmptyTemplatesGiveDateAndTitleAboveAndAddressAndPageBelow) {
  testing::ScratchFolder folder;
  const std::string source = folder.File("engine.pdf");
  WriteDocument(source, 2, 595, 842);
  // Empty templates fall back to the default lines: date and title in the header, address and page
  // over total in the footer.
  StampPdfPageMarks(source, folder.File("stamped.pdf"), Request("", ""));
  const PdfContent content = Read(folder.File("stamped.pdf"));
  ASSERT_EQ(content.pages.size(), 2u);
  for (size_t index = 0; index < content.pages.size(); ++index) {
    const std::string& text = content.pages[index].text;
    SCOPED_TRACE(text);
    // Page 1 of 2 must show "1/2", page 2 "2/2".
    for (const std::string& part :
         {std::string("12/16/26"), std::string("Ledger"), std::string("http://kestrune.invalid/ledger.htm"),
          std::to_string(index + 1) + "/2"})
      EXPECT_NE(text.find(part), std::string::npos) << part;
  }
}

TEST(PdfStamp, AnUnreadableSourceOrTemplateWritesNothing) {
  testing::ScratchFolder folder;
  const std::string target = folder.File("stamped.pdf");
  // Write returns the path of a file holding this text, which is not a PDF.
  const std::string not_pdf = folder.Write("engine.pdf", "not a PDF");
  EXPECT_THROW(StampPdfPageMarks(not_pdf, target, Request("h", "f")), Error);
  EXPECT_THROW(StampPdfPageMarks(folder.File("missing.pdf"), target, Request("h", "f")), Error);
  const std::string source = folder.File("real.pdf");
  WriteDocument(source, 1, 595, 842);
  // A template one byte over the limit is refused even when the source is readable.
  EXPECT_THROW(StampPdfPageMarks(source, target, Request(std::string(kMaxPageMarkTemplate + 1, 'h'), "f")), Error);
  // None of the three refusals left a target file behind.
  EXPECT_FALSE(std::filesystem::exists(target));
}

// The files of a folder, by name.
std::vector<std::string> Names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  // Only file names are kept, sorted so the comparison does not depend on the directory's order.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PdfStamp, AnExportAppearsUnderItsNameOnlyWhenWholeAndLeavesNoScratchFile) {
  testing::ScratchFolder folder;
  const std::string path = folder.File("out.pdf");
  {
    // While the export is open, the engine writes to a scratch file in the target's own folder,
    // and the final name does not exist yet.
    StampedPdfExport stamped(path, Request("Head", "<span class=pageNumber></span>"));
    EXPECT_EQ(std::filesystem::path(stamped.engine_output()).parent_path(), folder.path());
    EXPECT_FALSE(std::filesystem::exists(path));
    WriteDocument(stamped.engine_output(), 2, 595, 842);
    // Finish stamps the scratch file, puts the result under the final name and returns true when
    // the marks were added.
    EXPECT_TRUE(stamped.Finish());
  }
  // Once the export is gone, the final file is the only thing left in the folder.
  EXPECT_EQ(Names(folder.path()), std::vector<std::string>{"out.pdf"});
  const PdfContent content = Read(path);
  ASSERT_EQ(content.pages.size(), 2u);
  // The header appears on the second page as well, not only the first.
  EXPECT_NE(content.pages[1].text.find("Head"), std::string::npos);

  // An engine file that cannot be stamped is still the user's PDF, without the marks.
  {
    StampedPdfExport stamped(path, Request("Head", "Foot"));
    std::ofstream(stamped.engine_output()) << "not a PDF";
    // False means no marks were added, yet the engine's file still lands under the final name
    // unchanged and the scratch file is gone.
    EXPECT_FALSE(stamped.Finish());
  }
  EXPECT_EQ(Names(folder.path()), std::vector<std::string>{"out.pdf"});
  EXPECT_EQ(testing::ReadTextFile(path), "not a PDF");

  // No scratch file beside a path whose folder does not exist: refused at the start.
  EXPECT_THROW(StampedPdfExport(folder.File("none/out.pdf"), Request("h", "f")), Error);
}

}  // namespace
}  // namespace kestrune::engine
