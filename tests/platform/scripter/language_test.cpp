// The language core as a table: small programs and what they print, or the error they end with.
#include <gtest/gtest.h>

#include "platform/scripter/errors.h"
#include "script_runner.h"

namespace kestrune::scripter {
namespace {

using testing::ScriptRunner;

// One row of the table: a program, the text its Print calls produce, and optionally the error it
// ends with and where.
struct ProgramCase {
  const char* name;
  const char* source;
  const char* output;
  const char* error = "";  // substring of "Class: message"; empty: no error
  // 1-based position of the error; a line of 0 means the position is not checked.
  int line = 0;
  int column = 0;
};

// Expected output joins every Print followed by '|'. Numeric rows pin 32-bit behaviour: 2147483647
// + 1 prints -2147483648, MaxInt * 2 prints -2, and -1 shr 28 gives 15; div and mod truncate, so
// -7 div 2 is -3 and 7 mod -2 is 1. Error columns point at the start of the failing statement or
// target, for example column 38 is the a of a[2] in the range-check row.
const ProgramCase kPrograms[] = {
    {"arithmetic precedence", "begin Print(1 + 2 * 3); Print((1 + 2) * 3); Print(-2 * 3); end.", "7|9|-6|"},
    {"div and mod truncate toward zero",
     "begin Print(7 div 2); Print(-7 div 2); Print(7 mod -2); Print(-7 mod 2); end.", "3|-3|1|-1|"},
    {"real division", "begin Print(7 / 2); Print(1 / 3); Print(10 / 5); end.", "3.5|0.333333333333333|2|"},
    {"integer wraps at 32 bits",
     "var i: Integer; begin i := 2147483647; i := i + 1; Print(i); i := -2147483648; "
     "i := i - 1; Print(i); Print(MaxInt * 2); end.",
     "-2147483648|2147483647|-2|"},
    {"unsigned stays positive",
     "var c: Cardinal; begin Print(2147483648); c := 4294967295; Print(c); Print($FFFFFFFF); "
     "c := c + 1; Print(c); end.",
     "2147483648|4294967295|4294967295|0|"},
    {"int64 arithmetic", "var x: Int64; begin x := 3000000000; x := x * 4; Print(x); end.", "12000000000|"},
    {"shl shr and or xor not",
     "begin Print(1 shl 4); Print($F0 shr 4); Print(6 and 3); Print(6 or 3); Print(6 xor 3); "
     "Print(not 0); Print(-1 shr 28); end.",
     "16|15|2|7|5|-1|15|"},
    {"boolean logic short-circuits",
     "function Boom: Boolean; begin Print('boom'); Result := True; end; "
     "begin Print(False and Boom); Print(True or Boom); Print(True and Boom); "
     "Print(not True); end.",
     "False|True|boom|True|False|"},
    {"comparison chain and precedence",
     "begin Print(1 < 2); Print((1 < 2) and (3 > 4)); Print('abc' < 'abd'); "
     "Print('a' = 'A'); end.",
     "True|False|True|False|"},
    {"string literals quotes and char codes",
     "begin Print('it''s'); Print(#65#66'C'); Print(Length(#13#10)); Print(#$41); end.", "it's|ABC|2|A|"},
    {"floats and exponents", "begin Print(1.5e3); Print(2.5E-3); Print(0.1 + 0.2); Print(1e20); Print(3.0); end.",
     "1500|0.0025|0.3|1E20|3|"},
    {"comments of three kinds", "begin { one } Print(1); (* two *) Print(2); // three\n Print(3); {$R+} end.",
     "1|2|3|"},
    {"identifiers ignore case", "var Total: Integer; begin TOTAL := 5; print(total); end.", "5|"},
    {"if else and nested begin",
     "var i: Integer; begin for i := 1 to 3 do if i = 2 then Print('two') else begin "
     "Print(i); end; end.",
     "1|two|3|"},
    {"case with lists ranges strings and else",
     "procedure P(x: Variant); begin case x of 1, 2: Print('low'); 3..5: Print('mid'); "
     "'a': Print('letter'); else Print('other'); end; end; "
     "begin P(1); P(4); P('a'); P(9); end.",
     "low|mid|letter|other|"},
    {"for downto and loop variable", "var i: Integer; begin for i := 3 downto 1 do Print(i); end.", "3|2|1|"},
    {"while repeat break continue",
     "var i: Integer; begin i := 0; while True do begin Inc(i); if i = 2 then Continue; "
     "if i > 4 then Break; Print(i); end; repeat Dec(i) until i < 3; Print(i); end.",
     "1|3|4|2|"},
    {"var out and const parameters",
     "procedure Swap(var a, b: Integer); var t: Integer; begin t := a; a := b; b := t; end; "
     "procedure Make(out s: string); begin s := 'made'; end; "
     "function Twice(const x: Integer): Integer; begin Result := x * 2; end; "
     "var x, y: Integer; s: string; begin x := 1; y := 2; Swap(x, y); Print(x); Print(y); "
     "Make(s); Print(s); Print(Twice(21)); end.",
     "2|1|made|42|"},
    {"array elements as var arguments",
     "procedure Swap(var a, b: Integer); var t: Integer; begin t := a; a := b; b := t; end; "
     "var a: array[0..1] of Integer; begin a[0] := 1; a[1] := 2; Swap(a[0], a[1]); Inc(a[1], 5); "
     "Print(a[0]); Print(a[1]); end.",
     "2|6|"},
    {"default parameters",
     "function Greet(name: string; greeting: string = 'Hello'): string; "
     "begin Result := greeting + ', ' + name; end; "
     "begin Print(Greet('Ann')); Print(Greet('Bo', 'Hi')); end.",
     "Hello, Ann|Hi, Bo|"},
    {"recursion",
     "function Fib(n: Integer): Integer; begin if n < 2 then Result := n else "
     "Result := Fib(n - 1) + Fib(n - 2); end; begin Print(Fib(20)); end.",
     "6765|"},
    {"function name assignment and Exit with value",
     "function A: Integer; begin A := 7; end; "
     "function B(x: Integer): string; begin if x > 0 then Exit('pos'); Result := 'neg'; end; "
     "begin Print(A); Print(B(1)); Print(B(-1)); end.",
     "7|pos|neg|"},
    {"calls without parentheses",
     "function Seven: Integer; begin Result := 7; end; procedure Hello; begin Print('hi'); end; "
     "begin Hello; Print(Seven + 1); end.",
     "hi|8|"},
    {"exit inside try finally runs the finally",
     "procedure P; begin try Print('body'); Exit; Print('never'); finally Print('finally'); "
     "end; end; begin P; Print('after'); end.",
     "body|finally|after|"},
    {"try except catches with on E",
     "begin try raise Exception.Create('bad'); except on E: Exception do "
     "Print(E.ClassName + ': ' + E.Message); end; end.",
     "Exception: bad|"},
    {"handler chosen by class and re-raise",
     "begin try try StrToInt('x'); except on E: EDivByZero do Print('div'); "
     "on E: EConvertError do begin Print('convert'); raise; end; end; except "
     "on E: Exception do Print(E.Message); end; end.",
     "convert|'x' is not a valid integer value|"},
    {"bare except and else of handlers",
     "var i: Integer; begin try i := 0; i := 1 div i; except Print('caught'); end; "
     "try raise EConvertError.Create('c'); except on E: EDivByZero do Print('no'); "
     "else Print('else'); end; end.",
     "caught|else|"},
    {"finally runs when an exception passes",
     "begin try try raise Exception.Create('x'); finally Print('cleanup'); end; "
     "except Print('outer'); end; end.",
     "cleanup|outer|"},
    {"with reaches object members",
     "var L: TStringList; begin L := TStringList.Create; with L do begin Add('a'); Add('b'); "
     "Print(Count); end; Print(L[1]); Print(L.Strings[0]); L.Free; end.",
     "2|b|a|"},
    {"constant case labels inside with",
     "type TKind = (kA, kB); var L: TStringList; begin L := TStringList.Create; "
     "with L do case Count + 1 of kB: Print('one'); else Print('other'); end; end.",
     "one|"},
    {"set literals and in",
     "type TMsg = (mbYes, mbNo, mbCancel); var c: string; begin Print(mbNo in [mbYes, mbNo]); "
     "Print(mbCancel in [mbYes, mbNo]); c := 'q'; Print(c in ['a'..'z']); "
     "Print(5 in [1..4, 6]); end.",
     "True|False|True|False|"},
    {"static and dynamic arrays",
     "var a: array[1..3] of Integer; d: array of string; i: Integer; "
     "begin for i := 1 to 3 do a[i] := i * i; Print(a[3]); Print(Low(a)); Print(High(a)); "
     "SetLength(d, 2); d[0] := 'x'; d[1] := 'y'; Print(d[0] + d[1]); Print(Length(d)); end.",
     "9|1|3|xy|2|"},
    {"two-dimensional array",
     "var g: array[0..1, 0..2] of Integer; begin g[1, 2] := 5; g[0][1] := 3; "
     "Print(g[1][2] + g[0, 1]); end.",
     "8|"},
    {"static array assignment copies",
     "type T3 = array[0..2] of Integer; var a, b: T3; begin a[0] := 1; b := a; b[0] := 2; "
     "Print(a[0]); Print(b[0]); end.",
     "1|2|"},
    {"constants and typed declarations",
     "const N = 10; Name = 'K' + 'R'; Mask = $FF; var x: Integer = 3; "
     "begin Print(N * x); Print(Name); Print(Mask); end.",
     "30|KR|255|"},
    {"string indexing counts UTF-16 units",
     "var s: string; begin s := 'h\xC3\xA9llo\xF0\x9F\x98\x80'; Print(Length(s)); Print(s[2]); "
     "s[1] := 'H'; Print(Copy(s, 1, 5)); Print(Pos('llo', s)); end.",
     "7|\xC3\xA9|H\xC3\xA9llo|3|"},
    {"text functions",
     "var s: string; begin s := 'abcdef'; Delete(s, 2, 2); Print(s); Insert('XY', s, 2); "
     "Print(s); Print(UpperCase('abc')); Print(LowerCase('\xC3\x84X')); Print(Trim('  a  ')); "
     "Print(Copy('abc', 2, 100)); Print(Copy('abc', 5, 1)); "
     "Print(StringReplace('aXbX', 'x', '-', [rfReplaceAll, rfIgnoreCase])); end.",
     "adef|aXYdef|ABC|\xC3\xA4x|a|bc||a-b-|"},
    {"format and number text",
     "begin Print(Format('%s=%d (%5.2f) %x %%', ['n', 42, 3.14159, 255])); "
     "Print(IntToStr(-12)); Print(FloatToStr(2.5)); Print(IntToHex(255, 4)); "
     "Print(StrToIntDef('zz', -1)); end.",
     "n=42 ( 3.14) FF %|-12|2.5|00FF|-1|"},
    {"variant conversions",
     "var v: Variant; i: Integer; s: string; b: Boolean; begin Print(v + 1); Print('[' + v + ']'); "
     "v := '12'; Print(v + 3); Print(v + '3'); i := '7'; Print(i * 2); s := 3.5; Print(s); "
     "b := True; s := b; Print(s); Print(VarIsEmpty(Unassigned)); end.",
     "1|[]|15|123|14|3.5|True|True|"},
    {"text that is no number fails as a number", "var i: Integer; begin i := 'abc'; end.", "",
     "EVariantTypeCastError: Could not convert variant of type (String) into type (Integer)", 1, 23},
    {"division by zero", "var i: Integer; begin i := 0;\n  Print(10 div i); end.", "", "EDivByZero: Division by zero",
     2, 3},
    {"uncaught raise keeps its class and place", "begin\n  Print('x');\n  raise EConvertError.Create('no');\nend.",
     "x|", "EConvertError: no", 3, 3},
    {"range check on arrays", "var a: array[0..1] of Integer; begin a[2] := 1; end.", "", "ERangeError", 1, 38},
    {"nil object member", "var L: TStringList; begin L.Add('x'); end.", "", "EAccessViolation", 1, 27},
    {"Halt is not caught", "begin try Print('a'); Halt; Print('b'); except Print('caught'); end; Print('c'); end.",
     "a|"},
    {"Halt skips finally blocks too", "begin try Halt; finally Print('fin'); end; end.", ""},
    {"is and as",
     "var o: TObject; begin o := TStringList.Create; Print(o is TStringList); "
     "Print(o is Exception); Print((o as TStringList).Count); end.",
     "True|False|0|"},
    {"main block result of program header and uses",
     "program Test; uses SysUtils, Classes; begin Print(IntToStr(5)); end.", "5|"},
    {"deep recursion is stopped", "procedure R; begin R; end; begin R; end.", "", "EStackOverflow: Stack overflow"},
};

// Runs every row of kPrograms as its own test case.
class ProgramTest : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(ProgramTest, PrintsOrFails) {
  const ProgramCase& c = GetParam();
  ScriptRunner runner;
  // Output is compared even for rows that end in an error, so whatever is printed before the
  // failure must match exactly, for example "x|" for the uncaught raise.
  auto run = runner.Run(c.source);
  EXPECT_EQ(run.output, c.output) << c.name << "\nerror: " << run.error;
  // An empty expected error means the run must end without one, which also covers the Halt rows:
  // Halt stops the program but leaves run.error empty.
  if (*c.error == '\0') {
    EXPECT_EQ(run.error, "") << c.name;
  } else {
    EXPECT_NE(run.error.find(c.error), std::string::npos) << c.name << ": " << run.error;
    // Rows that leave line at 0, such as the stack overflow, skip the position check.
    if (c.line) {
      EXPECT_EQ(run.line, c.line) << c.name;
      EXPECT_EQ(run.column, c.column) << c.name;
    }
  }
}

// gtest accepts only letters, digits and underscores in parameter names, so every other character
// becomes '_': "div and mod truncate toward zero" turns into div_and_mod_truncate_toward_zero.
std::string CaseName(const ::testing::TestParamInfo<ProgramCase>& info) {
  std::string name;
  // The unsigned char cast keeps isalnum defined for the bytes above 127 that UTF-8 text would
  // bring.
  for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Language, ProgramTest, ::testing::ValuesIn(kPrograms), CaseName);

// Unlike ProgramCase, every syntax row gives a line and column, and both are always checked.
struct SyntaxCase {
  const char* name;
  const char* source;
  const char* message;
  int line;
  int column;
};

const SyntaxCase kSyntaxErrors[] = {
    {"missing semicolon between declarations", "var x: Integer\nbegin end.", "';' expected but 'begin' found", 2, 1},
    {"undeclared identifier", "begin\n  x := 1;\nend.", "Undeclared identifier: 'x'", 2, 3},
    {"unterminated string", "begin\n  Print('abc);\nend.", "Unterminated string", 2, 9},
    {"missing end", "begin\n  Print(1);\n", "'END' expected", 1, 1},
    {"then expected", "begin if 1 = 1 Print(1); end.", "'THEN' expected", 1, 16},
    {"too many arguments", "procedure P(a: Integer); begin end; begin P(1, 2); end.", "Too many actual parameters", 1,
     44},
    {"not enough arguments", "procedure P(a: Integer); begin end; begin P; end.", "Not enough actual parameters", 1,
     43},
    {"var argument needs a variable", "procedure P(var a: Integer); begin end; begin P(1); end.", "var parameters", 1,
     48},
    {"illegal character", "begin\n  ? \nend.", "Illegal character", 2, 3},
    {"break outside a loop", "begin Break; end.", "outside a loop", 1, 7},
    {"unknown type", "var x: TNothing; begin end.", "Unknown type: 'TNothing'", 1, 8},
    {"unknown exception class", "begin try except on E: ENope do ; end; end.", "Unknown exception class", 1, 24},
    {"redeclared identifier", "var a: Integer; a: string; begin end.", "redeclared", 1, 17},
    {"unit not found", "uses Nowhere; begin end.", "Unit not found", 1, 6},
};

class SyntaxErrorTest : public ::testing::TestWithParam<SyntaxCase> {};

// Uses a bare Engine and calls Compile directly, so the CompileError itself is inspected rather
// than the text a run reports.
TEST_P(SyntaxErrorTest, ReportsLineAndColumn) {
  const SyntaxCase& c = GetParam();
  Engine engine;
  engine.main_script().SetSourceUtf8(c.source);
  // The unit is named "probe.zvx", yet unit() below must give "probe": the error drops the
  // extension.
  engine.main_script().set_unit_name("probe.zvx");
  try {
    engine.Compile();
    // FAIL returns from the test function, so a source that compiles never reaches the check on
    // compiled() below.
    FAIL() << c.name << ": compiled";
  } catch (const CompileError& e) {
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    EXPECT_EQ(e.line(), c.line) << c.name << ": " << e.Describe();
    EXPECT_EQ(e.column(), c.column) << c.name << ": " << e.Describe();
    EXPECT_EQ(e.unit(), "probe") << c.name;
  }
  // A failed compile must leave the engine not compiled.
  EXPECT_FALSE(engine.compiled());
}

// Same renaming as CaseName, for the syntax rows.
std::string SyntaxName(const ::testing::TestParamInfo<SyntaxCase>& info) {
  std::string name;
  for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Language, SyntaxErrorTest, ::testing::ValuesIn(kSyntaxErrors), SyntaxName);

}  // namespace
}  // namespace kestrune::scripter

