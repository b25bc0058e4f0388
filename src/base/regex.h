// A compiled regular expression in UTF-8 mode (PCRE2), compiled once and shared read-only
// between threads; every match call uses its own match data.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

struct RegexOptions {
  bool ignore_case = false;
};

// One successful match: group 0 is the whole match; a group that took no part is nullopt.
class RegexMatch {
 public:
  size_t begin() const { return begin_; }
  size_t end() const { return end_; }
  size_t GroupCount() const { return groups_.size(); }
  // The text of group `index`, or nullopt when the group did not take part in the match.
  std::optional<std::string_view> Group(size_t index) const;

 private:
  friend class Regex;
  std::string_view subject_;
  // Group 0 always takes part, so its bounds are kept outside the optionals.
  size_t begin_ = 0;
  size_t end_ = 0;
  std::vector<std::optional<std::pair<size_t, size_t>>> groups_;
};

class Regex {
 public:
  // Throws Error with the position and reason when the pattern does not compile.
  explicit Regex(std::string_view pattern, RegexOptions options = {});
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  const std::string& pattern() const { return pattern_; }

  // The first match at or after byte offset `start`. Bytes that are not valid UTF-8 are
  // never part of a match, but do not stop the search.
  std::optional<RegexMatch> Search(std::string_view subject, size_t start = 0) const;
  bool Matches(std::string_view subject) const { return Search(subject).has_value(); }

  // Replaces every match; the replacement may name groups as $1 or ${name}, and "$$" is a "$".
  std::string ReplaceAll(std::string_view subject, std::string_view replacement) const;

 private:
  struct Code;
  std::string pattern_;
  std::unique_ptr<Code> code_;
};

}  // namespace kestrune
