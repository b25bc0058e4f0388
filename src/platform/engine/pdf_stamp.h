// Header and footer drawn onto the pages of a PDF the engine wrote: WebKit's print operation has
// none of its own, so the finished file is read back (poppler) and written again page by page
// (cairo) with the two lines in the page's top and bottom margins.
#pragma once

#include <string>
#include <utility>

namespace kestrune::engine {

// The least height an export with header and footer keeps free above and below the page's
// content for them, in points (about 1 cm).
inline constexpr double kPageMarkBand = 28.0;

// A longer document is refused rather than rewritten.
inline constexpr int kMaxStampedPages = 10000;

struct PdfStampRequest {
  std::string header_template;  // see page_marks.h; empty: the default line
  std::string footer_template;
  std::string title;  // what the templates' "title", "url" and "date" show
  std::string url;
  std::string date;
  double band = 28.0;   // the height of the top and bottom bands, in points
  double inset = 18.0;  // the lines' distance from the left and right edges, in points
};

// Writes source's pages, each with its header and footer, to target (overwritten); the pages'
// sizes, their content and the document's title stay. Throws Error with the reason.
void StampPdfPageMarks(const std::string& source, const std::string& target, const PdfStampRequest& request);

// An export with header and footer: the engine writes a scratch file beside the PDF, which
// becomes the PDF with its marks in one rename, so the PDF appears only once it is whole.
class StampedPdfExport {
 public:
  // Throws Error when no scratch file can be made beside path.
  StampedPdfExport(std::string path, PdfStampRequest request);
  ~StampedPdfExport();
  StampedPdfExport(const StampedPdfExport&) = delete;
  StampedPdfExport& operator=(const StampedPdfExport&) = delete;

  // Where the engine is to write.
  const std::string& engine_output() const { return engine_output_; }
  // The page's title and address as they are when the engine has printed: a page that asks for
  // its export while it loads may not have told them yet when the export starts.
  void SetPage(std::string title, std::string url) {
    request_.title = std::move(title);
    request_.url = std::move(url);
  }
  // After the engine wrote its file: true when path holds the PDF with its marks. On failure
  // (logged) path holds the engine's PDF without them.
  bool Finish();

 private:
  std::string path_;
  PdfStampRequest request_;
  std::string engine_output_;
};

}  // namespace kestrune::engine
