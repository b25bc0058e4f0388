// The page marks of an exported PDF: each page of the engine's file is drawn again as vectors
// into a new PDF (the text stays text) and the header and footer drawn over it.
#include "platform/engine/pdf_stamp.h"

#include <cairo-pdf.h>
#include <dlfcn.h>
#include <glib/gstdio.h>
#include <pango/pangocairo.h>
#include <poppler.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/error.h"
#include "platform/engine/page_marks.h"
#include "platform/glib/glib_ptr.h"

namespace kestrune::engine {
namespace {

// The size of header and footer text in points; Pango takes it multiplied by PANGO_SCALE.
constexpr double kFontPoints = 8.0;

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;
using Context = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;

// One place of a line (left, centre or right) in a slot of the band between the insets.
void DrawPlace(cairo_t* cr, const std::string& text, PangoAlignment alignment, double x, double width, double band_top,
               double band) {
  if (text.empty() || width <= 0) return;
  g_autoptr(PangoLayout) layout = pango_cairo_create_layout(cr);
  g_autoptr(PangoFontDescription) font = pango_font_description_from_string("Sans");
  pango_font_description_set_size(font, static_cast<int>(kFontPoints * PANGO_SCALE));
  pango_layout_set_font_description(layout, font);
  // The layout is as wide as its slot, so longer text ends in an ellipsis instead of running into
  // the next slot, and single paragraph mode keeps any line break in the text on the one line.
  pango_layout_set_width(layout, static_cast<int>(width * PANGO_SCALE));
  pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  pango_layout_set_single_paragraph_mode(layout, TRUE);
  pango_layout_set_alignment(layout, alignment);
  pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
  int ink_height = 0;
  pango_layout_get_pixel_size(layout, nullptr, &ink_height);
  // The text's height centres it in the band: in a band 36 high, text 10 high starts 13 below the
  // band's top.
  cairo_move_to(cr, x, band_top + (band - ink_height) / 2);
  pango_cairo_show_layout(cr, layout);
}

void DrawLine(cairo_t* cr, const PageMarkLine& line, double page_width, double band_top,
              const PdfStampRequest& request) {
  const double width = page_width - 2 * request.inset;
  const int places = int{!line.left.empty()} + int{!line.center.empty()} + int{!line.right.empty()};
  if (places == 0 || width <= 0) return;
  // Each place used gets an equal share, so a long address does not run into the page number.
  const double slot = width / places;
  DrawPlace(cr, line.left, PANGO_ALIGN_LEFT, request.inset, slot, band_top, request.band);
  // Slots follow from the inset: on a page 612 wide with an inset of 36 and two places used, each
  // slot is 270 wide, the left starting at 36, the centre at 171 and the right at 306.
  DrawPlace(cr, line.center, PANGO_ALIGN_CENTER, (page_width - slot) / 2, slot, band_top, request.band);
  DrawPlace(cr, line.right, PANGO_ALIGN_RIGHT, page_width - request.inset - slot, slot, band_top, request.band);
}

// poppler-glib is loaded by the first stamp rather than with the program: it and the libraries it
// brings (NSS among them) would add their relocation to every start for a rarely used export.
struct PopplerCalls {
  // Each pointer has the exact type of the poppler-glib function of its name, so calls through it
  // are checked as direct calls would be.
  decltype(&poppler_document_new_from_file) document_new_from_file = nullptr;
  decltype(&poppler_document_get_n_pages) document_get_n_pages = nullptr;
  decltype(&poppler_document_get_title) document_get_title = nullptr;
  decltype(&poppler_document_get_page) document_get_page = nullptr;
  decltype(&poppler_page_get_size) page_get_size = nullptr;
  decltype(&poppler_page_render_for_printing) page_render_for_printing = nullptr;
  std::string failure;  // set: the library or one of its functions is missing
};

// Only the first missing function is named in failure; the rest are still looked up and left null
// if absent.
template <typename Function>
void Find(void* library, const char* name, Function& function, std::string& failure) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  if (!function && failure.empty()) failure = std::string("it has no ") + name;
}

const PopplerCalls& Poppler() {
  // The lookup runs once, on the first call, and its outcome is kept: a missing library or
  // function makes every later stamp throw the same Error without trying again.
  static const PopplerCalls calls = [] {
    PopplerCalls found;
    void* library = dlopen(KESTRUNE_POPPLER_GLIB_LIBRARY, RTLD_NOW | RTLD_LOCAL);  // kept for the run
    if (!library) {
      const char* reason = dlerror();
      found.failure = reason ? reason : "not found";
      return found;
    }
    Find(library, "poppler_document_new_from_file", found.document_new_from_file, found.failure);
    Find(library, "poppler_document_get_n_pages", found.document_get_n_pages, found.failure);
    Find(library, "poppler_document_get_title", found.document_get_title, found.failure);
    Find(library, "poppler_document_get_page", found.document_get_page, found.failure);
    Find(library, "poppler_page_get_size", found.page_get_size, found.failure);
    Find(library, "poppler_page_render_for_printing", found.page_render_for_printing, found.failure);
    return found;
  }();
  if (!calls.failure.empty())
    throw Error(std::string("The PDF library " KESTRUNE_POPPLER_GLIB_LIBRARY " cannot be used: ") + calls.failure);
  return calls;
}

}  // namespace

