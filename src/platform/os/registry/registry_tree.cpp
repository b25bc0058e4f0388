/*
 * Holds each key in a map from root and folded path, and each key's values in a map from folded
 * name to the spelling first written and the value, so lookups ignore case while names keep their
 * case. CreateKey adds the root's empty-path key and every parent, and WriteValue calls it itself
 * so its at lookup always finds the key. Serialize writes the whole map, and Parse rebuilds it
 * through those same CreateKey and WriteValue calls.
 */
#include "platform/os/registry/registry_tree.h"

#include "base/byte_reader.h"
#include "base/error.h"
#include "base/text.h"

namespace kestrune::os {
namespace {

constexpr char kMagic[] = "KSRG";
constexpr uint32_t kFormatVersion = 1;
constexpr size_t kMaxKeyPartLength = 255;

// Works on one UTF-16 unit at a time: 'é' (0xE9) becomes 0xC9, 'ÿ' (0xFF) becomes 0x178, and 0xF7
// is skipped because it is no letter.
char16_t UpperCase(char16_t c) {
  if (c >= u'a' && c <= u'z') return c - 0x20;
  if (c < 0x80) return c;
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 0x20;
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x17F) {
    // Pairs of capital and small letters; the run 0x139-0x148 and 0x179-0x17E start on odd codes.
    const bool odd_capitals = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    // Example: 0x101 is odd and outside the runs, so it is small and gives 0x100; 0x13A lies in
    // the first run and is even, so it gives 0x139.
    const bool is_small = odd_capitals ? (c % 2 == 0) : (c % 2 == 1);
    return is_small ? c - 1 : c;
  }
  // Final sigma 0x3C2 maps to the capital sigma 0x3A3, not to 0x3A2.
  if (c >= 0x3B1 && c <= 0x3C9) return c == 0x3C2 ? 0x3A3 : c - 0x20;  // Greek, final sigma
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;                       // Cyrillic
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  return c;
}

void WriteText(ByteWriter& out, std::string_view text) {
  out.WriteU32(static_cast<uint32_t>(text.size()));
  out.WriteBytes(text);
}

std::string ReadText(ByteReader& in) { return in.ReadString(in.ReadU32()); }

RegistryRoot ReadRoot(ByteReader& in) {
  uint8_t root = in.ReadU8();
  if (root > static_cast<uint8_t>(RegistryRoot::kUsers))
    throw FormatError("registry store: unknown root " + std::to_string(root));
  return static_cast<RegistryRoot>(root);
}

RegistryValue ReadRegistryValue(ByteReader& in) {
  auto type = static_cast<RegistryValue::Type>(in.ReadU8());
  switch (type) {
    case RegistryValue::Type::kString:
      return RegistryValue::String(ReadText(in));
    case RegistryValue::Type::kBinary:
      return RegistryValue::Binary(ReadText(in));
    case RegistryValue::Type::kDWord:
      return RegistryValue::DWord(in.ReadU32());
  }
  throw FormatError("registry store: unknown value type " + std::to_string(static_cast<int>(type)));
}

}  // namespace

std::string FoldRegistryName(std::string_view name) {
  std::u16string wide = Utf8ToUtf16(name);
  for (char16_t& c : wide) c = UpperCase(c);
  return Utf16ToUtf8(wide);
}

// Example: "\Software\App\" becomes "Software\App", while "a\\b" fails on its empty middle part.
// An empty or separator-only path yields the empty string, which names the root key.
std::optional<std::string> NormalizeKeyPath(std::string_view path) {
  while (!path.empty() && path.front() == '\\') path.remove_prefix(1);
  while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  size_t start = 0;
  while (start <= path.size() && !path.empty()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    size_t length = end - start;
    if (length == 0 || Utf8ToUtf16(path.substr(start, length)).size() > kMaxKeyPartLength) return std::nullopt;
    start = end + 1;
  }
  return std::string(path);
}

