/*
 * Wraps PCRE2's 8-bit library. The constructor compiles the pattern once into a Code holder owned
 * through a unique pointer; Search and ReplaceAll only read that compiled code, and each call
 * makes its own match data or output buffer. Search copies the offset vector into a RegexMatch
 * that keeps a view of the subject, so group texts are valid only while the subject is. Failures
 * of compiling, matching or substituting become Error, with the pattern in the message.
 */
#include "base/regex.h"

// This must come before pcre2.h, so that the unsuffixed pcre2_ names and PCRE2_UCHAR use the 8-bit
// code units held by std::string.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "base/error.h"

namespace kestrune {
namespace {

std::string PcreMessage(int code) {
  PCRE2_UCHAR buffer[256];
  // When no message can be produced, the numeric code is reported instead.
  if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0) return "error " + std::to_string(code);
  return reinterpret_cast<const char*>(buffer);
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

}  // namespace

struct Regex::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

std::optional<std::string_view> RegexMatch::Group(size_t index) const {
  if (index >= groups_.size()) return std::nullopt;
  const auto& group = groups_[index];
  if (!group) return std::nullopt;
  // Stored pairs are start and end offsets, so the pair (3, 7) yields the four bytes from offset
  // 3.
  return subject_.substr(group->first, group->second - group->first);
}

Regex::Regex(std::string_view pattern, RegexOptions options) : pattern_(pattern), code_(std::make_unique<Code>()) {
  // UCP makes \b, \w and \S know letters beyond ASCII; MATCH_INVALID_UTF lets a subject with
  // stray bytes be searched instead of refused.
  uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (options.ignore_case) flags |= PCRE2_CASELESS;
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  code_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_.data()), pattern_.size(), flags, &error_code,
                              &error_offset, nullptr);
  if (!code_->code) {
    throw Error("invalid regular expression \"" + pattern_ + "\" at offset " + std::to_string(error_offset) + ": " +
                PcreMessage(error_code));
  }
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<RegexMatch> Regex::Search(std::string_view subject, size_t start) const {
  if (start > subject.size()) return std::nullopt;
  // The match data is sized from the pattern's capture count, so the offset vector holds one pair
  // for the whole match plus one per group.
  MatchData data(pcre2_match_data_create_from_pattern(code_->code, nullptr));
  if (!data) throw Error("out of memory for a regular expression match");
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0,
                             data.get(), nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc < 0) throw Error("regular expression \"" + pattern_ + "\" failed: " + PcreMessage(rc));

  RegexMatch match;
  match.subject_ = subject;
  const uint32_t pairs = pcre2_get_ovector_count(data.get());
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  match.begin_ = ovector[0];
  match.end_ = ovector[1];
  match.groups_.resize(pairs);
  for (uint32_t i = 0; i < pairs; ++i) {
    // A group that took no part keeps its nullopt, which Group then reports.
    if (ovector[2 * i] == PCRE2_UNSET) continue;
    match.groups_[i] = std::make_pair(size_t{ovector[2 * i]}, size_t{ovector[2 * i + 1]});
  }
  return match;
}

std::string Regex::ReplaceAll(std::string_view subject, std::string_view replacement) const {
  const uint32_t flags = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
  // The first guess is the subject size plus 64 bytes. With OVERFLOW_LENGTH, a buffer that is too
  // small yields NOMEMORY and puts the needed size in `length`, instead of a truncated result.
  std::string output(subject.size() + 64, '\0');
  // Two attempts are enough, because the second buffer has exactly the size PCRE2 reported.
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE length = output.size();
    const int rc = pcre2_substitute(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, flags,
                                    nullptr, nullptr, reinterpret_cast<PCRE2_SPTR>(replacement.data()),
                                    replacement.size(), reinterpret_cast<PCRE2_UCHAR*>(output.data()), &length);
    if (rc >= 0) {
      output.resize(length);
      return output;
    }
    if (rc != PCRE2_ERROR_NOMEMORY) {
      throw Error("regular expression \"" + pattern_ + "\" could not replace: " + PcreMessage(rc));
    }
    output.assign(length, '\0');  // `length` now holds the size needed
  }
  throw Error("regular expression \"" + pattern_ + "\" could not replace: output size changed");
}

}  // namespace kestrune
