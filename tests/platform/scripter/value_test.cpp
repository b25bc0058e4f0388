// Variant conversions and operators, and the identifier fold, as tables.
#include <gtest/gtest.h>

#include "platform/scripter/errors.h"
#include "platform/scripter/names.h"
#include "platform/scripter/value.h"

namespace kestrune::scripter {
namespace {

// Each value must give its text through ToString, and the failing value's type name is streamed.
// 1e-5 prints as "1E-5", and 123456789012345678.0 keeps 15 significant digits,
// "1.23456789012346E17".
TEST(VariantTest, ConvertsToText) {
  const struct {
    Variant value;
    const char16_t* text;
  } cases[] = {
      {Variant(), u""},
      {Variant(true), u"True"},
      {Variant(false), u"False"},
      {Variant(int32_t{-5}), u"-5"},
      {Variant(uint32_t{4294967295u}), u"4294967295"},
      {Variant(int64_t{-9000000000}), u"-9000000000"},
      {Variant(2.5), u"2.5"},
      {Variant(1e-5), u"1E-5"},
      {Variant(123456789012345678.0), u"1.23456789012346E17"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.ToString(), c.text) << VarTypeName(c.value.type());
}

TEST(VariantTest, ConvertsToNumbersOrFails) {
  // True converts to -1. ' 42 ' converts with its spaces ignored, and '$10' reads as hex, giving
  // 16.
  EXPECT_EQ(Variant().ToInt32(), 0);
  EXPECT_EQ(Variant(true).ToInt32(), -1);
  EXPECT_EQ(Variant(u" 42 ").ToInt32(), 42);
  EXPECT_EQ(Variant(u"$10").ToInt32(), 16);
  EXPECT_EQ(Variant(2.5).ToInt32(), 2);  // half to even
  EXPECT_EQ(Variant(3.5).ToInt32(), 4);
  EXPECT_EQ(Variant(u"1.5").ToDouble(), 1.5);
  EXPECT_TRUE(Variant(u"TRUE").ToBoolean());
  EXPECT_FALSE(Variant(u"0").ToBoolean());
  for (const Variant& bad : {Variant(u"abc"), Variant(u""), Variant(u"1x"), Variant::Null(),
                             Variant(ObjectRef(std::make_shared<Object>(nullptr)))}) {
    try {
      bad.ToDouble();
      // Reached only when the conversion returned; ADD_FAILURE records it and the loop goes on.
      ADD_FAILURE() << VarTypeName(bad.type()) << " converted";
    } catch (const ScriptRaise& e) {
      EXPECT_EQ(e.class_name(), "EVariantTypeCastError");
    }
  }
  // 1e300 is outside the Int64 range and must raise.
  EXPECT_THROW(Variant(1e300).ToInt64(), ScriptRaise);
}

// ApplyBinary must give both the listed result type and the listed text. Integers wrap in their
// own width: UInt32 max + UInt32 1 is UInt32 0, but with an Int32 1 the result widens to Int64
// 4294967296. Likewise, 2^62 * 4 = 2^64 wraps to Int64 0. A numeric text adds as a number, so '2'
// + 3 = 5, but two texts concatenate. '10' < 9 compares numerically, while '10' < '9' compares as
// text. -1 shr 31 gives 1, so shr shifts in zeros.
TEST(VariantTest, OperatorsFollowThePascalTypeRules) {
  const struct {
    BinaryOp op;
    Variant a, b;
    VarType type;
    const char16_t* text;
  } cases[] = {
      {BinaryOp::kAdd, Variant(int32_t{2147483647}), Variant(int32_t{1}), VarType::kInt32, u"-2147483648"},
      {BinaryOp::kAdd, Variant(uint32_t{4294967295u}), Variant(uint32_t{1}), VarType::kUInt32, u"0"},
      {BinaryOp::kAdd, Variant(uint32_t{4294967295u}), Variant(int32_t{1}), VarType::kInt64, u"4294967296"},
      {BinaryOp::kMul, Variant(int64_t{1} << 62), Variant(int32_t{4}), VarType::kInt64, u"0"},
      {BinaryOp::kIntDiv, Variant(int32_t{INT32_MIN}), Variant(int32_t{-1}), VarType::kInt32, u"-2147483648"},
      {BinaryOp::kMod, Variant(int32_t{-7}), Variant(int32_t{3}), VarType::kInt32, u"-1"},
      {BinaryOp::kAdd, Variant(u"2"), Variant(int32_t{3}), VarType::kInt32, u"5"},
      {BinaryOp::kAdd, Variant(u"2"), Variant(u"3"), VarType::kString, u"23"},
      {BinaryOp::kAdd, Variant(), Variant(u"x"), VarType::kString, u"x"},
      {BinaryOp::kAdd, Variant(1.5), Variant(int32_t{1}), VarType::kDouble, u"2.5"},
      {BinaryOp::kDivide, Variant(int32_t{1}), Variant(int32_t{4}), VarType::kDouble, u"0.25"},
      {BinaryOp::kShr, Variant(int32_t{-1}), Variant(int32_t{31}), VarType::kInt32, u"1"},
      {BinaryOp::kAnd, Variant(true), Variant(false), VarType::kBoolean, u"False"},
      {BinaryOp::kLt, Variant(u"10"), Variant(int32_t{9}), VarType::kBoolean, u"False"},
      {BinaryOp::kLt, Variant(u"10"), Variant(u"9"), VarType::kBoolean, u"True"},
      {BinaryOp::kEq, Variant::Null(), Variant::Null(), VarType::kBoolean, u"True"},
      {BinaryOp::kEq, Variant::Null(), Variant(int32_t{0}), VarType::kBoolean, u"False"},
  };
  for (const auto& c : cases) {
    const Variant r = ApplyBinary(c.op, c.a, c.b);
    EXPECT_EQ(r.type(), c.type) << int(c.op) << " " << c.a.ToUtf8();
    EXPECT_EQ(r.ToString(), c.text) << int(c.op) << " " << c.a.ToUtf8();
  }
  // Null in arithmetic yields Null. Integer division by zero must raise, and so must multiplying a
  // non-numeric text.
  EXPECT_TRUE(ApplyBinary(BinaryOp::kAdd, Variant::Null(), Variant(int32_t{1})).IsNull());
  EXPECT_THROW(ApplyBinary(BinaryOp::kIntDiv, Variant(int32_t{1}), Variant(int32_t{0})), ScriptRaise);
  EXPECT_THROW(ApplyBinary(BinaryOp::kMul, Variant(u"x"), Variant(int32_t{2})), ScriptRaise);
}

// Letters up to code 255 fold by the Windows-1252 lower-case mapping, including the 0x8A/0x9A
// pair. Signs in that range do not fold, and neither do code points above 255.
TEST(NamesTest, FoldsWithTheWindows1252LowerCaseMapping) {
  EXPECT_TRUE(SameName(u"ShowMessage", u"SHOWMESSAGE"));
  EXPECT_TRUE(SameName(u"\u00C4nderung", u"\u00E4NDERUNG"));  // A with diaeresis
  EXPECT_TRUE(SameName(u"\u008Aa", u"\u009AA"));              // S with caron, 1252 positions
  EXPECT_FALSE(SameName(u"\u00D7", u"\u00F7"));               // multiplication/division signs
  EXPECT_FALSE(SameName(u"\u0100", u"\u0101"));               // above 255: compared by code
  // FoldName lowers a UTF-8 name into a UTF-16 one.
  EXPECT_EQ(FoldName(std::string_view("Main.ZVX")), u"main.zvx");
}

}  // namespace
}  // namespace kestrune::scripter
