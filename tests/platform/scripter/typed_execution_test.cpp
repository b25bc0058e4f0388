// Locals of known types run on unboxed values; globals of the same types run through Variants.
// Each case runs the same statements both ways and must print and fail alike.
#include <gtest/gtest.h>

#include "script_runner.h"

namespace kestrune::scripter {
namespace {

using testing::ScriptRunner;

// A row: Program places the variables and body into both program forms. Output is what both forms
// print. Error is empty when the row finishes; otherwise it is the "Class: message" both forms
// must fail with after printing output.
struct TypedCase {
  const char* name;
  const char* variables;  // declarations, as after "var"
  const char* body;       // statements
  const char* output;     // what both forms print
  const char* error = "";
};

const TypedCase kCases[] = {
    {"Integer wraps at 32 bits", "a, b, c: Integer;",
     "a := 2147483647; b := 1; c := -2147483647 - 1; Print(a + b); Print(a * 2); Print(-a - 2); Print(a * a); "
     "Print(c div -1); Print(c mod -1); Print(-c); Print(c - b); Print(a + b < a);",
     "-2147483648|-2|2147483647|1|-2147483648|0|-2147483648|2147483647|True|"},
    {"Int64 wraps at 64 bits", "x, y: Int64; a: Integer;",
     "x := 9223372036854775807; y := -9223372036854775807 - 1; a := 1; Print(x + a); Print(x * 3); "
     "Print(-x - 2); Print(y div -1); Print(y mod -1); Print(-y); x := a; x := x shl 40; Print(x);",
     "-9223372036854775808|9223372036854775805|9223372036854775807|-9223372036854775808|0|"
     "-9223372036854775808|1099511627776|"},
    {"mixed Integer Int64 and Double", "a: Integer; x: Int64; d: Double;",
     "a := 7; x := 5000000000; d := 2.5; Print(a + x); Print(a * d); Print(x / a); Print(a / 2); Print(x - d); "
     "Print(a < x); Print(d > a); Print(a = 7.0); Print(x * a + d); d := a; Print(d / 4); d := x; Print(d); "
     "x := a; Print(x * x * x * x * x * x * x * x * x * x * x * x);",
     "5000000007|17.5|714285714.285714|3.5|4999999997.5|True|False|True|35000000002.5|1.75|5000000000|"
     "13841287201|"},
    {"division and modulo signs", "a, b: Integer; x, y: Int64;",
     "a := -7; b := 2; x := -7; y := -2; Print(a div b); Print(a mod b); Print(-a mod -b); Print(b div a); "
     "Print(x div y); Print(x mod y); Print(-x mod y); Print(a / b); Print(x / y);",
     "-3|-1|1|0|3|-1|1|-3.5|3.5|"},
    {"integer division by zero", "a, z: Integer;", "a := 5; z := 0; Print('before'); Print(a div z);", "before|",
     "EDivByZero: Division by zero"},
    {"Int64 modulo by zero", "x, z: Int64;", "x := 5; z := 0; Print(x mod z);", "", "EDivByZero: Division by zero"},
    {"real division by zero", "d, z: Double;", "d := 1; z := 0; Print(d / z);", "",
     "EZeroDivide: Floating point division by zero"},
    {"zero by zero", "a, z: Integer;", "a := 0; z := 0; Print(a / z);", "",
     "EInvalidOp: Invalid floating point operation"},
    {"Boolean operators", "p, q: Boolean; a: Integer;",
     "p := True; q := False; a := 3; Print(p and q); Print(p or q); Print(p xor q); Print(not p); Print(p = q); "
     "Print(p > q); Print(q < p); Print(not a); Print((a > 2) and (a < 4)); Print((a > 5) or not q);",
     "False|True|True|False|False|True|True|-4|True|True|"},
    {"conversions when assigning", "i: Integer; x: Int64; d: Double; s: string; b: Boolean; v: Variant;",
     "i := 3; d := i; x := i; Print(d / 2); d := x + 0.5; Print(d); s := i; Print(s + '!'); i := '42'; "
     "Print(i + 1); v := i; i := v + 1; Print(i); i := 2.5; Print(i); i := 3.5; Print(i); x := '12345678901'; "
     "Print(x); i := x; Print(i); b := i; Print(b); v := 'text'; s := v; Print(s); d := '1.25'; Print(d * 2);",
     "1.5|3.5|3!|43|43|2|4|12345678901|-539222987|True|text|2.5|"},
    {"text that is no number", "i: Integer;", "i := 1; i := 'many';", "",
     "EVariantTypeCastError: Could not convert variant of type (String) into type (Integer)"},
    // Equal operands and operands one apart, for each typed form of the comparisons (local and
    // constant, two locals, general operands, widened operands): <= must not be < and so on.
    {"comparisons of equal operands", "a, b: Integer; x, y: Int64; d, e: Double; p, q: Boolean;",
     "a := 5; b := 5; x := 5; y := 5; d := 5; e := 5; p := True; q := True; Print(a <= 5); Print(a >= 5); "
     "Print(a < 5); Print(a > 5); Print(a <= b); Print(a >= b); Print(a < b); Print(a > b); Print(a + 0 "
     "<= b * 1); Print(a - 0 >= b + 0); Print(x <= y); Print(x >= y); Print(x <= a); Print(a >= x); "
     "Print(x < y); Print(x > a); Print(d <= e); Print(d >= e); Print(a <= d); Print(d >= x); Print(d < "
     "e); Print(x > d); Print(p <= q); Print(p >= q); Print(p < q); Print(p > q); Print(a = b); Print(a "
     "<> b); Print(d <> x);",
     "True|True|False|False|True|True|False|False|True|True|True|True|True|True|False|False|True|True|True|True|"
     "False|False|True|True|False|False|True|False|False|"},
    {"comparisons of operands one apart", "a, b: Integer; x, y: Int64; d, e: Double; p, q: Boolean;",
     "a := 4; b := 5; x := 4; y := 5; d := 4.5; e := 5; p := False; q := True; Print(a <= b); Print(b <= "
     "a); Print(a >= b); Print(b >= a); Print(a < b); Print(b > a); Print(b < a); Print(x <= y); Print(y "
     "<= x); Print(y >= x); Print(x >= y); Print(d <= e); Print(e <= d); Print(e >= d); Print(d >= e); "
     "Print(a <= d); Print(d >= x); Print(d <= x); Print(p <= q); Print(q <= p); Print(p >= q); Print(q "
     ">= p); Print(b <= 4); Print(a >= 5); Print(x + 1 <= y); Print(y - 1 >= x + 1);",
     "True|False|False|True|True|True|False|True|False|True|False|True|False|True|False|True|True|False|True|"
     "False|False|True|False|False|True|False|"},
    {"a typed local updated with a Variant", "i: Integer; x: Int64; v: Variant;",
     "i := 5; x := 7; v := 3; i := i + v; x := x * v; Print(i); Print(x); v := 5000000000; i := i - v; "
     "x := x + v; Print(i); Print(x); v := '4'; i := i * v; x := x - v; Print(i); Print(x); v := 2.5; "
     "i := i + v; x := x * v; Print(i); Print(x); i := 2147483647; v := 1; i := i + v; Print(i); "
     "x := 9223372036854775807; x := x + v; Print(x); v := 'many'; i := i - v;",
     "8|21|-705032696|5000000021|1474836512|5000000017|1474836514|12500000042|-2147483648|"
     "-9223372036854775808|",
     "EVariantTypeCastError: Could not convert variant of type (String) into type (Double)"},
    {"array elements stored", "a: array of Integer; v: array of Variant; s: string; i: Integer;",
     "SetLength(a, 3); SetLength(v, 2); i := 1; a[i] := 7; a[i + 1] := a[i] * 2; a[0] := '5'; v[0] := 'x'; "
     "v[1] := a[2]; a[2] := 2.5; s := 'abc'; s[2] := 'Z'; Print(a[0] + a[1] + a[2]); Print(v[0] + IntToStr(v[1])); "
     "Print(s); a := v; a[0] := 3.5; Print(a[0]); a[5] := 1;",
     "14|x14|aZc|3.5|", "ERangeError: Range check error: index 5 outside 0..1"},
    {"loops on typed counters", "i, n: Integer; x: Int64; d: Double;",
     "n := 0; x := 0; d := 0; for i := 10 downto 1 do begin x := x + i * i; d := d + i / 4; end; "
     "while n < 5 do n := n + 2; repeat n := n - 3 until n < 0; Print(x); Print(d); Print(n); Print(i);",
     "385|13.75|-3|1|"},
};

// The case with its variables as locals of a procedure (typed) or as globals (Variants).
std::string Program(const TypedCase& c, bool typed) {
  // Typed form: the variables are locals of T. Both prefixes come to 24 characters plus the
  // declarations: "procedure T; var " (17) + " begin " (7), against "var " (4) + " procedure T;
  // begin " (20). The body therefore starts at the same column in both forms.
  if (typed) return std::string("procedure T; var ") + c.variables + " begin " + c.body + " end; begin T; end.";
  // Globals form: T reads and writes program-level variables.
  return std::string("var ") + c.variables + " procedure T; begin " + c.body + " end; begin T; end.";
}

class TypedExecutionTest : public ::testing::TestWithParam<TypedCase> {};

TEST_P(TypedExecutionTest, LocalsAndGlobalsAgree) {
  const TypedCase& c = GetParam();
  ScriptRunner runner;
  // Both runs use one runner, and each Run clears the output; the results are kept in separate
  // ScriptRun values.
  const auto typed = runner.Run(Program(c, true));
  const auto untyped = runner.Run(Program(c, false));
  // The error is streamed with the output check, so a mismatch shows what the script raised.
  EXPECT_EQ(typed.output, c.output) << typed.error;
  EXPECT_EQ(untyped.output, c.output) << untyped.error;
  EXPECT_EQ(typed.error, c.error);
  EXPECT_EQ(untyped.error, c.error);
  // Both forms put the body at the same column: the error is reported at the same statement.
  EXPECT_EQ(typed.column, untyped.column);
}

std::string CaseName(const ::testing::TestParamInfo<TypedCase>& info) {
  std::string name;
  for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

// The rows appear as Language/TypedExecutionTest.LocalsAndGlobalsAgree/ followed by the row's
// CaseName.
INSTANTIATE_TEST_SUITE_P(Language, TypedExecutionTest, ::testing::ValuesIn(kCases), CaseName);

// A var parameter without a type (or of another type) may store anything in the caller's
// typed variable, also when it is handed on, or when the routine is called before it is
// declared; the variable then holds that value as the untyped engine holds it.
TEST(TypedExecutionTest, VariablesGivenToOtherVarParametersHoldWhatWasStored) {
  ScriptRunner runner;
  // Store's untyped var parameter puts a text into an Integer local in three ways. Direct passes
  // the local straight to Store, and ViaRef passes it through HandOn's typed var parameter. Later
  // has Store write into its own Result, and the main block calls Later before its body appears.
  // Each path prints 'text'. Then Later + 1 must convert 'text' for the addition, which stops the
  // script.
  auto run = runner.Run(
      "procedure Store(var v); begin v := 'text'; end;\n"
      "procedure HandOn(var n: Integer); begin Store(n); end;\n"
      "function Later: Integer; forward;\n"
      "function Direct: Integer; var i: Integer; begin i := 1; Store(i); Print(i); Result := 5; end;\n"
      "function ViaRef: Integer; var i: Integer; begin i := 1; HandOn(i); Print(i); Result := 6; end;\n"
      "function Later: Integer; begin Store(Result); end;\n"
      "begin Print(Direct); Print(ViaRef); Print(Later); Print(Later + 1); end.");
  // Output: Direct prints i and then its result 5 is printed, and ViaRef does likewise with 6.
  // Print(Later) prints the text, and Print(Later + 1) prints nothing.
  EXPECT_EQ(run.output, "text|5|text|6|text|");
  // The failed addition of 'text' and 1 is the run's error, since nothing in the script catches
  // it.
  EXPECT_EQ(run.error, "EVariantTypeCastError: Could not convert variant of type (String) into type (Double)");
}

// Depth(n) recurses n times, each frame holding a local string, and returns Length('frame') + n,
// so Guarded(997) prints 5 + 997 = 1002. Guarded(998) goes past the bound: Guarded catches the
// EStackOverflow, prints its class and returns -1. Guarded(10) = 15 afterwards shows the engine
// still runs calls once the overflow is unwound.
TEST(TypedExecutionTest, RecursionStopsAtTheDepthBoundAndCallsWorkAfterwards) {
  ScriptRunner runner;
  auto run = runner.Run(
      "function Depth(n: Integer): Integer; var s: string;\n"
      "begin s := 'frame'; if n = 0 then Result := Length(s) else Result := Depth(n - 1) + 1; end;\n"
      "function Guarded(n: Integer): Integer;\n"
      "begin try Result := Depth(n); except on E: Exception do begin Print(E.ClassName); Result := -1; end; end;"
      " end;\n"
      "begin Print(Guarded(997)); Print(Guarded(998)); Print(Guarded(10)); end.");
  EXPECT_EQ(run.output, "1002|EStackOverflow|-1|15|");
  EXPECT_EQ(run.error, "");
}

// A row: name serves as the test name as it stands. loop is spliced into a procedure where i is an
// Integer and n an Int64 that starts at 0.
struct LoopCase {
  const char* name;
  const char* loop;  // counts n up; StopNow halts the engine at 1000
};

// Without the halt each loop would keep running: the for loop counts to 2000000000, and the while
// and repeat conditions hold as long as n stays non-negative.
const LoopCase kLoops[] = {
    {"for", "for i := 1 to 2000000000 do begin n := n + 1; if n = 1000 then StopNow; end;"},
    {"while", "while n >= 0 do begin n := n + 1; if n = 1000 then StopNow; end;"},
    {"repeat", "repeat n := n + 1; if n = 1000 then StopNow; until n < 0;"},
};

class TypedLoopHaltTest : public ::testing::TestWithParam<LoopCase> {};

// StopNow counts its calls and halts the engine. Halting must end the loop, T and the main block
// at once. Neither Print(n) nor Print('after') runs, Run reports no error, and StopNow is called
// exactly once.
TEST_P(TypedLoopHaltTest, HaltStopsTheLoopAtOnce) {
  ScriptRunner runner;
  int64_t seen = 0;
  // The function is registered on the runner's engine before Run, so the script's StopNow resolves
  // to it; ctx.engine is the engine running the script.
  runner.engine().AddFunction("StopNow", 0, 0, [&](CallContext& ctx, Args&) {
    ++seen;
    ctx.engine.Halt();
    return Variant();
  });
  auto run = runner.Run(std::string("procedure T; var i: Integer; n: Int64; begin n := 0; ") + GetParam().loop +
                        " Print(n); end; begin T; Print('after'); end.");
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(seen, 1);
}

// The row names are single words, so they serve as gtest names as they stand.
INSTANTIATE_TEST_SUITE_P(Language, TypedLoopHaltTest, ::testing::ValuesIn(kLoops),
                         [](const ::testing::TestParamInfo<LoopCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune::scripter
