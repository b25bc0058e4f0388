// The script engine's value: a Variant holding unassigned, null, Boolean, 32/64-bit and
// unsigned 32-bit integers, double, UTF-16 text, object references or arrays, with the
// conversions and operators a Pascal Variant has.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrune::scripter {

class HostClass;

// Base of every object a script can hold a reference to: host objects, exceptions, class
// references and routine references.
class Object : public std::enable_shared_from_this<Object> {
 public:
  explicit Object(const HostClass* host_class) : host_class_(host_class) {}
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  const HostClass* host_class() const { return host_class_; }

 private:
  const HostClass* host_class_;
};

using ObjectRef = std::shared_ptr<Object>;
class ArrayValue;
using ArrayRef = std::shared_ptr<ArrayValue>;

enum class VarType : uint8_t {
  kUnassigned,
  kNull,
  kBoolean,
  kInt32,
  kInt64,
  kUInt32,
  kDouble,
  kString,
  kObject,
  kArray,
};

// Name of a variant type as conversion errors show it ("Integer", "String", ...).
const char* VarTypeName(VarType type);

class Variant {
 public:
  struct NullTag {
    bool operator==(const NullTag&) const = default;
  };

  Variant() = default;
  // Only a real bool: a pointer must never become a Boolean by accident.
  template <typename B>
  requires std::same_as<B, bool> Variant(B v) : v_(v) {}
  Variant(int32_t v) : v_(v) {}
  Variant(int64_t v) : v_(v) {}
  Variant(uint32_t v) : v_(v) {}
  Variant(double v) : v_(v) {}
  Variant(std::u16string v) : v_(std::move(v)) {}
  Variant(const char16_t* v) : v_(std::u16string(v)) {}
  Variant(ObjectRef v) : v_(std::move(v)) {}
  Variant(ArrayRef v) : v_(std::move(v)) {}
  static Variant Null() {
    Variant v;
    v.v_ = NullTag{};
    return v;
  }
  // Text given as UTF-8 (host code's usual form).
  static Variant FromUtf8(std::string_view text);

  VarType type() const { return static_cast<VarType>(v_.index()); }
  bool IsUnassigned() const { return type() == VarType::kUnassigned; }
  bool IsNull() const { return type() == VarType::kNull; }
  bool IsString() const { return type() == VarType::kString; }
  bool IsObject() const { return type() == VarType::kObject; }
  bool IsArray() const { return type() == VarType::kArray; }
  bool IsInteger() const {
    auto t = type();
    return t == VarType::kInt32 || t == VarType::kInt64 || t == VarType::kUInt32;
  }
  bool IsNumeric() const { return IsInteger() || type() == VarType::kDouble; }

  // Direct access; only valid for the matching type.
  bool AsBoolean() const { return std::get<bool>(v_); }
  int32_t AsInt32() const { return std::get<int32_t>(v_); }
  int64_t AsInt64() const { return std::get<int64_t>(v_); }
  uint32_t AsUInt32() const { return std::get<uint32_t>(v_); }
  double AsDouble() const { return std::get<double>(v_); }
  const std::u16string& AsString() const { return std::get<std::u16string>(v_); }
  std::u16string& MutableString() { return std::get<std::u16string>(v_); }
  const ObjectRef& AsObject() const { return std::get<ObjectRef>(v_); }
  const ArrayRef& AsArray() const { return std::get<ArrayRef>(v_); }
  // Stores a Boolean or a number; when the variant holds that type already, in place.
  template <typename T>
  requires std::same_as<T, bool> || std::same_as<T, int32_t> || std::same_as<T, int64_t> || std::same_as<T, double>
  void Set(T v) {
    if (T* held = std::get_if<T>(&v_))
      *held = v;
    else
      v_ = v;
  }
  // The held value; only valid for the matching type.
  template <typename T>
  T As() const {
    return std::get<T>(v_);
  }

  // Conversions as a Pascal Variant does them; a failure raises EVariantTypeCastError
  // (text that is no number, an object as a number, ...).
  bool ToBoolean() const;
  int32_t ToInt32() const;
  int64_t ToInt64() const;
  uint32_t ToUInt32() const;
  double ToDouble() const;
  std::u16string ToString() const;
  std::string ToUtf8() const;
  ObjectRef ToObject() const;  // nil for unassigned and null

 private:
  std::variant<std::monostate, NullTag, bool, int32_t, int64_t, uint32_t, double, std::u16string, ObjectRef, ArrayRef>
      v_;
};

// The declared type of a variable, parameter, result or array element; values stored into it
// are converted to it.
enum class TypeKind : uint8_t {
  kVariant,
  kInteger,
  kInt64,
  kCardinal,
  kDouble,
  kString,
  kBoolean,
  kObject,
  kArray,
};

struct TypeInfo;
using TypeRef = std::shared_ptr<const TypeInfo>;

struct TypeInfo {
  TypeKind kind = TypeKind::kVariant;
  // Arrays: the element type; a static array has bounds, a dynamic one starts empty.
  TypeRef element;
  bool is_static = false;
  int64_t low = 0;
  int64_t high = -1;
  const HostClass* host_class = nullptr;
};

// The value a fresh variable of the type holds: 0, '', False, nil, an array of defaults.
Variant DefaultValue(const TypeInfo& type);
// Converts a value for storage into a variable of the type.
Variant ConvertTo(const TypeInfo& type, Variant value);

class ArrayValue {
 public:
  ArrayValue() = default;
  ArrayValue(int64_t low, std::vector<Variant> items, TypeRef element)
      : low(low), items(std::move(items)), element(std::move(element)) {}
  int64_t low = 0;
  std::vector<Variant> items;
  TypeRef element;  // null: elements are Variants
  int64_t high() const { return low + static_cast<int64_t>(items.size()) - 1; }
  // The element at a script index; raises ERangeError outside the bounds.
  Variant& At(int64_t index) {
    const int64_t offset = index - low;
    if (offset < 0 || offset >= static_cast<int64_t>(items.size())) OutOfRange(index);
    return items[static_cast<size_t>(offset)];
  }

 private:
  [[noreturn]] void OutOfRange(int64_t index) const;
};

// Builds an array of Variants indexed from 0.
Variant MakeArray(std::vector<Variant> items);

// Operators. Integer operations follow the Pascal rules: Integer op Integer wraps at 32 bits,
// Int64 when either side is Int64 or when a Cardinal meets a signed value; text + text
// concatenates; text with a number converts the text to a number.
enum class BinaryOp : uint8_t {
  kAdd,
  kSub,
  kMul,
  kDivide,
  kIntDiv,
  kMod,
  kAnd,
  kOr,
  kXor,
  kShl,
  kShr,
  kEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
};
enum class UnaryOp : uint8_t { kNeg, kNot, kPlus };
Variant ApplyBinary(BinaryOp op, const Variant& a, const Variant& b);
Variant Negate(const Variant& a);
Variant LogicalNot(const Variant& a);
bool VariantEquals(const Variant& a, const Variant& b);

// Number and text helpers shared with the libraries.
std::u16string IntToText(int64_t value);
std::u16string FloatToText(double value);
// Parses a whole text as an integer (decimal or $hex, optional sign, blanks around allowed).
bool ParseInteger(std::u16string_view text, int64_t& out);
bool ParseFloat(std::u16string_view text, double& out);
std::u16string AsciiToUtf16(std::string_view text);

}  // namespace kestrune::scripter