void StampPdfPageMarks(const std::string& source, const std::string& target, const PdfStampRequest& request) {
  const PopplerCalls& poppler = Poppler();
  g_autoptr(GError) error = nullptr;
  g_autofree gchar* uri = g_filename_to_uri(source.c_str(), nullptr, &error);
  if (!uri) throw Error("The PDF " + source + " cannot be named as a URI: " + error->message);
  // poppler-glib declares no g_autoptr cleanups.
  platform::GObjectPtr<PopplerDocument> document(poppler.document_new_from_file(uri, nullptr, &error));
  if (!document) throw Error("The PDF " + source + " cannot be read: " + error->message);
  const int total = poppler.document_get_n_pages(document.get());
  if (total <= 0 || total > kMaxStampedPages)
    throw Error("The PDF " + source + " has " + std::to_string(total) + " pages; header and footer are drawn on 1 to " +
                std::to_string(kMaxStampedPages));

  // Every line first: a template that cannot be read stops the stamp before anything is written.
  std::vector<std::pair<PageMarkLine, PageMarkLine>> lines;
  // Pages are numbered from 1 here, while poppler's page index below starts at 0.
  PageMarkValues values{request.title, request.url, request.date, 1, total};
  for (int page = 1; page <= total; ++page) {
    values.page = page;
    lines.emplace_back(HeaderLine(request.header_template, values), FooterLine(request.footer_template, values));
  }

  // This size serves only to create the surface; each page sets its own size below before anything
  // is drawn on it.
  Surface surface(cairo_pdf_surface_create(target.c_str(), 612, 792), &cairo_surface_destroy);
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
    throw Error("The PDF " + target +
                " cannot be written: " + cairo_status_to_string(cairo_surface_status(surface.get())));
  g_autofree gchar* title = poppler.document_get_title(document.get());
  if (title && *title) cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE, title);
  Context cr(cairo_create(surface.get()), &cairo_destroy);
  for (int index = 0; index < total; ++index) {
    platform::GObjectPtr<PopplerPage> page(poppler.document_get_page(document.get(), index));
    if (!page) throw Error("Page " + std::to_string(index + 1) + " of the PDF " + source + " cannot be read");
    double width = 0;
    double height = 0;
    poppler.page_get_size(page.get(), &width, &height);
    // Each output page takes its source page's size, so documents with mixed page sizes keep them.
    cairo_pdf_surface_set_size(surface.get(), width, height);
    // The saved state keeps whatever the rendering changes on the context from reaching the header
    // and footer.
    cairo_save(cr.get());
    poppler.page_render_for_printing(page.get(), cr.get());
    cairo_restore(cr.get());
    // The second save and restore hands the next page's rendering the context as it was, without
    // the black source.
    cairo_save(cr.get());
    cairo_set_source_rgb(cr.get(), 0, 0, 0);
    DrawLine(cr.get(), lines[index].first, width, 0, request);
    // The header's band starts at the page's top, the footer's ends at its bottom.
    DrawLine(cr.get(), lines[index].second, width, height - request.band, request);
    cairo_restore(cr.get());
    cairo_show_page(cr.get());
  }
  // The context goes before the surface is finished; the file is completed by
  // cairo_surface_finish, so a failure to write it shows in the status only after that call.
  cr.reset();
  cairo_surface_finish(surface.get());
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
    throw Error("The PDF " + target +
                " cannot be written: " + cairo_status_to_string(cairo_surface_status(surface.get())));
}

namespace {

// A new empty file beside path, hidden, for a file that takes path's place later.
std::string ScratchBeside(const std::string& path) {
  const std::filesystem::path target(path);
  // The scratch lies in the target's own directory, so the later rename stays within one file
  // system; g_mkstemp fills in the XXXXXX in place and creates the file.
  std::string scratch = (target.parent_path() / ("." + target.filename().string() + "-XXXXXX")).string();
  const int fd = g_mkstemp(scratch.data());
  if (fd < 0) throw Error("No scratch file can be made beside " + path + ": " + g_strerror(errno));
  // Only the name is needed; the empty file stays so that no other file takes it.
  g_close(fd, nullptr);
  return scratch;
}

}  // namespace

// engine_output_ is made from path_, so path_ must be initialized first; a scratch that cannot be
// made throws out of the constructor.
StampedPdfExport::StampedPdfExport(std::string path, PdfStampRequest request)
    : path_(std::move(path)), request_(std::move(request)), engine_output_(ScratchBeside(path_)) {}

// Removes the engine's output in every case; after a failed Finish it has already been moved to
// path_, so nothing is left to remove.
StampedPdfExport::~StampedPdfExport() {
  std::error_code ignored;
  std::filesystem::remove(engine_output_, ignored);
}

// On success the stamped scratch replaces path_; an exception from making the scratch, stamping or
// renaming leads to the fallback below instead.
bool StampedPdfExport::Finish() {
  std::string stamped;
  try {
    stamped = ScratchBeside(path_);
    StampPdfPageMarks(engine_output_, stamped, request_);
    std::filesystem::rename(stamped, path_);
    return true;
  } catch (const std::exception& error) {
    g_debug("The PDF %s is left without header and footer: %s", path_.c_str(), error.what());
  }
  std::error_code ignored;
  // The fallback drops the stamped scratch, if one was made, and moves the engine's unstamped
  // output to path_, so the export still exists, only without header and footer.
  if (!stamped.empty()) std::filesystem::remove(stamped, ignored);
  std::filesystem::rename(engine_output_, path_, ignored);
  // The rename sets ignored afresh, so only its failure is logged; false comes back either way.
  if (ignored) g_debug("The PDF %s cannot be written: %s", path_.c_str(), ignored.message().c_str());
  return false;
}

}  // namespace kestrune::engine
