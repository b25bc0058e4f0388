/*
 * Parses a binary component stream into StreamComponent trees. Each component follows a "TPF0"
 * signature and holds an optional filer-flags prefix, a class name, a name, tagged property values
 * and its children. Reader walks one ByteReader: Component reads the head and calls Properties,
 * which calls Value for each entry, and Value recurses into lists and collections. Reads are
 * checked against the remaining bytes and the FormatStreamLimits counts and depths. Failures throw
 * FormatError with the offset, and text values come out as UTF-8 converted from Windows-1252 or
 * UTF-16LE.
 */
#include "platform/ui/form_stream_reader.h"

#include <cmath>
#include <cstring>

#include "base/byte_reader.h"

namespace kestrune::ui {
namespace {

// Windows-1252 code points of 0x80..0x9F; the rest of the range is Latin-1.
constexpr char16_t kCp1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                      0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// A one-byte integer of the stream, which is two's complement.
int64_t SignedByte(uint8_t byte) { return byte < 0x80 ? int64_t{byte} : int64_t{byte} - 0x100; }

// Picks the 1 to 4 byte UTF-8 form by the code point's range; for example, U+00E9 falls under
// 0x800 and becomes the two bytes C3 A9.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string AnsiToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Only bytes 0x80..0x9F go through the table, indexed by byte minus 0x80; every other byte is
  // taken as the code point of the same value.
  for (unsigned char c : bytes) AppendUtf8(out, c >= 0x80 && c < 0xA0 ? kCp1252High[c - 0x80] : c);
  return out;
}

std::string Utf16LeToUtf8(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() / 2);
  // Reads little-endian 16-bit units; an odd last byte has no partner and is dropped.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    uint32_t unit = bytes[i] | (bytes[i + 1] << 8);
    // A high surrogate followed by a low one makes one code point; for example, D83D DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and i skips the second unit.
    if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < bytes.size()) {
      const uint32_t low = bytes[i + 2] | (bytes[i + 3] << 8);
      if (low >= 0xDC00 && low < 0xE000) {
        AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    // A surrogate left unpaired becomes U+FFFD, so no surrogate code point reaches the UTF-8
    // output.
    if (unit >= 0xD800 && unit < 0xE000) unit = 0xFFFD;
    AppendUtf8(out, unit);
  }
  return out;
}

class Reader {
 public:
  // Rejects oversized input before any parsing. limits_ keeps a reference, so the limits must
  // outlive the Reader.
  Reader(std::string_view bytes, const FormStreamLimits& limits) : in_(bytes), limits_(limits) {
    if (bytes.size() > limits.max_stream_bytes)
      throw FormatError("component stream of " + std::to_string(bytes.size()) + " bytes is larger than the limit");
  }

  std::vector<StreamComponent> ComponentList() {
    std::vector<StreamComponent> list;
    while (true) {
      // Running out of bytes after at least one whole component ends the list as if the zero
      // marker had been read; an empty stream fails instead.
      if (in_.AtEnd()) {
        // A stream that stops right after a whole component lacks only the closing marker.
        if (list.empty()) Fail("an empty stream holds no component list");
        break;
      }
      // A zero byte closes the list, and nothing may follow it.
      if (Peek() == 0) {
        in_.ReadU8();
        break;
      }
      // Each component in the list carries its own signature.
      Signature();
      list.push_back(Component(0));
    }
    if (!in_.AtEnd()) Fail(std::to_string(in_.remaining()) + " byte(s) after the end of the component list");
    return list;
  }

  StreamComponent Single() {
    Signature();
    StreamComponent component = Component(0);
    return component;
  }

