// kvr-form as an author runs it: the readable text of a component stream to the binary stream
// and back without loss, refusals naming the file and line (an unknown class or property, a
// broken text), the check of a stream made elsewhere, and a publication whose interface script
// merges a stream kvr-form wrote, run as a program.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "support/packed_shell_test.h"
#include "support/scratch_folder.h"

namespace kestrune::testing {
namespace {

const fs::path kAuthorForm = kSource / "tests/e2e/fixtures/author_form";

ToolRun FormTool(const std::string& arguments) { return RunTool(kFormWriter, arguments); }

class AuthorFormTest : public ::testing::Test {
 protected:
  ToolRun Compile(const std::string& text, const std::string& stream = "form.bin") {
    return FormTool("compile " + Quote(folder_.Write("form.txt", text)) + " " + Quote(folder_.File(stream)));
  }
  ScratchFolder folder_;
};

// Every kind of value the format has, nested objects, inherited and positioned children.
constexpr const char* kEveryValue = R"(object Pager: TscToolPager
  Align = alClient
  Anchors = [akLeft, akTop, akRight]
  Color = 16744448
  Height = 70000
  Tag = -3000000000
  Hint = 'It''s '#9'here: été, €'
  Visible = False
  PopupMenu = nil
  Tabs = <
    item
      Caption = 'First'
    end
    item [3]
      Caption = 'Second'
    end>
  Font.Style = []
  ShowHint = True
  inherited Group: TscToolGroupPanel [2]
    Left = 8
    Width = 300
  end
  object Menu: TPopupMenu
    object N1: TMenuItem
      Caption = '%SReload%'
      OnClick = ReloadClick
    end
    object N2: TMenuItem
      Caption = 'a very long caption that does not fit a short string of the format, because it has more than two hundred and fifty-five characters, which the format then writes with its longer length field; the reader of the shell takes both kinds alike, as it must, here'
    end
  end
end
object Clock: TTimer
  Interval = 1500
end
)";

TEST_F(AuthorFormTest, TextToStreamAndBackLosesNothing) {
  for (const std::string& text : {std::string(kEveryValue), ReadTextFile(kAuthorForm / "ui/greeting.txt")}) {
    const ToolRun compiled = Compile(text);
    ASSERT_EQ(compiled.status, 0) << compiled.output;
    EXPECT_EQ(compiled.output, "");
    const ToolRun back = FormTool("text " + Quote(folder_.File("form.bin")));
    ASSERT_EQ(back.status, 0) << back.output;
    EXPECT_EQ(back.output, text);
    // The text of a stream writes the same stream again, byte for byte.
    ASSERT_EQ(Compile(back.output, "again.bin").status, 0);
    EXPECT_EQ(ReadTextFile(folder_.File("again.bin")), ReadTextFile(folder_.File("form.bin")));
    const ToolRun check = FormTool("check " + Quote(folder_.File("form.bin")));
    EXPECT_EQ(check.status, 0) << check.output;
  }
}

// What the text may get wrong, each refused at its own line; nothing is written then.
TEST_F(AuthorFormTest, RefusesWhatTheShellCannotMergeAtItsLine) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"object M: TPopupMenu\n  object N1: TMenuItm\n  end\nend\n", "form.txt(2): unknown class 'TMenuItm'"},
      {"object M: TPopupMenu\n  object N1: TMenuItem\n    Caption = 'x'\n    Captoin = 'y'\n  end\nend\n",
       "form.txt(4): class TMenuItem has no property 'Captoin'"},
      {"object L: TscLabel\n  Font.Sise = 3\nend\n",
       "form.txt(2): property Font of class TscLabel has no property 'Sise'"},
      {"object N1: TMenuItem\n  OnClick = 'Go'\nend\n",
       "form.txt(2): the event OnClick of class TMenuItem takes a routine's name"},
      {"object N1: TMenuItem\n  Caption = 'open\nend\n", "form.txt(2): a text without its closing quote"},
      {"object N1: TMenuItem\n  Caption = 'x'\n", "form.txt(3): 'end' of N1 missing"},
      {"object N1: TMenuItem\n  Caption 'x'\nend\n", "form.txt(2): '=' expected, found '''"},
      {"thing N1: TMenuItem\nend\n", "form.txt(1): 'object' expected, found 'thing'"},
      {"object N1: TMenuItem\n  Tag = 99999999999999999999\nend\n", "form.txt(2): a number out of range"},
      {"object P: TscPanel\n  Data = {0A1}\nend\n", "form.txt(2): binary data with an odd number"},
      {"object P: TscPanel\n  Caption = 'x'\n  Align = alTopp\nend\n",
       "form.txt(3): property Align (TAlign) takes one of alNone, alTop, alBottom, alLeft, alRight, alClient, "
       "alCustom, not 'alTopp'"},
      {"object P: TscPanel\n  Height = 'tall'\nend\n",
       "form.txt(2): property Height (Integer) takes a whole number, not a text"},
      {"object T: TTimer\n  Interval = 1.5\nend\n",
       "form.txt(2): property Interval (Integer) takes a whole number, not a number with a fraction"},
      {"object L: TscLabel\n  Font.Style = [fsBold, fsBlink]\nend\n",
       "form.txt(2): property Style (TFontStyles) takes a set of fsBold, fsItalic, fsUnderline, fsStrikeOut, not "
       "'fsBlink'"},
      {"\n\n", "form.txt(3): no object in the text"},
  };
  for (const Case& c : cases) {
    const ToolRun run = Compile(c.text);
    EXPECT_EQ(run.status, 1) << c.text;
    EXPECT_TRUE(run.output.starts_with(c.message)) << c.text << "\n" << run.output;
    EXPECT_FALSE(fs::exists(folder_.File("form.bin"))) << c.text;
  }
}

