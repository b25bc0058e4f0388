// Writes binary component streams for tests: components with properties of every value tag,
// collections and children, closed like the shell's reader expects (or damaged on purpose).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::ui::testing {

// Appends everything to one byte string and returns itself from each writer so calls chain;
// nothing checks that begins and ends are balanced, which lets a test build damaged streams.
class FormStreamWriter {
 public:
  // The signature and the header of a component; End() closes its properties, EndChildren() it.
  FormStreamWriter& Begin(std::string_view class_name, std::string_view name, bool signature = true) {
    // Only the root gets the four-byte signature; BeginChild passes false.
    if (signature) bytes_ += "TPF0";
    Short(class_name);
    Short(name);
    return *this;
  }
  FormStreamWriter& BeginChild(std::string_view class_name, std::string_view name) {
    return Begin(class_name, name, false);
  }
  // A child-position prefix before a child's header.
  FormStreamWriter& ChildPos(int8_t position) {
    // After this prefix byte, the position is written the way Int8 writes a value: tag 2 and one
    // byte.
    bytes_ += static_cast<char>(0xF2);
    Tag(2);
    bytes_ += static_cast<char>(position);
    return *this;
  }
  FormStreamWriter& EndProperties() { return Zero(); }
  FormStreamWriter& EndComponent() { return Zero(); }
  FormStreamWriter& EndList() { return Zero(); }
  // EndProperties, EndComponent, EndList, EndItem and EndCollection all write this one zero byte;
  // their names only show which structure is closed.
  FormStreamWriter& Zero() {
    bytes_ += '\0';
    return *this;
  }

  FormStreamWriter& Name(std::string_view property) {
    Short(property);
    return *this;
  }
  FormStreamWriter& Int8(std::string_view p, int8_t v) {
    Name(p).Tag(2);
    bytes_ += static_cast<char>(v);
    return *this;
  }
  // Values go through Raw low byte first, e.g. Int16 of -2 writes tag 3 then FE FF.
  FormStreamWriter& Int16(std::string_view p, int16_t v) { return Name(p).Tag(3).Raw(v, 2); }
  FormStreamWriter& Int32(std::string_view p, int32_t v) { return Name(p).Tag(4).Raw(v, 4); }
  FormStreamWriter& Int64(std::string_view p, int64_t v) { return Name(p).Tag(19).Raw(v, 8); }
  // The ten bytes are copied exactly as given, with no conversion.
  FormStreamWriter& Extended(std::string_view p, const uint8_t (&raw)[10]) {
    Name(p).Tag(5);
    bytes_.append(reinterpret_cast<const char*>(raw), 10);
    return *this;
  }
  // The float's bit pattern, not a converted number, is written, so the reader gets the exact bits
  // back.
  FormStreamWriter& Single(std::string_view p, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return Name(p).Tag(15).Raw(bits, 4);
  }
  // The tag parameter lets the same 8-byte payload go out under another tag.
  FormStreamWriter& Double(std::string_view p, double v, uint8_t tag = 21) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return Name(p).Tag(tag).Raw(bits, 8);
  }
  // The caller passes the already scaled integer; it is written as 8 bytes.
  FormStreamWriter& Currency(std::string_view p, int64_t scaled) { return Name(p).Tag(16).Raw(scaled, 8); }
  FormStreamWriter& String(std::string_view p, std::string_view ansi) {
    Name(p).Tag(6);
    Short(ansi);
    return *this;
  }
  // A four-byte length precedes the bytes, unlike String's one-byte length.
  FormStreamWriter& LString(std::string_view p, std::string_view ansi) {
    Name(p).Tag(12).Raw(static_cast<int32_t>(ansi.size()), 4);
    bytes_ += ansi;
    return *this;
  }
  FormStreamWriter& Utf8(std::string_view p, std::string_view text) {
    Name(p).Tag(20).Raw(static_cast<int32_t>(text.size()), 4);
    bytes_ += text;
    return *this;
  }
  // The length counts UTF-16 units, each written as two bytes: u"hi" gives 02 00 00 00 68 00 69
  // 00.
  FormStreamWriter& WString(std::string_view p, std::u16string_view text) {
    Name(p).Tag(18).Raw(static_cast<int32_t>(text.size()), 4);
    for (char16_t unit : text) Raw(static_cast<uint16_t>(unit), 2);
    return *this;
  }
  FormStreamWriter& Ident(std::string_view p, std::string_view ident) {
    Name(p).Tag(7);
    Short(ident);
    return *this;
  }
  // The value is carried by the tag alone, with no payload.
  FormStreamWriter& Bool(std::string_view p, bool v) { return Name(p).Tag(v ? 9 : 8); }
  FormStreamWriter& Nil(std::string_view p) { return Name(p).Tag(13); }
  FormStreamWriter& Binary(std::string_view p, std::string_view data) {
    Name(p).Tag(10).Raw(static_cast<int32_t>(data.size()), 4);
    bytes_ += data;
    return *this;
  }
  // Each member is a short string, and an empty one (a single zero byte) ends the set.
  FormStreamWriter& Set(std::string_view p, const std::vector<std::string>& members) {
    Name(p).Tag(11);
    for (const auto& m : members) Short(m);
    Short("");
    return *this;
  }
  // A list of 8-bit integers.
  FormStreamWriter& IntList(std::string_view p, const std::vector<int8_t>& values) {
    // Each element is tag 2 plus one byte, and a zero byte closes the list.
    Name(p).Tag(1);
    for (int8_t v : values) {
      Tag(2);
      bytes_ += static_cast<char>(v);
    }
    return Zero();
  }
  // A collection: BeginCollection, then per item BeginItem, its properties, EndItem; EndCollection.
  FormStreamWriter& BeginCollection(std::string_view p) { return Name(p).Tag(14); }
  // A non-negative order puts tag 2 and one byte before the item; the default -1 leaves them out;
  // the item body then opens with tag 1.
  FormStreamWriter& BeginItem(int order = -1) {
    if (order >= 0) {
      Tag(2);
      bytes_ += static_cast<char>(order);
    }
    return Tag(1);
  }
  FormStreamWriter& EndItem() { return Zero(); }
  FormStreamWriter& EndCollection() { return Zero(); }

  FormStreamWriter& Tag(uint8_t tag) {
    bytes_ += static_cast<char>(tag);
    return *this;
  }
  template <typename T>
  FormStreamWriter& Raw(T value, int width) {
    // The cast to 64 bits sign-extends negatives, and the low width bytes are written low byte
    // first, so -1 with width 4 gives FF FF FF FF.
    const auto v = static_cast<uint64_t>(value);
    for (int i = 0; i < width; ++i) bytes_ += static_cast<char>((v >> (8 * i)) & 0xFF);
    return *this;
  }
  // Appends bytes with no tag or length, for truncated or malformed streams.
  FormStreamWriter& Bytes(std::string_view raw) {
    bytes_ += raw;
    return *this;
  }

  const std::string& bytes() const { return bytes_; }

 private:
  // One length byte, then the text.
  void Short(std::string_view text) {
    bytes_ += static_cast<char>(text.size());
    bytes_ += text;
  }
  std::string bytes_;
};

}  // namespace kestrune::ui::testing