 private:
  // Marked noreturn so it can stand in expressions such as the ternary in Length32; the offset
  // reported is wherever the reader stands.
  [[noreturn]] void Fail(const std::string& what) const {
    throw FormatError("damaged component stream at offset " + std::to_string(in_.position()) + ": " + what);
  }
  // Reads one byte and seeks back, so the caller can branch on a terminator or tag without
  // consuming it.
  uint8_t Peek() {
    if (in_.AtEnd()) Fail("unexpected end of the stream");
    const size_t at = in_.position();
    const uint8_t b = in_.ReadU8();
    in_.Seek(at);
    return b;
  }
  uint8_t Byte() {
    if (in_.AtEnd()) Fail("unexpected end of the stream");
    return in_.ReadU8();
  }
  void Signature() {
    if (!in_.CanRead(4) || in_.ReadString(4) != "TPF0") Fail("the form-file signature TPF0 is missing");
  }
  std::string ShortString() {
    const uint8_t length = Byte();
    if (!in_.CanRead(length)) Fail("a name runs past the end of the stream");
    return in_.ReadString(length);
  }
  size_t Length32() {
    // The comma expression only gives the failing branch an int32 type; Fail throws before the 0
    // is used.
    const int32_t length = in_.CanRead(4) ? in_.ReadI32() : (Fail("a length runs past the end"), 0);
    // A negative length, or one longer than what is left, fails here, so the ReadString or
    // ReadBytes that uses it cannot overrun.
    if (length < 0 || static_cast<size_t>(length) > in_.remaining())
      Fail("a length of " + std::to_string(length) + " does not fit the stream");
    return static_cast<size_t>(length);
  }
  // Checked before an item is added, so at most limit items pass; with a limit of 2 the third call
  // sees count 2 and fails.
  void CheckCount(size_t count, size_t limit, const char* what) {
    if (count >= limit) Fail(std::string("more ") + what + " than the limit of " + std::to_string(limit));
  }
  static bool IsInteger(uint8_t tag) {
    return tag == static_cast<uint8_t>(StreamValueTag::kInt8) || tag == static_cast<uint8_t>(StreamValueTag::kInt16) ||
           tag == static_cast<uint8_t>(StreamValueTag::kInt32);
  }

  StreamComponent Component(size_t depth) {
    // Top-level components are depth 0, so a max_component_depth of 1 allows no children at all.
    if (depth >= limits_.max_component_depth) Fail("components nested deeper than the limit");
    CheckCount(components_++, limits_.max_components, "components");
    StreamComponent c;
    uint8_t prefix = Peek();
    // A high nibble of 0xF marks the filer-flags prefix rather than the class name's length byte.
    // Flag 0x02 means a child position follows as an integer value.
    if ((prefix & 0xF0) == 0xF0) {
      in_.ReadU8();
      c.filer_flags = prefix & 0x0F;
      if (c.filer_flags & 0x02) {
        const StreamValue pos = Value(0);
        if (pos.kind != StreamValue::Kind::kInteger) Fail("the child position is not an integer");
        c.has_child_pos = true;
        c.child_pos = pos.integer;
      }
    }
    c.class_name = ShortString();
    if (c.class_name.empty()) Fail("a component without a class name");
    c.name = ShortString();
    c.properties = Properties();
    while (Peek() != 0) c.children.push_back(Component(depth + 1));
    in_.ReadU8();
    return c;
  }

  std::vector<std::pair<std::string, StreamValue>> Properties() {
    std::vector<std::pair<std::string, StreamValue>> properties;
    while (Peek() != 0) {
      CheckCount(properties.size(), limits_.max_properties, "properties");
      std::string name = ShortString();
      StreamValue value = Value(0);
      properties.emplace_back(std::move(name), std::move(value));
    }
    in_.ReadU8();
    return properties;
  }

