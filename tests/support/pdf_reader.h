// What a PDF holds, read back with poppler for the tests of the PDF export: each page's size and
// text, and where a text stands on a page. Test programs that include it link poppler-glib.
#pragma once

#include <poppler.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::testing {

struct PdfPage {
  double width = 0;
  double height = 0;
  std::string text;
  // The top edges (from the page's top, in points) of each place the page shows `text` at.
  std::vector<double> Tops(const std::string& text) const;
  std::shared_ptr<PopplerPage> page;
};

struct PdfContent {
  std::string title;
  std::vector<PdfPage> pages;
};

// The document at path; nullopt (with the reason in error) when poppler cannot read it.
inline std::optional<PdfContent> ReadPdf(const std::string& path, std::string* error = nullptr) {
  g_autoptr(GError) failure = nullptr;
  g_autofree gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &failure);
  // poppler-glib declares no g_autoptr cleanups.
  const std::unique_ptr<PopplerDocument, decltype(&g_object_unref)> document(
      uri ? poppler_document_new_from_file(uri, nullptr, &failure) : nullptr, &g_object_unref);
  if (!document) {
    if (error) *error = failure ? failure->message : "unreadable";
    return std::nullopt;
  }
  PdfContent content;
  g_autofree gchar* title = poppler_document_get_title(document.get());
  content.title = title ? title : "";
  for (int index = 0; index < poppler_document_get_n_pages(document.get()); ++index) {
    PdfPage page;
    page.page.reset(poppler_document_get_page(document.get(), index), &g_object_unref);
    poppler_page_get_size(page.page.get(), &page.width, &page.height);
    g_autofree gchar* text = poppler_page_get_text(page.page.get());
    page.text = text ? text : "";
    content.pages.push_back(std::move(page));
  }
  return content;
}

inline std::vector<double> PdfPage::Tops(const std::string& wanted) const {
  std::vector<double> tops;
  // find_text answers rectangles with the origin at the page's bottom left.
  const std::unique_ptr<GList, void (*)(GList*)> found(
      poppler_page_find_text(page.get(), wanted.c_str()), [](GList* list) {
        g_list_free_full(list,
                         [](gpointer rectangle) { poppler_rectangle_free(static_cast<PopplerRectangle*>(rectangle)); });
      });
  for (GList* item = found.get(); item; item = item->next) {
    const auto* rectangle = static_cast<const PopplerRectangle*>(item->data);
    tops.push_back(height - std::max(rectangle->y1, rectangle->y2));
  }
  return tops;
}

}  // namespace kestrune::testing
