// Texts changed where they are stored (appends, Delete, Insert, SetLength) and lent to the text
// routines: each case runs with its variables as locals and as globals, and must print and fail
// as the operators and routines do on copies.
#include <gtest/gtest.h>

#include "script_runner.h"

namespace kestrune::scripter {
namespace {

using testing::ScriptRunner;

// A row runs in both variable forms, and each form must print output exactly and end with no
// script error.
struct TextCase {
  const char* name;
  const char* body;  // statements on s, t: string; v: Variant; i, p: Integer
  const char* output;
};

// Worked example, 'a part that changes the text': s is 'ab', and the first part reads 'ab'. Grow
// then makes s 'ab!' and yields '', and the last part reads 'ab!', so s becomes 'abab!'. In 'a
// number among the parts', '1' + 2 adds as numbers to 3, and + 3 then gives 6. In the same row,
// 'abc' + 1 raises, and s keeps 'ab'.
const TextCase kCases[] = {
    {"appending several parts",
     "s := 'a'; s := s + 'b' + 'c'; Print(s); s := s + s + s; Print(s); s := ''; "
     "for i := 1 to 3 do s := s + IntToStr(i) + ','; Print(s); s := s + (t + 'x'); Print(s);",
     "abc|abcabcabc|1,2,3,|1,2,3,x|"},
    {"a number among the parts adds as numbers from there",
     "s := '1'; s := s + 2 + 3; Print(s); s := '5'; s := s + 'x' + IntToStr(7); Print(s); "
     "s := 'ab'; try s := s + 'c' + 1; except on E: Exception do Print(E.ClassName); end; Print(s);",
     "6|5x7|EVariantTypeCastError|ab|"},
    {"parts run in order and stop at a failure",
     "s := 'x'; try s := s + Say('1') + 1 + Say('2'); except Print('failed'); end; Print(s); "
     "s := 'y'; s := s + Say('z') + Say('w'); Print(s);",
     "1|failed|x|z|w|yzw|"},
    {"a part that changes the text", "s := 'ab'; s := s + Grow(s) + s; Print(s);", "abab!|"},
    {"Pos Copy and Delete take a list apart",
     "s := 'a,bb,ccc'; t := ''; while Length(s) > 0 do begin p := Pos(',', s); if p = 0 then p := Length(s) + 1; "
     "t := Copy(s, 1, p - 1) + ';' + t; Delete(s, 1, p); end; Print(t); Print(Length(s));",
     "ccc;bb;a;|0|"},
    {"the same text given twice",
     "s := 'b,c'; Print(Pos(s, s)); Insert(s, s, 2); Print(s); Print(Copy(s, Length(s), 1)); "
     "Print(CompareText(s, s)); Print(UpperCase(s) + LowerCase(s));",
     "1|bb,c,c|c|0|BB,C,Cbb,c,c|"},
    {"Delete Insert and SetLength",
     "s := 'abcdef'; Delete(s, 2, 2); Print(s); Delete(s, 3, 100); Print(s); Delete(s, 0, 1); Delete(s, 9, 1); "
     "Print(s); Insert('XY', s, 100); Print(s); Insert('-', s, -5); Print(s); SetLength(s, 2); Print(s); "
     "SetLength(s, 4); Print(s + '|');",
     "adef|ad|ad|adXY|-adXY|-a|-a  ||"},
    {"a failing text routine leaves the variable",
     "s := 'abc'; try Delete(s, 'x', 1); except on E: Exception do Print(E.ClassName); end; Print(s); "
     "try Print(Copy(s, 'y')); except on E: Exception do Print(E.ClassName); end; Print(s); "
     "try Insert('z', s, 'w'); except on E: Exception do Print(E.ClassName); end; Print(s); "
     "try SetLength(s, -1); except on E: Exception do Print(E.ClassName); end; Print(s + Copy(s, 2, 1));",
     "EVariantTypeCastError|abc|EVariantTypeCastError|abc|EVariantTypeCastError|abc|ERangeError|abcb|"},
    {"values that are no texts",
     "v := 12345; Delete(v, 2, 2); Print(v); Print(Length(v)); i := 1234; Delete(i, 1, 1); Print(i + 1); "
     "v := 7; Print(Copy(v, 1, 1) + IntToStr(Pos('7', v))); Insert(v, s, 1); Print(s);",
     "145|3|235|71|7|"},
};

// The case's variables as locals of a procedure, or as globals.
std::string Program(const TextCase& c, bool locals) {
  // Say prints its argument, so the output shows which parts ran and in what order. Grow changes
  // the variable passed to it while an expression that reads that variable is still being
  // evaluated.
  const std::string helpers =
      "function Say(x: string): string; begin Print(x); Result := x; end;\n"
      "function Grow(var x: string): string; begin x := x + '!'; Result := ''; end;\n";
  const std::string vars = "s, t: string; v: Variant; i, p: Integer;";
  // Locals form: the variables are declared inside Body, after the helpers.
  if (locals) return helpers + "procedure Body; var " + vars + " begin " + c.body + " end; begin Body; end.";
  // Globals form: the variables are declared at program level before the helpers, and Body uses
  // them directly.
  return "var " + vars + "\n" + helpers + "procedure Body; begin " + c.body + " end; begin Body; end.";
}

class TextInPlaceTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextInPlaceTest, LocalsAndGlobalsPrintAsCopiesWould) {
  const TextCase& c = GetParam();
  ScriptRunner runner;
  // One runner serves both forms, and Run clears the collected output before each run.
  for (const bool locals : {true, false}) {
    const auto run = runner.Run(Program(c, locals));
    // The streamed word tells which form a failure comes from.
    EXPECT_EQ(run.error, "") << (locals ? "locals" : "globals");
    EXPECT_EQ(run.output, c.output) << (locals ? "locals" : "globals");
  }
}

// Same renaming as in the other tables: every byte that is not a letter or digit becomes '_'.
std::string CaseName(const ::testing::TestParamInfo<TextCase>& info) {
  std::string name;
  for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

// The rows appear as Language/TextInPlaceTest.LocalsAndGlobalsPrintAsCopiesWould/ followed by the
// row's CaseName.
INSTANTIATE_TEST_SUITE_P(Language, TextInPlaceTest, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
}  // namespace kestrune::scripter
