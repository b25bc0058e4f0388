// Reader of binary component streams: a list of components, each introduced by the form-file
// signature "TPF0" (class name, component name, properties, child components), closed by the
// end-of-list marker. The bytes come from the package: every size, count and depth is checked
// and a damaged stream is refused as a whole (FormatError), so nothing half-read is merged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrune::ui {

// The value tags of the format.
enum class StreamValueTag : uint8_t {
  kNull = 0,
  kList = 1,
  kInt8 = 2,
  kInt16 = 3,
  kInt32 = 4,
  kExtended = 5,
  kString = 6,
  kIdent = 7,
  kFalse = 8,
  kTrue = 9,
  kBinary = 10,
  kSet = 11,
  kLString = 12,
  kNil = 13,
  kCollection = 14,
  kSingle = 15,
  kCurrency = 16,
  kDate = 17,
  kWString = 18,
  kInt64 = 19,
  kUtf8String = 20,
  kDouble = 21,
};

struct StreamValue;

// One item of a collection: its properties, and the order value written before it, if any.
struct StreamCollectionItem {
  // Out of line: an inline destructor needs pair<std::string, StreamValue> complete while that
  // pair is still being instantiated (Clang checks StreamValue's default constructor there).
  StreamCollectionItem();
  StreamCollectionItem(const StreamCollectionItem&);
  StreamCollectionItem(StreamCollectionItem&&) noexcept;
  StreamCollectionItem& operator=(const StreamCollectionItem&);
  StreamCollectionItem& operator=(StreamCollectionItem&&) noexcept;
  ~StreamCollectionItem();

  bool has_order = false;
  int64_t order = 0;
  std::vector<std::pair<std::string, StreamValue>> properties;
};

// A property value as read. Texts are UTF-8 (8-bit strings are read as Windows-1252).
struct StreamValue {
  enum class Kind : uint8_t {
    kNull,
    kInteger,
    kFloat,
    kText,
    kIdent,
    kBoolean,
    kBinary,
    kSet,
    kList,
    kCollection,
    kNil
  };
  Kind kind = Kind::kNull;
  StreamValueTag tag = StreamValueTag::kNull;  // the tag it was written with
  int64_t integer = 0;                         // integers, Boolean (0/1), currency (scaled by 10000)
  double number = 0;
  std::string text;                  // text, identifier, binary bytes
  std::vector<std::string> members;  // set
  std::vector<StreamValue> list;
  std::vector<StreamCollectionItem> items;
};

struct StreamComponent {
  std::string class_name;
  std::string name;
  uint8_t filer_flags = 0;  // inherited 1, child position 2, inline 4
  bool has_child_pos = false;
  int64_t child_pos = 0;
  // Property names as written: "Font.Name" for a property of a sub-object.
  std::vector<std::pair<std::string, StreamValue>> properties;
  std::vector<StreamComponent> children;
};

struct FormStreamLimits {
  size_t max_stream_bytes = 16u << 20;
  size_t max_components = 20000;    // in the whole stream, nested ones included
  size_t max_component_depth = 64;  // children of children ...
  size_t max_value_depth = 32;      // lists in lists, collections in collections
  size_t max_properties = 4096;     // per component or collection item
  size_t max_list_items = 100000;   // per list, set or collection
};

// Reads the component list. Throws FormatError naming what was wrong and where.
std::vector<StreamComponent> ReadComponentList(std::string_view bytes, const FormStreamLimits& limits = {});
// Reads one component that starts with the signature (a single form file).
StreamComponent ReadSingleComponent(std::string_view bytes, const FormStreamLimits& limits = {});

// The 10-byte extended floating-point number of the format, as a double (infinite when it does
// not fit).
double ExtendedToDouble(const uint8_t bytes[10]);

}  // namespace kestrune::ui