namespace kestrune::scripter {
namespace {

// Concatenates text count times; a count of 0 or less gives an empty string.
std::string Repeat(const std::string& text, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += text;
  return out;
}

// Each source nests one construct 5000 or 20000 levels deep, and each must end in a "Nesting
// deeper than" error instead of a crash. The flat-looking chain of 20000 additions must give the
// same error.
TEST(LanguageNestingTest, DeepNestingIsACompileErrorNotACrash) {
  const struct {
    const char* name;
    std::string source;
  } cases[] = {
      {"parentheses", "var x: Integer; begin x := " + Repeat("(", 20000) + "1" + Repeat(")", 20000) + "; end."},
      {"begin blocks", "begin " + Repeat("begin ", 5000) + Repeat("end; ", 5000) + "end."},
      {"unary minus", "var x: Integer; begin x := " + Repeat("-", 20000) + "x; end."},
      {"if chains", "var x: Integer; begin " + Repeat("if x = 0 then ", 5000) + "x := 1; end."},
      {"a long chain of operators", "var x: Integer; begin x := x" + Repeat(" + x", 20000) + "; end."},
  };
  for (const auto& c : cases) {
    // A fresh runner per case, so one failed compile cannot affect the next.
    testing::ScriptRunner runner;
    const auto run = runner.Run(c.source);
    EXPECT_NE(run.error.find("Nesting deeper than"), std::string::npos) << c.name << ": " << run.error;
  }
  // What real scripts nest stays well inside the bound.
  testing::ScriptRunner runner;
  // Worked value: the 100 parentheses build ((1 + 1) + 1)... with 100 additions, so x is 101, and
  // the statement inside 100 nested begin blocks adds 1 more, so Print shows 102.
  const auto run = runner.Run("var x: Integer; begin x := " + Repeat("(", 100) + "1" + Repeat(" + 1)", 100) + "; " +
                              Repeat("begin ", 100) + "x := x + 1" + Repeat("; end", 100) + "; Print(x); end.");
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.output, "102|");
}

TEST(LanguageNestingTest, RecursionThroughDeepStatementsIsACatchableStackOverflow) {
  // Each call holds 200 nested blocks: the stack runs out long before the call count does.
  const std::string body = Repeat("begin ", 200) + "if n > 0 then R(n - 1)" + Repeat("; end", 200);
  testing::ScriptRunner runner;
  // R(100000) would need 100000 frames of 200 nested blocks each. The overflow becomes an
  // EStackOverflow script exception that unwinds every frame to the single handler, so the class
  // is printed once and run.error stays empty.
  const auto run = runner.Run("procedure R(n: Integer); begin " + body +
                              "; end; begin try R(100000); except on E: Exception do Print(E.ClassName); end; end.");
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.output, "EStackOverflow|");
}

}  // namespace
}  // namespace kestrune::scripter
