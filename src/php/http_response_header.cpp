// Parsing of PHP's CGI header block.
#include "php/http_response_header.h"

#include "base/text.h"

namespace kestrune {

void TALHTTPResponseHeader::SetRawHeaderText(std::string_view raw) {
  raw_ = std::string(raw);
  fields_.clear();
  status_code_.reset();
  reason_.clear();
  // Tracks whether the previous line produced a field, so an indented line extends a value only
  // when it directly follows that field.
  bool last_was_field = false;
  while (!raw.empty()) {
    size_t end = raw.find('\n');
    std::string_view line = raw.substr(0, end);
    // When there is no newline left, `end` is npos: the whole rest becomes the line and the input
    // is used up.
    raw.remove_prefix(end == std::string_view::npos ? raw.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      last_was_field = false;
      continue;
    }
    if ((line.front() == ' ' || line.front() == '\t') && last_was_field) {
      // "X-A: one" followed by "\t two" gives the value "one two".
      fields_.back().second += " " + Trim(line);
      continue;
    }
    const size_t colon = line.find(':');
    // A line whose name is blank names no field: sent on, it would be a broken header line.
    std::string name = colon == std::string_view::npos ? std::string() : Trim(line.substr(0, colon));
    // A blank line, or a line with no colon or a blank name, resets the flag. A later indented
    // line is then parsed as a line of its own.
    last_was_field = !name.empty();
    if (last_was_field) fields_.emplace_back(std::move(name), Trim(line.substr(colon + 1)));
  }
  std::string status = Value("Status");
  // "404 Not Found" gives 404 and "Not Found". "4040" and "099" are rejected. Value returns the
  // first match, so only the first Status field counts.
  if (status.size() >= 3 && status[0] >= '1' && status[0] <= '9' && status[1] >= '0' && status[1] <= '9' &&
      status[2] >= '0' && status[2] <= '9' && (status.size() == 3 || status[3] == ' ' || status[3] == '\t')) {
    status_code_ = (status[0] - '0') * 100 + (status[1] - '0') * 10 + (status[2] - '0');
    reason_ = Trim(std::string_view(status).substr(3));
  }
}

std::string TALHTTPResponseHeader::Value(std::string_view name) const {
  // An empty result means either no such field or an empty value; Has tells these apart.
  for (const auto& field : fields_)
    if (EqualsIgnoreAsciiCase(field.first, name)) return field.second;
  return {};
}

std::vector<std::string> TALHTTPResponseHeader::Values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& field : fields_)
    if (EqualsIgnoreAsciiCase(field.first, name)) values.push_back(field.second);
  return values;
}

bool TALHTTPResponseHeader::Has(std::string_view name) const {
  for (const auto& field : fields_)
    if (EqualsIgnoreAsciiCase(field.first, name)) return true;
  return false;
}

}  // namespace kestrune
