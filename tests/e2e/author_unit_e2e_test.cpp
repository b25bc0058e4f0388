// kvr-unit as an author runs it: compiling against the shell's own script names, its refusals
// naming unit, line and column, and trying one routine of a compiled unit outside a window.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "support/packed_shell_test.h"
#include "support/scratch_folder.h"

namespace kestrune::testing {
namespace {

class AuthorUnitTest : public ::testing::Test {
 protected:
  ToolRun Tool(const std::string& arguments) { return RunTool(kUnitWriter, arguments); }
  ToolRun Compile(const std::string& unit, const std::string& source) {
    const std::string in = folder_.Write(unit + ".zvs", source);
    return Tool("compile " + Quote(in) + " " + Quote(folder_.File(unit + ".zvx")));
  }

  ScratchFolder folder_;
};

// One method of every group of the script library, each in the unit kind that calls it.
struct LibraryCall {
  const char* group;
  const char* unit;
  const char* statement;
};
const LibraryCall kLibraryCalls[] = {
    {"registry", "main", "WriteRegStr(HKEY_CURRENT_USER, 'Software\\\\K', 'a', 'b');"},
    {"data", "main", "SetGlobalVar('n', 'v', False);"},
    {"utility", "main", "s := GetTemporaryFilename;"},
    {"files", "usermain", "s := ExportAFile('a.txt', 'b.txt', False);"},
    {"pages", "main", "PrintPages;"},
    {"script", "usermain", "RunSimpleProcedure('Other');"},
    {"interface", "usermain", "SetUIProp('crm', 'Visible', 'True');"},
    {"dialogs", "main", "s := InputBox('Title', 'Prompt', 'x');"},
    {"server", "main", "s := StartHTTPServer(''); s := StartMySQLServer('');"},
    {"message box", "main", "MessageBox('Text', 'Title', 0);"},
    {"main form", "mainformui", "main.Caption := 'x'; crm.Visible := True;"},
};

TEST_F(AuthorUnitTest, CompilesACallOfEveryLibraryGroup) {
  for (const LibraryCall& call : kLibraryCalls) {
    const std::string source =
        std::string("procedure Run;\nvar s: Variant;\nbegin\n  ") + call.statement + "\nend;\n\nbegin\nend.\n";
    const ToolRun run = Compile(call.unit, source);
    EXPECT_EQ(run.status, 0) << call.group << ": " << run.output;
  }
}

TEST_F(AuthorUnitTest, CompilesWithTheLibrariesNamedInUses) {
  const ToolRun run = Compile(
      "main", "uses ZV, Dialogs;\n\nprocedure Run;\nbegin\n  SetGlobalVar('n', 'v', False);\nend;\n\nbegin\nend.\n");
  EXPECT_EQ(run.status, 0) << run.output;
}

// A misspelt routine is refused as undeclared at its own place, with and without the main form.
TEST_F(AuthorUnitTest, RefusesAMisspeltRoutineAtItsLineAndColumn) {
  for (const char* unit : {"main", "mainformui"}) {
    const ToolRun run = Compile(unit,
                                "procedure Run;\nbegin\n  SetGlobalVar('a', 'b', False);\n    SetGlobalVr('a', 'b', "
                                "False);\nend;\n\nbegin\nend.\n");
    EXPECT_EQ(run.status, 1) << unit;
    EXPECT_NE(run.output.find(std::string(unit) + "(4,5): Undeclared identifier: 'SetGlobalVr'"), std::string::npos)
        << unit << ": " << run.output;
  }
}

TEST_F(AuthorUnitTest, MainFormIsNotInScopeOfTheMainUnit) {
  const ToolRun run = Compile("main", "procedure Run;\nbegin\n  main.Caption := 'x';\nend;\n\nbegin\nend.\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find("main(3,3): Undeclared identifier: 'main'"), std::string::npos) << run.output;
}

TEST_F(AuthorUnitTest, RunsARoutineAndPrintsItsResult) {
  ASSERT_EQ(Compile("calc",
                    "function Add(a, b: Integer): Integer;\nbegin\n  Result := a + b;\nend;\n\n"
                    "function Shout(s: string): string;\nbegin\n  Result := UpperCase(s) + '!';\nend;\n\n"
                    "procedure Quiet;\nbegin\nend;\n\nbegin\nend.\n")
                .status,
            0);
  const std::string unit = Quote(folder_.File("calc.zvx"));
  struct Case {
    std::string arguments;
    int status;
    std::string output;
  };
  const Case cases[] = {
      {"Add 2 40", 0, "42\n"},
      {"shout hello", 0, "HELLO!\n"},
      {"Quiet", 0, ""},
      {"Missing", 1, "calc.zvx: no routine 'Missing'\n"},
      {"Add 1 2 3", 1, "calc.zvx: 'Add' takes at most 2 arguments, 3 given\n"},
  };
  for (const Case& c : cases) {
    const ToolRun run = Tool("run " + unit + " " + c.arguments);
    EXPECT_EQ(run.status, c.status) << c.arguments << ": " << run.output;
    EXPECT_EQ(run.output, c.output) << c.arguments;
  }
}

// The guide's layout: the interface script uses "Global". kvr-unit finds that unit beside the
// source (its source, or its compiled unit), or in a folder named with --units, so each unit
// can be checked and run before packing; a unit found nowhere is still refused at its place.
TEST_F(AuthorUnitTest, FindsTheUnitsAUnitUsesBesideItOrInAFolderNamed) {
  const std::string global =
      "unit Global;\ninterface\nfunction Greet(Name: string): string;\nimplementation\n"
      "function Greet(Name: string): string;\nbegin\n  Result := 'Hello, ' + Name;\nend;\nend.\n";
  const std::string interface_script =
      "program MainFormUI;\nuses Global;\n\nfunction Title: string;\nbegin\n  main.Caption := Greet('window');\n"
      "  Result := main.Caption;\nend;\n\nbegin\nend.\n";
  fs::create_directories(folder_ / "pc");
  fs::create_directories(folder_ / "shared");
  folder_.Write("pc/mainformui.zvsc", interface_script);
  const std::string out = Quote(folder_.File("ui.zvx"));
  const std::string source = Quote(folder_.File("pc/mainformui.zvsc"));

  ToolRun run = Tool("compile " + source + " " + out + " mainformui.zvsc");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find("MainFormUI(2,6): Unit not found: 'Global'\n"), std::string::npos) << run.output;

  // In a folder the author names, as source.
  folder_.Write("shared/global.zvs", global);
  run = Tool("compile --units " + Quote(folder_.File("shared")) + " " + source + " " + out + " mainformui.zvsc");
  EXPECT_EQ(run.status, 0) << run.output;
  run = Tool("run --units " + Quote(folder_.File("shared")) + " " + out + " Title");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "Hello, window\n");