// A stream from elsewhere: check names what the shell would skip or refuse; a damaged one is
// refused whole.
TEST_F(AuthorFormTest, CheckNamesTheComponentsTheShellCannotTake) {
  ASSERT_EQ(Compile("object Menu: TPopupMenu\n  object N1: TMenuItem\n    Caption = 'x'\n  end\nend\n").status, 0);
  std::string bytes = ReadTextFile(folder_.File("form.bin"));
  // Same lengths, other names: a class and a property the shell does not have.
  bytes.replace(bytes.find("TMenuItem"), 9, "TMenuItex");
  folder_.Write("other.bin", bytes);
  ToolRun run = FormTool("check " + Quote(folder_.File("other.bin")));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, "other.bin: Menu.N1: unknown class 'TMenuItex'\n");
  bytes = ReadTextFile(folder_.File("form.bin"));
  bytes.replace(bytes.find("Caption"), 7, "Captoin");
  folder_.Write("other.bin", bytes);
  run = FormTool("check " + Quote(folder_.File("other.bin")));
  EXPECT_EQ(run.output, "other.bin: Menu.N1: class TMenuItem has no property 'Captoin'\n");

  folder_.Write("cut.bin", ReadTextFile(folder_.File("form.bin")).substr(0, 20));
  for (const char* command : {"check", "text"}) {
    run = FormTool(std::string(command) + " " + Quote(folder_.File("cut.bin")));
    EXPECT_EQ(run.status, 1) << command;
    EXPECT_TRUE(run.output.starts_with("damaged component stream")) << command << ": " << run.output;
  }
}

class AuthorFormPublicationTest : public PackedShellTest {};

// The interface script merges the stream kvr-form wrote; its panel's "%Key%" caption comes
// localized, and the window's caption shows it.
TEST_F(AuthorFormPublicationTest, TheShellMergesAStreamKvrFormWrote) {
  REQUIRE_DISPLAY();
  const fs::path site = StageSite(kAuthorForm / "site");
  fs::create_directories(site / "tzvint/ui");
  const ToolRun compiled = FormTool("compile " + Quote((kAuthorForm / "ui/greeting.txt").string()) + " " +
                                    Quote((site / "tzvint/ui/greeting.bin").string()));
  ASSERT_EQ(compiled.status, 0) << compiled.output;
  fs::copy_file(kAuthorForm / "ui/mainformui.zvsc", site / "tzvint/pc/mainformui.zvsc",
                fs::copy_options::overwrite_existing);
  const fs::path packed = PackShell(site);
  ASSERT_FALSE(HasFailure());
  StartShell(packed, "http://kestrune.invalid/index.htm");
  EXPECT_FALSE(WaitForWindow("merged Hello from the stream", kShellEventWait).empty()) << "log:\n"
                                                                                       << ReadTextFile(log_);
  ExpectCleanEnd(SIGTERM);
}

}  // namespace
}  // namespace kestrune::testing