bool RegistryTree::HasKey(RegistryRoot root, std::string_view path) const {
  // The empty path is the root key and always counts as present, even before any CreateKey.
  return path.empty() || keys_.contains({root, FoldRegistryName(path)});
}

void RegistryTree::CreateKey(RegistryRoot root, std::string_view path) {
  keys_.try_emplace({root, std::string()}, Key{});
  if (path.empty()) return;
  for (size_t from = 0;;) {
    size_t end = path.find('\\', from);
    // Each prefix up to the next separator, e.g. A, A\B, A\B\C; existing entries keep their stored
    // spelling because try_emplace never overwrites.
    std::string_view part = path.substr(0, end);
    keys_.try_emplace({root, FoldRegistryName(part)}, Key{std::string(part), {}});
    if (end == std::string_view::npos) break;
    from = end + 1;
  }
}

std::optional<RegistryValue> RegistryTree::ReadValue(RegistryRoot root, std::string_view path,
                                                     std::string_view name) const {
  auto key = keys_.find({root, FoldRegistryName(path)});
  if (key == keys_.end()) return std::nullopt;
  auto value = key->second.values.find(FoldRegistryName(name));
  if (value == key->second.values.end()) return std::nullopt;
  return value->second.second;
}

void RegistryTree::WriteValue(RegistryRoot root, std::string_view path, std::string_view name,
                              const RegistryValue& value) {
  CreateKey(root, path);
  auto& values = keys_.at({root, FoldRegistryName(path)}).values;
  auto [it, inserted] = values.try_emplace(FoldRegistryName(name), std::string(name), value);
  // On a repeated name only the value changes; the spelling first written stays.
  if (!inserted) it->second.second = value;
}

std::string RegistryTree::Serialize() const {
  ByteWriter out;
  out.WriteBytes(std::string_view(kMagic, 4));
  out.WriteU32(kFormatVersion);
  // Key count, then per key: root byte, path, value count, and each value's name, type byte and
  // payload; the folded ids are not written.
  out.WriteU32(static_cast<uint32_t>(keys_.size()));
  for (const auto& [id, key] : keys_) {
    out.WriteU8(static_cast<uint8_t>(id.first));
    WriteText(out, key.path);
    out.WriteU32(static_cast<uint32_t>(key.values.size()));
    for (const auto& [folded, named] : key.values) {
      WriteText(out, named.first);
      const RegistryValue& value = named.second;
      out.WriteU8(static_cast<uint8_t>(value.type));
      if (value.type == RegistryValue::Type::kDWord) {
        out.WriteU32(value.dword);
      } else {
        WriteText(out, value.data);
      }
    }
  }
  return out.Take();
}

RegistryTree RegistryTree::Parse(std::string_view bytes) {
  ByteReader in(bytes);
  if (in.ReadString(4) != std::string_view(kMagic, 4)) throw FormatError("registry store: not a store file");
  if (uint32_t version = in.ReadU32(); version != kFormatVersion)
    throw FormatError("registry store: unknown format version " + std::to_string(version));
  RegistryTree tree;
  // Keys are rebuilt through CreateKey and WriteValue, so parents missing from the file are added,
  // and a duplicated key or name merges with the later value winning.
  for (uint32_t keys = in.ReadU32(); keys > 0; --keys) {
    RegistryRoot root = ReadRoot(in);
    auto path = NormalizeKeyPath(ReadText(in));
    if (!path) throw FormatError("registry store: a key path is not valid");
    tree.CreateKey(root, *path);
    for (uint32_t values = in.ReadU32(); values > 0; --values) {
      std::string name = ReadText(in);
      tree.WriteValue(root, *path, name, ReadRegistryValue(in));
    }
  }
  // Only bytes read to their exact end are accepted, so padding after the last key fails the whole
  // parse.
  if (!in.AtEnd()) throw FormatError("registry store: bytes after the last key");
  return tree;
}

}  // namespace kestrune::os
