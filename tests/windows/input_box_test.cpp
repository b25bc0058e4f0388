// The input box: the question it puts (a leading star hides the answer), its captions, and the
// answer it gives back.
#include "windows/input_box.h"
#include "windows/main_window_fixture.h"

namespace kestrune::testing {
namespace {

TEST(InputBoxTest, ALeadingStarHidesTheAnswerAndIsNotShown) {
  struct Case {
    const char* query;
    const char* shown;
    bool masked;
  };
  const Case cases[] = {
      {"Your name?", "Your name?", false},
      {"*Password?", "Password?", true},
      {"**Two stars", "*Two stars", true},
      {"", "", false},
  };
  for (const Case& c : cases) {
    ui::TextPromptRequest request = Tfinput::Question(c.query, "Title", "default", "OK", "Cancel");
    EXPECT_EQ(request.message, c.shown) << c.query;
    ASSERT_EQ(request.fields.size(), 1u);
    EXPECT_EQ(request.fields[0].masked, c.masked) << c.query;
    EXPECT_EQ(request.fields[0].value, "default");
    EXPECT_EQ(request.title, "Title");
  }
}

TEST_F(MainWindowTest, TheInputBoxGivesTheTypedTextOrNothingWhenCancelled) {
  int splash_hidden = 0;
  Tfinput input(app_, window_host_, [&] { ++splash_hidden; });
  struct Case {
    const char* name;
    ui::TextPromptAnswer answer;
    std::string result;
  };
  const Case cases[] = {
      {"typed", std::vector<std::string>{"typed"}, "typed"},
      {"default kept", std::vector<std::string>{"default"}, "default"},
      {"cancelled", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    app_.QueueTextAnswer(c.answer);
    EXPECT_EQ(input.Ask("Question?", "Title", "default"), c.result) << c.name;
  }
  EXPECT_EQ(splash_hidden, 3);
  // Without localized strings the buttons show the shell's own texts.
  EXPECT_EQ(app_.text_prompts().back().ok_caption, "OK");
  EXPECT_EQ(app_.text_prompts().back().cancel_caption, "Cancel");
}

}  // namespace
}  // namespace kestrune::testing
