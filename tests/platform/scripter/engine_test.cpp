// The engine's operations: routines by name, nesting, host errors and classes, events,
// Halt, units that use each other, and loading compiled units with bounds checks.
#include <gtest/gtest.h>

#include "platform/scripter/compiled_unit.h"
#include "platform/scripter/engine.h"
#include "platform/scripter/errors.h"
#include "script_runner.h"
#include "unit_writer/unit_writer.h"

namespace kestrune::scripter {
namespace {

using testing::ScriptRunner;

// Routine names match without regard to case: "join" finds Join and "JOIN" runs it. The typed
// array is passed as it stands, while the MakeArray call hands over only strings, which come out
// as the declared parameter types: "7" prints as the Integer 7 and "false" as the Boolean False,
// giving "y7False".
TEST(EngineTest, RunsRoutinesByNameWithTypedValuesOrAVariantArray) {
  ScriptRunner runner;
  Engine& e = runner.engine();
  e.main_script().SetSourceUtf8(
      "function Join(a: string; b: Integer; c: Boolean): string;\n"
      "begin Result := a + IntToStr(b) + BoolToStr(c, True); end;\n"
      "procedure Bump(var n: Integer); begin n := n + 1; end;\n");
  e.Compile();
  EXPECT_NE(e.RoutineByName("join"), nullptr);
  EXPECT_EQ(e.RoutineByName("Missing"), nullptr);
  const Variant typed[] = {Variant(u"x"), Variant(int32_t{5}), Variant(true)};
  EXPECT_EQ(e.ExecuteSubroutine(u"JOIN", typed).ToUtf8(), "x5True");
  EXPECT_EQ(e.ExecuteSubroutine(u"Join", MakeArray({Variant(u"y"), Variant(u"7"), Variant(u"false")})).ToUtf8(),
            "y7False");
  const Variant one[] = {Variant(int32_t{1})};
  // Bump declares a var parameter; handing it an element of a const array is accepted, and the
  // test checks only that the call does not throw, not what becomes of the element.
  EXPECT_NO_THROW(e.ExecuteSubroutine(u"Bump", one));
  // A name with no routine behind it raises ScriptError rather than returning an empty Variant.
  EXPECT_THROW(e.ExecuteSubroutine(u"Nothing", one), ScriptError);
}

// running_depth counts the ExecuteSubroutine calls in progress on the engine. Tracing Count(3):
// Again sees depth 1 and calls Count(2), whose Again sees depth 2, down to Again(0) at depth 4,
// which returns 0; each of the four Count frames adds 1 on the way out, so the result is 4 and
// depths reads 1, 2, 3, 4.
TEST(EngineTest, NestedCallsIntoTheSameEngineCountAsRunning) {
  ScriptRunner runner;
  Engine& e = runner.engine();
  std::vector<int> depths;
  e.AddFunction("Again", 1, 1, [&](CallContext& ctx, Args& a) {
    depths.push_back(ctx.engine.running_depth());
    const int n = a[0].ToInt32();
    if (n == 0) return Variant(int32_t{0});
    const Variant next[] = {Variant(int32_t{n - 1})};
    // Re-entering the same engine from inside a host function is allowed; the nested call's
    // Variant goes straight back into the outer expression Again(n) + 1.
    return ctx.engine.ExecuteSubroutine(u"Count", next);
  });
  e.main_script().SetSourceUtf8("function Count(n: Integer): Integer; begin Result := Again(n) + 1; end;");
  e.Compile();
  EXPECT_FALSE(e.running());
  const Variant three[] = {Variant(int32_t{3})};
  EXPECT_EQ(e.ExecuteSubroutine(u"Count", three).ToInt32(), 4);
  EXPECT_EQ(depths, (std::vector<int>{1, 2, 3, 4}));
  // running() is false again once the outermost call has returned, whatever depth the nesting
  // reached.
  EXPECT_FALSE(e.running());
}

// A host function may throw a plain C++ exception or ScriptRaise. A std::runtime_error reaches the
// script as class Exception with what() as its Message, while ScriptRaise names its own class, so
// an on E: EConvertError handler can select it.
TEST(EngineTest, HostErrorsAreCatchableByClass) {
  ScriptRunner runner;
  runner.engine().AddFunction("Fails", 1, 1, [](CallContext&, Args& a) -> Variant {
    if (a[0].ToInt32() == 1) throw std::runtime_error("disk full");
    throw ScriptRaise("EConvertError", "bad number");
  });
  auto run = runner.Run(
      "begin\n"
      "  try Fails(1); except on E: Exception do Print(E.ClassName + '/' + E.Message); end;\n"
      "  try Fails(2); except on E: EConvertError do Print(E.ClassName + '/' + E.Message); end;\n"
      "  Fails(1);\n"
      "end.");
  // Each Print appends its text followed by '|'; the third, unguarded Fails(1) prints nothing and
  // instead becomes run.error.
  EXPECT_EQ(run.output, "Exception/disk full|EConvertError/bad number|");
  EXPECT_EQ(run.error, "Exception: disk full");
  EXPECT_EQ(run.line, 4);
  EXPECT_EQ(run.column, 3);
}

// The call chain is Outer (script), Inner (host), Deep (script), StopNow (host), and StopNow calls
// Halt.
TEST(EngineTest, HaltFromTheHostUnwindsEveryNestedCall) {
  ScriptRunner runner;
  Engine& e = runner.engine();
  e.AddFunction("Inner", 0, 0, [&](CallContext& ctx, Args&) {
    return ctx.engine.ExecuteSubroutine(u"Deep", std::span<const Variant>());
  });
  e.AddFunction("StopNow", 0, 0, [&](CallContext& ctx, Args&) {
    ctx.engine.Halt();
    return Variant();
  });
  e.main_script().SetSourceUtf8(
      "procedure Deep; begin try StopNow; Print('deep'); except Print('caught'); end; end;\n"
      "procedure Outer; begin try Inner; finally Print('outer finally'); end; Print('after'); end;\n");
  e.Compile();
  // Halt unwinds through both host frames, and the outermost ExecuteSubroutine returns normally
  // instead of throwing to the caller.
  EXPECT_NO_THROW(e.ExecuteSubroutine(u"Outer", std::span<const Variant>()));
  // Halt stops at once: no handler and no finally block runs any more.
  EXPECT_EQ(runner.output(), "");
  EXPECT_FALSE(e.running());
  // The engine runs again afterwards.
  runner.output().clear();
  // No reset call sits between the halted run and this one: new source and a Compile are all it
  // takes.
  e.main_script().SetSourceUtf8("procedure P; begin Print('again'); end;");
  e.Compile();
  e.ExecuteSubroutine(u"P", std::span<const Variant>());
  EXPECT_EQ(runner.output(), "again|");
}

// A host class with a value property, an indexed property, a method and an event.
class ButtonObject : public Object {
 public:
  using Object::Object;
  // Read and written by the script's Caption property through the getter and setter below.
  std::u16string caption;
  // Holds whatever the script assigns to OnClick, here its Clicked procedure, and keeps it after
  // the unit Clicked came from has been replaced.
  Variant on_click;
  // Reached only through the Values[i] property, which has a getter and no setter; at()
  // bounds-checks the index, and Values[2] reads 30.
  std::vector<int> values = {10, 20, 30};
};

// Builds the TButton description once: the lambda runs only while the function-local static cls is
// first initialised, and every later call returns the same HostClass. Its parent is
// TObjectClass(), and the script passes the button where it declares Sender: TObject.
const HostClass& ButtonClass() {
  static const HostClass* cls = [] {
    static HostClass c("TButton", &TObjectClass());
    HostProperty caption;
    caption.name = "Caption";
    caption.getter = [](CallContext&, const ObjectRef& s, Args&) {
      return Variant(static_cast<ButtonObject&>(*s).caption);
    };
    caption.setter = [](CallContext&, const ObjectRef& s, Args&, const Variant& v) {
      static_cast<ButtonObject&>(*s).caption = v.ToString();
    };
    c.AddProperty(caption);
    HostProperty values;
    values.name = "Values";
    // One index argument, which arrives in the getter's Args as i[0].
    values.index_count = 1;
    values.getter = [](CallContext&, const ObjectRef& s, Args& i) {
      return Variant(static_cast<int32_t>(static_cast<ButtonObject&>(*s).values.at(i[0].ToInt32())));
    };
    c.AddProperty(values);
    HostProperty click;
    click.name = "OnClick";
    // Marked as an event: the test assigns the script procedure Clicked to it and later runs it
    // through CallHandler.
    click.kind = PropertyKind::kEvent;
    click.getter = [](CallContext&, const ObjectRef& s, Args&) { return static_cast<ButtonObject&>(*s).on_click; };
    click.setter = [](CallContext&, const ObjectRef& s, Args&, const Variant& v) {
      static_cast<ButtonObject&>(*s).on_click = v;
    };
    c.AddProperty(click);
    HostMethod press;
    press.name = "Click";
    // Click runs whatever handler is stored, passing the button itself as the single Sender
    // argument; CallHandler's result becomes the method's result.
    press.body = [](CallContext& ctx, const ObjectRef& s, Args&) {
      const Variant args[] = {Variant(s)};
      return ctx.engine.CallHandler(static_cast<ButtonObject&>(*s).on_click, args);
    };
    c.AddMethod(press);
    return &c;
  }();
  return *cls;
}

// Object and member names ignore case (BTNNEXT.caption), and the with block reads and writes the
// same object, so caption ends as "Next!". The unknown member ends the run after all the earlier
// output.
TEST(EngineTest, HostObjectsPropertiesMethodsAndEvents) {
  ScriptRunner runner;
  auto button = std::make_shared<ButtonObject>(&ButtonClass());
  // DefineClass makes the type name TButton usable in the script, as in the cast TButton(Sender),
  // and AddObject binds the shared instance to the global name btnNext.
  runner.engine().DefineClass(ButtonClass());
  runner.engine().AddObject("btnNext", button);
  auto run = runner.Run(
      "procedure Clicked(Sender: TObject); begin Print('clicked ' + TButton(Sender).Caption); end;\n"
      "begin\n"
      "  btnNext.Caption := 'Next';\n"
      "  Print(BTNNEXT.caption);\n"
      "  Print(btnNext.Values[2]);\n"
      "  btnNext.OnClick := Clicked;\n"
      "  btnNext.Click;\n"
      "  with btnNext do Caption := Caption + '!';\n"
      "  btnNext.Nothing := 1;\n"
      "end.");
  EXPECT_EQ(run.output, "Next|30|clicked Next|");
  EXPECT_EQ(button->caption, u"Next!");
  EXPECT_NE(run.error.find("Unknown member 'Nothing' of class TButton"), std::string::npos) << run.error;
  EXPECT_EQ(run.line, 9);
  // The handler's unit is gone once the engine compiles other source: the event calls nothing.
  runner.output().clear();
  runner.engine().main_script().SetSourceUtf8("begin end.");
  runner.engine().Compile();
  // CallHandler on that stale handler, with no arguments, returns an Unassigned Variant instead of
  // throwing.
  EXPECT_TRUE(runner.engine().CallHandler(button->on_click, {}).IsUnassigned());
  EXPECT_EQ(runner.output(), "");
}

// The library script's unit name matches the name after uses. Its routine and constant are
// reachable bare and qualified as Global.Twice, and its variable Counter is shared between them:
// after the two calls it reads 2.
TEST(EngineTest, UnitsUseEachOther) {
  ScriptRunner runner;
  Engine& e = runner.engine();
  Script& lib = e.AddScript();
  lib.set_unit_name("Global");
  lib.SetSourceUtf8(
      "unit Global; interface\nconst Greeting = 'hi';\nvar Counter: Integer;\n"
      "function Twice(x: Integer): Integer;\nimplementation\n"
      "function Twice(x: Integer): Integer; begin Counter := Counter + 1; Result := 2 * x; end;\nend.");
  auto run = runner.Run(
      "uses Global;\nbegin Print(Twice(4)); Print(Global.Twice(1)); Print(Counter); "
      "Print(Greeting); end.");
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.output, "8|2|2|hi|");
}

// The same runner runs the source twice. With the switch off the error mentions "switched off";
// once it is on, labs(-5) prints 5 and strlen('abc') 3, and the missing symbol shows up only as
// the error of the third call, after both prints.
TEST(EngineTest, ExternalCallsFollowTheSwitch) {
  ScriptRunner runner;
  const char* source =
      "function labs(x: Integer): Integer; external 'libc.so.6';\n"
      "function strlen(s: string): Int64; external 'libc.so.6';\n"
      "function nothing_here(x: Integer): Integer; external 'libc.so.6';\n"
      "begin Print(labs(-5)); Print(strlen('abc')); nothing_here(1); end.";
  auto off = runner.Run(source);
  EXPECT_NE(off.error.find("switched off"), std::string::npos) << off.error;
  runner.engine().SetAllowExternalCalls(true);
  auto on = runner.Run(source);
  EXPECT_EQ(on.output, "5|3|");
  EXPECT_NE(on.error.find("EExternalError: External function nothing_here not found"), std::string::npos) << on.error;
}

TEST(CompiledUnitTest, LoadsWhatTheWriterWrites) {
  Engine e;
  // CompileToUnit produces the container bytes; loading them marks the engine compiled and sets
  // the script's unit name to the stored name with its extension kept.
  const std::string bytes = tools::CompileToUnit("dialog1.zvx", "function F: Integer; begin Result := 42; end;");
  e.LoadCodeFromStream(e.main_script(), bytes);
  EXPECT_TRUE(e.compiled());
  EXPECT_EQ(e.main_script().unit_name(), "dialog1.zvx");
  EXPECT_EQ(e.ExecuteSubroutine(u"F", std::span<const Variant>()).ToInt32(), 42);
}

// Each damaged container comes from one good one by a single change: byte 0 for the magic, byte 4
// for the version, byte 8 for the case labelled as a name longer than the data, the last byte for
// the checksum, or by cutting or extending the bytes.
TEST(CompiledUnitTest, RejectsDamagedContainersAndLeavesTheScriptEmpty) {
  const std::string good = tools::WriteCompiledUnit("u.zvx", "procedure P; begin end;");
  std::string bad_magic = good;
  bad_magic[0] = 'X';
  std::string bad_version = good;
  // 9 is the version the message must name, as "format version 9".
  bad_version[4] = 9;
  std::string bad_checksum = good;
  bad_checksum.back() ^= 1;
  std::string long_name = good;
  long_name[8] = static_cast<char>(0xFF);
  const struct {
    const char* name;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"empty", "", "wrong magic"},
      {"wrong magic", bad_magic, "wrong magic"},
      {"unknown version", bad_version, "format version 9"},
      {"truncated header", good.substr(0, 10), "truncated"},
      {"name longer than the data", long_name, "truncated"},
      {"truncated payload", good.substr(0, good.size() - 3), "truncated"},
      {"bytes after the payload", good + "x", "after its payload"},
      {"checksum mismatch", bad_checksum, "checksum"},
  };
  // Each case gets a fresh engine that first loads a good unit with routine Old, so the checks
  // after the catch show that a failed load leaves no compiled code behind, old or new.
  for (const auto& c : cases) {
    Engine e;
    const std::string ok = tools::WriteCompiledUnit("old.zvx", "procedure Old; begin end;");
    e.LoadCodeFromStream(e.main_script(), ok);
    try {
      e.LoadCodeFromStream(e.main_script(), c.bytes);
      // ADD_FAILURE does not stop the test, so the checks below and the remaining cases still run.
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const FormatError& error) {
      // Any exception other than FormatError leaves the loop and fails the whole test.
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << c.name << ": " << error.what();
    }
    EXPECT_FALSE(e.compiled()) << c.name;
    EXPECT_EQ(e.RoutineByName("Old"), nullptr) << c.name;
  }
}