  StreamValue Value(size_t depth) {
    if (depth >= limits_.max_value_depth) Fail("values nested deeper than the limit");
    // Kept so an unknown tag is reported at the tag's own offset rather than one byte past it.
    const size_t at = in_.position();
    const uint8_t tag = Byte();
    StreamValue v;
    v.tag = static_cast<StreamValueTag>(tag);
    auto need = [&](size_t n) {
      if (!in_.CanRead(n)) Fail("a value runs past the end of the stream");
    };
    switch (static_cast<StreamValueTag>(tag)) {
      case StreamValueTag::kNull:
        v.kind = StreamValue::Kind::kNull;
        break;
      case StreamValueTag::kNil:
        v.kind = StreamValue::Kind::kNil;
        break;
      case StreamValueTag::kList:
        v.kind = StreamValue::Kind::kList;
        while (Peek() != 0) {
          CheckCount(v.list.size(), limits_.max_list_items, "list items");
          v.list.push_back(Value(depth + 1));
        }
        in_.ReadU8();
        break;
      case StreamValueTag::kInt8:
        need(1);
        v.kind = StreamValue::Kind::kInteger;
        v.integer = SignedByte(in_.ReadU8());
        break;
      case StreamValueTag::kInt16:
        need(2);
        v.kind = StreamValue::Kind::kInteger;
        // The cast sign-extends, so 0xFFFF reads as -1.
        v.integer = static_cast<int16_t>(in_.ReadU16());
        break;
      case StreamValueTag::kInt32:
        need(4);
        v.kind = StreamValue::Kind::kInteger;
        v.integer = in_.ReadI32();
        break;
      case StreamValueTag::kInt64:
        need(8);
        v.kind = StreamValue::Kind::kInteger;
        v.integer = in_.ReadI64();
        break;
      case StreamValueTag::kExtended: {
        // Ten bytes hold an 80-bit extended float, copied out and converted by ExtendedToDouble.
        need(10);
        uint8_t raw[10];
        std::memcpy(raw, in_.ReadBytes(10).data(), 10);
        v.kind = StreamValue::Kind::kFloat;
        v.number = ExtendedToDouble(raw);
        break;
      }
      case StreamValueTag::kSingle: {
        need(4);
        const uint32_t bits = in_.ReadU32();
        float f;
        std::memcpy(&f, &bits, 4);
        v.kind = StreamValue::Kind::kFloat;
        v.number = f;
        break;
      }
      case StreamValueTag::kDouble:
      case StreamValueTag::kDate: {
        need(8);
        const uint64_t bits = in_.ReadU64();
        std::memcpy(&v.number, &bits, 8);
        v.kind = StreamValue::Kind::kFloat;
        break;
      }
      case StreamValueTag::kCurrency:
        need(8);
        v.integer = in_.ReadI64();
        // The raw value is a fixed-point count of ten-thousandths: 12345 gives number 1.2345, and
        // integer keeps 12345.
        v.number = static_cast<double>(v.integer) / 10000.0;
        v.kind = StreamValue::Kind::kFloat;
        break;
      case StreamValueTag::kString:
        v.kind = StreamValue::Kind::kText;
        v.text = AnsiToUtf8(ShortString());
        break;
      case StreamValueTag::kIdent:
        v.kind = StreamValue::Kind::kIdent;
        v.text = ShortString();
        if (v.text.empty()) Fail("an empty identifier");
        break;
      case StreamValueTag::kFalse:
      case StreamValueTag::kTrue:
        v.kind = StreamValue::Kind::kBoolean;
        // Booleans are stored as integer 1 or 0 with kind kBoolean.
        v.integer = tag == static_cast<uint8_t>(StreamValueTag::kTrue) ? 1 : 0;
        break;
      case StreamValueTag::kBinary:
        v.kind = StreamValue::Kind::kBinary;
        v.text = in_.ReadString(Length32());
        break;
      case StreamValueTag::kLString:
        v.kind = StreamValue::Kind::kText;
        v.text = AnsiToUtf8(in_.ReadString(Length32()));
        break;
      case StreamValueTag::kUtf8String:
        v.kind = StreamValue::Kind::kText;
        v.text = in_.ReadString(Length32());
        break;
      case StreamValueTag::kWString: {
        const int32_t units = in_.CanRead(4) ? in_.ReadI32() : (Fail("a length runs past the end"), 0);
        // Units are compared against half the remaining bytes, so the byte count units * 2 always
        // fits.
        if (units < 0 || static_cast<size_t>(units) > in_.remaining() / 2)
          Fail("a wide string of " + std::to_string(units) + " characters does not fit the stream");
        v.kind = StreamValue::Kind::kText;
        v.text = Utf16LeToUtf8(in_.ReadBytes(static_cast<size_t>(units) * 2));
        break;
      }
      case StreamValueTag::kSet:
        v.kind = StreamValue::Kind::kSet;
        // Set members are short strings ending at a zero-length name; that zero length byte is
        // also the terminator, so no separate marker is read.
        while (true) {
          std::string member = ShortString();
          if (member.empty()) break;
          CheckCount(v.members.size(), limits_.max_list_items, "set members");
          v.members.push_back(std::move(member));
        }
        break;
      case StreamValueTag::kCollection:
        v.kind = StreamValue::Kind::kCollection;
        while (Peek() != 0) {
          CheckCount(v.items.size(), limits_.max_list_items, "collection items");
          StreamCollectionItem item;
          // An item may start with an integer value giving its order; without one, has_order stays
          // false.
          if (IsInteger(Peek())) {
            const StreamValue order = Value(depth + 1);
            item.has_order = true;
            item.order = order.integer;
          }
          // The item's list tag is consumed directly rather than through Value. Its properties are
          // then read with ItemProperties, which hands depth + 1 to Value, so the depth limit is
          // checked here first.
          if (Byte() != static_cast<uint8_t>(StreamValueTag::kList)) Fail("a collection item does not start a list");
          if (depth + 1 >= limits_.max_value_depth) Fail("values nested deeper than the limit");
          item.properties = ItemProperties(depth + 1);
          v.items.push_back(std::move(item));
        }
        in_.ReadU8();
        break;
      default:
        in_.Seek(at);
        Fail("unknown value tag " + std::to_string(tag));
    }
    return v;
  }

