// The named values inside one IPC message: entries of a UTF-16 name and a sized value, read in
// any order, written once per name. A missing entry reads as 0, false, empty text or no bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune {

class TStreamStorage {
 public:
  TStreamStorage() = default;

  // Reads every entry of a message's data; a length that does not fit throws FormatError.
  // When a name occurs twice the first entry is the one read.
  static TStreamStorage Parse(std::string_view bytes);

  // Writers refuse a name already held ("Value with name "%s" already exists"); empty texts
  // and empty byte values are left out altogether.
  void WriteInteger(std::u16string_view name, int32_t value);
  void WriteBoolean(std::u16string_view name, bool value);
  void WriteText(std::u16string_view name, std::u16string_view text);
  void WriteBytes(std::u16string_view name, std::string_view bytes);

  // Readers throw FormatError when an entry's size does not suit its type.
  int32_t ReadInteger(std::u16string_view name) const;
  bool ReadBoolean(std::u16string_view name) const;
  std::u16string ReadText(std::u16string_view name) const;
  std::string ReadBytes(std::u16string_view name) const;

  bool Contains(std::u16string_view name) const { return Find(name) != nullptr; }
  bool empty() const { return entries_.empty(); }

  // The entries in the order they were written.
  std::string Serialize() const;

 private:
  const std::string* Find(std::u16string_view name) const;
  void Add(std::u16string_view name, std::string value);

  std::vector<std::pair<std::u16string, std::string>> entries_;
};

}  // namespace kestrune