TEST(CompiledUnitTest, SourceThatDoesNotCompileIsRefusedByTheWriterAndTheEngine) {
  EXPECT_THROW(tools::CompileToUnit("x.zvx", "begin Print(; end."), CompileError);
  Engine e;
  try {
    e.LoadCodeFromStream(e.main_script(), tools::WriteCompiledUnit("x.zvx", "begin\n  x := ; end."));
    FAIL();
  } catch (const CompileError& error) {
    EXPECT_EQ(error.unit(), "x");
    EXPECT_EQ(error.line(), 2);
  }
  EXPECT_FALSE(e.compiled());
}

// Clear drops the added script and keeps one, forgets compiled routines, and keeps the functions
// the runner registered, since UpperCase and Print still work after it.
TEST(EngineTest, ClearEmptiesTheScriptsAndKeepsHostNames) {
  ScriptRunner runner;
  Engine& e = runner.engine();
  e.main_script().SetSourceUtf8("procedure P; begin Print('p'); end;");
  e.Compile();
  e.AddScript();
  e.Clear();
  EXPECT_EQ(e.script_count(), 1u);
  EXPECT_FALSE(e.compiled());
  EXPECT_EQ(e.RoutineByName("P"), nullptr);
  EXPECT_EQ(runner.Run("begin Print(UpperCase('k')); end.").output, "K|");
}

}  // namespace
}  // namespace kestrune::scripter
