// Reading and writing the named values of an IPC message.
#include "ipc/ipc_value_storage.h"

#include "base/byte_reader.h"
#include "base/error.h"
#include "base/text.h"

namespace kestrune {
namespace {

// Each UTF-16 code unit becomes two bytes, low byte first: u'A' (0x0041) gives 0x41 then 0x00.
// Surrogates pass through unchecked.
std::string Utf16Bytes(std::u16string_view text) {
  std::string bytes;
  bytes.reserve(text.size() * 2);
  for (char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

// The inverse of Utf16Bytes. A trailing odd byte cannot form a unit, so an odd length throws, with
// `what` naming the field.
std::u16string Utf16FromBytes(std::string_view bytes, const char* what) {
  if (bytes.size() % 2 != 0)
    throw FormatError(std::string("IPC ") + what + " has an odd byte length (" + std::to_string(bytes.size()) + ")");
  std::u16string text(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  return text;
}

}  // namespace

// Each entry is a u32 name byte length, the name, an i64 value size, then the value, repeated
// until the bytes run out. For example, name "id" with a 4-byte value takes 4+4+8+4 = 20 bytes.
TStreamStorage TStreamStorage::Parse(std::string_view bytes) {
  TStreamStorage storage;
  ByteReader reader(bytes);
  while (!reader.AtEnd()) {
    const uint32_t name_length = reader.ReadU32();
    // Checked against the remaining bytes, so a length that overruns is reported with its size.
    if (!reader.CanRead(name_length))
      throw FormatError("IPC value name of " + std::to_string(name_length) + " bytes runs past the end of the message");
    std::u16string name = Utf16FromBytes(reader.ReadString(name_length), "value name");
    const int64_t value_size = reader.ReadI64();
    // A negative size is rejected before the cast to unsigned, which would otherwise turn -1 into
    // 2^64-1.
    if (value_size < 0 || !reader.CanRead(static_cast<uint64_t>(value_size)))
      throw FormatError("IPC value \"" + Utf16ToUtf8(name) + "\" has a size of " + std::to_string(value_size) +
                        " bytes that does not fit the message");
    std::string value = reader.ReadString(static_cast<size_t>(value_size));
    // Twins are kept: lookups return the first, and checking each entry here would cost the
    // square of a message's entry count.
    storage.entries_.emplace_back(std::move(name), std::move(value));
  }
  return storage;
}

// Every writer goes through Add, so the check against a duplicate name covers all of them.
void TStreamStorage::Add(std::u16string_view name, std::string value) {
  if (Contains(name)) throw Error("Value with name \"" + Utf16ToUtf8(name) + "\" already exists");
  entries_.emplace_back(std::u16string(name), std::move(value));
}

void TStreamStorage::WriteInteger(std::u16string_view name, int32_t value) {
  ByteWriter writer;
  // Keeps the two's-complement bits; ReadInteger reads them back as signed, so -1 round-trips.
  writer.WriteU32(static_cast<uint32_t>(value));
  Add(name, writer.Take());
}

void TStreamStorage::WriteBoolean(std::u16string_view name, bool value) {
  Add(name, std::string(1, value ? '\1' : '\0'));
}

void TStreamStorage::WriteText(std::u16string_view name, std::u16string_view text) {
  // An empty text is not stored. Reading it back still gives empty text through the missing-entry
  // default, but Contains is false.
  if (text.empty()) return;
  Add(name, Utf16Bytes(text));
}

void TStreamStorage::WriteBytes(std::u16string_view name, std::string_view bytes) {
  if (bytes.empty()) return;
  Add(name, std::string(bytes));
}

// A linear scan that returns the first match, which is why a duplicated name from Parse reads as
// its first entry.
const std::string* TStreamStorage::Find(std::u16string_view name) const {
  for (const auto& [entry_name, value] : entries_)
    if (entry_name == name) return &value;
  return nullptr;
}

int32_t TStreamStorage::ReadInteger(std::u16string_view name) const {
  const std::string* value = Find(name);
  if (!value) return 0;
  if (value->size() != 4)
    throw FormatError("IPC integer \"" + Utf16ToUtf8(name) + "\" has " + std::to_string(value->size()) +
                      " bytes instead of 4");
  ByteReader reader(*value);
  return reader.ReadI32();
}

bool TStreamStorage::ReadBoolean(std::u16string_view name) const {
  const std::string* value = Find(name);
  if (!value) return false;
  if (value->size() != 1)
    throw FormatError("IPC Boolean \"" + Utf16ToUtf8(name) + "\" has " + std::to_string(value->size()) +
                      " bytes instead of 1");
  // Any nonzero byte reads as true.
  return (*value)[0] != '\0';
}

std::u16string TStreamStorage::ReadText(std::u16string_view name) const {
  const std::string* value = Find(name);
  return value ? Utf16FromBytes(*value, "text value") : std::u16string();
}

std::string TStreamStorage::ReadBytes(std::u16string_view name) const {
  const std::string* value = Find(name);
  return value ? *value : std::string();
}

// Mirrors Parse: the value size written as a u64 here is read back as an i64 there.
std::string TStreamStorage::Serialize() const {
  ByteWriter writer;
  for (const auto& [name, value] : entries_) {
    const std::string name_bytes = Utf16Bytes(name);
    writer.WriteU32(static_cast<uint32_t>(name_bytes.size()));
    writer.WriteBytes(name_bytes);
    writer.WriteU64(static_cast<uint64_t>(value.size()));
    writer.WriteBytes(value);
  }
  return writer.Take();
}

}  // namespace kestrune
