// Locale-independent lower-casing and the lookup of localized strings.
#include "publication/local_strings.h"

#include <cstdint>

#include "publication/shell_strings.h"

namespace kestrune {
namespace {

// Maps one code point to its small letter by fixed ranges. Within Latin Extended-A, capitals
// alternate with their small letters, so 0x100 gives 0x101 and 0x139 gives 0x13A, while a small
// letter is returned as is. Any code point outside the ranges is returned unchanged.
char32_t LowerCodePoint(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  // 0xD7 lies inside the Latin-1 capitals range but is not a letter, so it is skipped.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c == 0x130) return U'i';
  if (c >= 0x100 && c <= 0x137) return (c % 2 == 0) ? c + 1 : c;
  if (c >= 0x139 && c <= 0x148) return (c % 2 == 1) ? c + 1 : c;
  if (c >= 0x14A && c <= 0x177) return (c % 2 == 0) ? c + 1 : c;
  if (c == 0x178) return 0xFF;
  if (c >= 0x179 && c <= 0x17E) return (c % 2 == 1) ? c + 1 : c;
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c == 0x1E9E) return 0xDF;
  return c;
}

// Decodes one well-formed UTF-8 sequence at text[i]; 0 length when the bytes are not one.
size_t DecodeUtf8(std::string_view text, size_t i, char32_t& out) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t lead = byte(i);
  size_t length = 0;
  char32_t value = 0;
  if (lead < 0x80) {
    out = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is rejected before any byte past the end is read.
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  // Lead bytes from 0xC2 already exclude overlong two-byte forms. These checks reject overlong
  // three- and four-byte forms, values above 0x10FFFF and surrogates.
  if ((length == 3 && value < 0x800) || (length == 4 && (value < 0x10000 || value > 0x10FFFF)) ||
      (value >= 0xD800 && value <= 0xDFFF))
    return 0;
  out = value;
  return length;
}

// Writes the shortest form of c; callers pass only code points DecodeUtf8 accepted or
// LowerCodePoint produced from them.
void EncodeUtf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string UnicodeLower(std::string_view text) {
  std::string result;
  // No mapping here lengthens the text (0x130, two bytes, becomes 'i', one byte), so reserving the
  // input size is enough.
  result.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    const size_t length = DecodeUtf8(text, i, c);
    // A byte that starts no valid sequence is copied alone and decoding restarts at the next byte,
    // so one bad byte never hides the characters after it.
    if (length == 0) {
      result += text[i++];
      continue;
    }
    EncodeUtf8(LowerCodePoint(c), result);
    i += length;
  }
  return result;
}

std::string GetLocalString(const xml::Node* local_node, std::string_view id) {
  if (id.empty()) return std::string(id);
  const std::string key = UnicodeLower(id);
  // Without a local node, the shell default is looked up by the lowered key, but a miss returns id
  // in its original case.
  if (local_node == nullptr) return std::string(ShellStringDefault(key).value_or(id));
  if (const xml::Node* entry = local_node->FindElement(key)) return entry->Value();
  // The publishing tools store the ids in lower case; a settings file written by hand may keep
  // the author's own case ("SOK"), which is the same string.
  for (const xml::Node* entry : local_node->Elements()) {
    if (UnicodeLower(entry->name()) == key) return entry->Value();
  }
  if (const auto shell_text = ShellStringDefault(key)) return std::string(*shell_text);
  return std::string(id);
}

std::string LocalizeCaption(const xml::Node* local_node, std::string_view caption) {
  // The key drops every '%' and '&' wherever they stand, so "%&Open%" looks up "Open", which
  // GetLocalString then lowers. A caption shorter than two characters, such as "%", is never a
  // key.
  if (caption.size() < 2 || caption.front() != '%' || caption.back() != '%') return std::string(caption);
  std::string key;
  for (const char c : caption)
    if (c != '%' && c != '&') key += c;
  return GetLocalString(local_node, key);
}

}  // namespace kestrune
