// PHP's response header block: the raw text, its lines in order (duplicates such as several
// Set-Cookie kept), and the status, reason and content type taken from it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune {

class TALHTTPResponseHeader {
 public:
  using Field = std::pair<std::string, std::string>;

  // Replaces everything with the fields parsed from `raw` (lines separated by CR LF or LF;
  // a line that starts with a blank continues the previous value; a line without ":" is kept
  // in the raw text only).
  void SetRawHeaderText(std::string_view raw);
  const std::string& RawHeaderText() const { return raw_; }

  // The number of the "Status:" field ("404 Not Found" gives 404); none when PHP sent no status
  // or a status that does not start with a three-digit number.
  std::optional<int> StatusCode() const { return status_code_; }
  // The text after the status number ("Not Found"); empty when none.
  const std::string& ReasonPhrase() const { return reason_; }
  // The "Content-Type:" value; empty when none.
  std::string ContentType() const { return Value("Content-Type"); }

  // Fields compare by name without regard to ASCII case.
  std::string Value(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::string raw_;
  std::vector<Field> fields_;
  std::optional<int> status_code_;
  std::string reason_;
};

}  // namespace kestrune
