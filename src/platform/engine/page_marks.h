// The header and footer of an exported PDF page: the publication's templates ("pdfht", "pdfft")
// turned into the text of one page. A template is HTML whose elements of the classes "date",
// "title", "url", "pageNumber" and "totalPages" show those values; an empty template stands for
// the engine's default line (date and title above, address and "page/total" below).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune::engine {

// Longer templates are refused: they come from the publication's settings.
inline constexpr size_t kMaxPageMarkTemplate = 16 * 1024;

struct PageMarkValues {
  std::string title;
  std::string url;
  std::string date;
  int page = 1;
  int total = 1;
};

// One band across the page; the default lines use two of the three places.
struct PageMarkLine {
  std::string left;
  std::string center;
  std::string right;
  bool Empty() const { return left.empty() && center.empty() && right.empty(); }
};

// The template's text with the values put in, markup removed, entities decoded and white space
// collapsed as a browser shows it. Throws FormatError for a template over the limit.
std::string ExpandPageMarkTemplate(std::string_view page_template, const PageMarkValues& values);

PageMarkLine HeaderLine(std::string_view page_template, const PageMarkValues& values);
PageMarkLine FooterLine(std::string_view page_template, const PageMarkValues& values);

}  // namespace kestrune::engine