  // Beside the source, compiled, as it ships in tzvint/pc/.
  ASSERT_EQ(
      Tool("compile " + Quote(folder_.File("shared/global.zvs")) + " " + Quote(folder_.File("pc/global.zvx"))).status,
      0);
  run = Tool("compile " + source + " " + out + " mainformui.zvsc");
  EXPECT_EQ(run.status, 0) << run.output;

  // The source beside it comes before the compiled unit, and a fault in it names that unit and
  // its line.
  folder_.Write("pc/global.zvs",
                "unit Global;\ninterface\nfunction Greet(Name: string): string;\nimplementation\n"
                "function Greet(Name: string): string;\nbegin\n  Result := 'x' + ;\nend;\nend.\n");
  run = Tool("compile " + source + " " + out + " mainformui.zvsc");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(AsciiLower(run.output).find("global(7,"), std::string::npos) << run.output;
}

// Outside the shell a method that needs the publication or a window fails with its name, at
// its place; the interface unit's stand-in form is there to set.
TEST_F(AuthorUnitTest, ARoutineNeedingThePublicationOrAWindowFailsClearly) {
  struct Case {
    const char* unit;
    const char* statement;
    int status;
    const char* output;
  };
  const Case cases[] = {
      {"usermain", "SetGlobalVar('n', 'v', False);", 1, "usermain(3,3): SetGlobalVar: no publication is open\n"},
      {"main", "ExecutePHPScript('<?php echo 1;');", 1, "main(3,3): ExecutePHPScript: no publication is open\n"},
      {"usermain", "PrintPages;", 1, "usermain(3,3): PrintPages: no window is open\n"},
      {"usermain", "MessageBox('Text', 'Title', 0);", 1, "usermain(3,3): MessageBox: no window is open\n"},
      {"global", "SetUIProp('main', 'Caption', 'x');", 1, "global(3,3): SetUIProp: no window is open\n"},
      {"global", "NavigateCommand(2);", 1, "global(3,3): NavigateCommand: no window is open\n"},
      {"mainformui", "main.Caption := 'set on the stand-in form';", 0, ""},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(
        Compile(c.unit, std::string("procedure Store;\nbegin\n  ") + c.statement + "\nend;\n\nbegin\nend.\n").status, 0)
        << c.statement;
    const ToolRun run = Tool("run " + Quote(folder_.File(std::string(c.unit) + ".zvx")) + " Store");
    EXPECT_EQ(run.status, c.status) << c.statement << ": " << run.output;
    EXPECT_EQ(run.output, c.output) << c.statement;
  }
}

// The commands of the docs' first publication, as they stand in docs/publishing.md.
std::vector<std::string> FirstPublicationCommands() {
  std::istringstream doc(ReadTextFile(kSource / "docs/publishing.md"));
  std::vector<std::string> commands;
  bool in_section = false;
  bool in_block = false;
  for (std::string line; std::getline(doc, line);) {
    if (line.starts_with("## ")) in_section = line == "## Your first publication with a script";
    if (!in_section) continue;
    if (line == "```sh" && commands.empty()) {
      in_block = true;
    } else if (line == "```" && in_block) {
      break;
    } else if (in_block && !line.empty()) {
      commands.push_back(line);
    }
  }
  return commands;
}

class AuthorFirstPublicationTest : public PackedShellTest {};

TEST_F(AuthorFirstPublicationTest, RunsAsTheDocsWriteIt) {
  REQUIRE_DISPLAY();
  const std::vector<std::string> commands = FirstPublicationCommands();
  ASSERT_GE(commands.size(), 3u) << "no command block in the docs' first publication";
  // The source folder's files as the docs name them, and the built tools on the PATH.
  const fs::path work = scratch_ / "author";
  fs::create_directories(work / "bin");
  for (const char* folder : {"tests", "examples"}) fs::create_directory_symlink(kSource / folder, work / folder);
  fs::create_symlink(kUnitWriter, work / "bin/kvr-unit");
  fs::create_symlink(kPack, work / "bin/kvr-pack");
  const std::string prefix = "cd " + Quote(work.string()) + " && PATH=" + Quote((work / "bin").string()) + ":$PATH ";

  for (size_t i = 0; i + 1 < commands.size(); ++i) {
    int status = -1;
    const std::string output = RunCommand(prefix + commands[i] + " 2>&1", &status);
    ASSERT_EQ(status, 0) << commands[i] << ":\n" << output;
    if (commands[i].starts_with("kvr-unit run ")) {
      EXPECT_EQ(output, "Hello, world!\n") << commands[i];
    }
    if (commands[i].starts_with("cp -r ")) {
      fs::copy_file(kSource / "tests/e2e/fixtures/author_first/probe/probe.php", work / "first/probe.php");
      WriteTextFile(work / "first/results_folder.php",
                    "<?php return " + Quote((scratch_ / "results").string()) + ";\n");
    }
  }
  // The last line starts the program; the test starts it its own way, on the probe page.
  ASSERT_TRUE(commands.back().starts_with("./first-app ")) << commands.back();
  StartShell(work / "first-app", "http://kestrune.invalid/probe.php");
  const Report first = WaitForReport("first");
  EXPECT_EQ(Field(first, "greeting"), "Hello, world!") << Describe(first);
  ExpectCleanEnd(SIGTERM);
}

}  // namespace
}  // namespace kestrune::testing