  // Properties of a collection item; values inside may hold collections again.
  std::vector<std::pair<std::string, StreamValue>> ItemProperties(size_t depth) {
    std::vector<std::pair<std::string, StreamValue>> properties;
    while (Peek() != 0) {
      CheckCount(properties.size(), limits_.max_properties, "properties");
      std::string name = ShortString();
      StreamValue value = Value(depth);
      properties.emplace_back(std::move(name), std::move(value));
    }
    in_.ReadU8();
    return properties;
  }

  ByteReader in_;
  const FormStreamLimits& limits_;
  size_t components_ = 0;
};

}  // namespace

StreamCollectionItem::StreamCollectionItem() = default;
StreamCollectionItem::StreamCollectionItem(const StreamCollectionItem&) = default;
StreamCollectionItem::StreamCollectionItem(StreamCollectionItem&&) noexcept = default;
StreamCollectionItem& StreamCollectionItem::operator=(const StreamCollectionItem&) = default;
StreamCollectionItem& StreamCollectionItem::operator=(StreamCollectionItem&&) noexcept = default;
StreamCollectionItem::~StreamCollectionItem() = default;

double ExtendedToDouble(const uint8_t bytes[10]) {
  uint64_t mantissa = 0;
  for (int i = 7; i >= 0; --i) mantissa = (mantissa << 8) | bytes[i];
  const int exponent = ((bytes[9] & 0x7F) << 8) | bytes[8];
  const bool negative = (bytes[9] & 0x80) != 0;
  double value;
  if (exponent == 0 && mantissa == 0) {
    value = 0;
  } else if (exponent == 0x7FFF) {
    // Shifting left drops the integer bit: an all-zero fraction means infinity, anything else NaN.
    value = (mantissa << 1) == 0 ? HUGE_VAL : std::nan("");
  } else {
    // Exponent 0 is treated as 1 for denormals. ldexp turns values beyond double's range into
    // infinity or zero.
    value = std::ldexp(static_cast<double>(mantissa), (exponent == 0 ? 1 : exponent) - 16383 - 63);
  }
  return negative ? -value : value;
}

// FormatError passes through unchanged; any other std::exception thrown while reading is wrapped
// into a FormatError with its message.
std::vector<StreamComponent> ReadComponentList(std::string_view bytes, const FormStreamLimits& limits) {
  try {
    return Reader(bytes, limits).ComponentList();
  } catch (const FormatError&) {
    throw;
  } catch (const std::exception& e) {
    throw FormatError(std::string("damaged component stream: ") + e.what());
  }
}

// Unlike ReadComponentList, this wraps no other exceptions and does not check for bytes after the
// component.
StreamComponent ReadSingleComponent(std::string_view bytes, const FormStreamLimits& limits) {
  return Reader(bytes, limits).Single();
}

}  // namespace kestrune::ui
