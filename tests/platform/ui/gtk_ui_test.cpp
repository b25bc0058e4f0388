// The GTK back end on a real X server (Xvfb in CI): the loop, posted work, messages, timers,
// window properties and the dialogs.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <unistd.h>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/gtk_native.h"
#include "platform/ui/gtk_ui.h"
#include "support/gtk_test_application.h"
#include "support/keyboard_person.h"

namespace kestrune::ui {
namespace {

using namespace std::chrono_literals;
using testing::SharedGtkApplication;

struct Events : WindowEvents {
  std::vector<uint32_t> messages;
  bool allow_close = true;
  int closes = 0;
  bool OnCloseQuery() override { return allow_close; }
  void OnClose() override { ++closes; }
  void OnMessage(const Message& message) override { messages.push_back(message.id); }
};

TEST(GtkUiTest, WorkFromThreadsAndWindowMessagesArriveOnTheMainThreadInOrder) {
  REQUIRE_DISPLAY();
  Application& app = SharedGtkApplication();
  Events events;
  auto window = app.CreateWindow(events, {"messages", 300, 200});
  auto port = window->Port();
  std::atomic<int> answered{0};
  std::thread worker([&] {
    port->Post(kMsgBrowserCreated);
    port->Post(kMsgFreeWindowParent);
    // The work owns what it uses: a call dropped by its waiter may still run later.
    answered = app.main_thread().Call(
        [&main_thread = app.main_thread()] {
          EXPECT_TRUE(main_thread.IsCurrent());
          return 42;
        },
        {.bound = 10s});
  });
  EXPECT_TRUE(app.RunUntil([&] { return answered.load() == 42 && events.messages.size() == 2; }, 60s));
  worker.join();
  EXPECT_EQ(events.messages, (std::vector<uint32_t>{kMsgBrowserCreated, kMsgFreeWindowParent}));
}

TEST(GtkUiTest, TimersRepeatUntilStopped) {
  REQUIRE_DISPLAY();
  Application& app = SharedGtkApplication();
  int ticks = 0;
  std::unique_ptr<Timer> timer;
  timer = app.CreateTimer(10, [&] {
    if (++ticks == 3) timer->Stop();
  });
  timer->Start();
  EXPECT_TRUE(app.RunUntil([&] { return ticks == 3 && !timer->IsRunning(); }, 60s));
  app.RunUntil([] { return false; }, 60ms);
  EXPECT_EQ(ticks, 3) << "a stopped timer stays stopped";
}

TEST(GtkUiTest, WindowKeepsItsPropertiesAndClosesThroughTheCloseQuery) {
  REQUIRE_DISPLAY();
  Application& app = SharedGtkApplication();
  Events events;
  auto window = app.CreateWindow(events, {"first", 400, 300});
  window->SetTitle("Kestrune");
  window->SetBorder(BorderStyle::kFixed);
  window->SetStayOnTop(true);
  window->Show();
  window->SetBounds({40, 30, 500, 350});
  app.RunUntil([&] { return window->Bounds().width == 500; }, 60s);
  EXPECT_EQ(window->Title(), "Kestrune");
  EXPECT_EQ(window->Bounds().width, 500);
  EXPECT_EQ(window->Bounds().height, 350);
  EXPECT_EQ(window->Border(), BorderStyle::kFixed);
  EXPECT_TRUE(window->StaysOnTop());
  EXPECT_GT(window->MonitorRect().width, 0);
  window->Status().SetText("ready");
  window->Status().SetProgress(150);
  window->Status().SetActivity(true);
  EXPECT_EQ(window->Status().Text(), "ready");
  EXPECT_EQ(window->Status().Progress(), 100);
  EXPECT_TRUE(window->Status().ActivityRunning());
  ASSERT_NE(window->BrowserHost(), nullptr);
  EXPECT_NE(NativeHostContainer(*window->BrowserHost()), nullptr);

  events.allow_close = false;
  gtk_window_close(GTK_WINDOW(NativeWindow(*window)));  // as the close button does
  app.RunUntil([] { return false; }, 50ms);
  EXPECT_TRUE(window->IsVisible());
  events.allow_close = true;
  EXPECT_TRUE(window->Close());
  EXPECT_FALSE(window->IsVisible());
  EXPECT_EQ(events.closes, 1);
  window->FreeBrowserHost();
  EXPECT_EQ(window->BrowserHost(), nullptr);
}

// A person's answer to a save dialog, given by xdotool: keys sent to the dialog's window
// until it has gone (a key sent before the dialog listens is lost, so it is sent again).
TEST(GtkUiTest, ASaveDialogGivesThePathTheUserChoseOrNothingWhenCancelled) {
  REQUIRE_DISPLAY();
  if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool is not installed";
  Application& app = SharedGtkApplication();
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("kestrune-file-dialog-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  struct Case {
    std::string keys;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"key Return", (folder / "proposed.txt").string()},
      {"key ctrl+a type " + (folder / "typed.txt").string() + " && xdotool key Return",
       (folder / "typed.txt").string()},
      {"key Escape", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    auto dialog = app.CreateFileDialog(FileDialogKind::kSave);
    EXPECT_EQ(dialog->Kind(), FileDialogKind::kSave);
    dialog->Options().title = "Kestrune save test";
    dialog->Options().folder = folder.string();
    dialog->Options().file_name = "proposed.txt";
    dialog->Options().overwrite_prompt = true;
    testing::KeyboardPerson person("Kestrune save test", c.keys);
    std::optional<std::string> chosen = dialog->Execute(nullptr);
    person.Answered();
    EXPECT_EQ(chosen, c.expected);
  }
  std::filesystem::remove_all(folder);
}

// A person's answer to a text question, typed with xdotool: plain, hidden (a password), and
// Escape, which cancels as the window's close button does.
TEST(GtkUiTest, ATextQuestionGivesWhatWasTypedOrNothingWhenCancelled) {
  REQUIRE_DISPLAY();
  if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool is not installed";
  Application& app = SharedGtkApplication();
  struct Case {
    bool masked;
    std::string keys;
    TextPromptAnswer expected;
  };
  const Case cases[] = {
      {false, "key ctrl+a type plain && xdotool key Return", std::vector<std::string>{"plain"}},
      // Every typing case selects first: a try whose Return was lost is typed over, not added to.
      {true, "key ctrl+a type s3cret && xdotool key Return", std::vector<std::string>{"s3cret"}},
      {false, "key Return", std::vector<std::string>{"given"}},
      {false, "key Escape", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    TextPromptRequest request;
    request.title = "Kestrune text test";
    request.message = "Answer?";
    request.fields.push_back({"", c.masked ? "" : "given", c.masked});
    testing::KeyboardPerson person("Kestrune text test", c.keys);
    TextPromptAnswer answer = app.AskForText(request, nullptr);
    person.Answered();
    EXPECT_EQ(answer, c.expected);
  }
}

// The visible message box titled caption, or null.
GtkWidget* FindMessageBox(const std::string& caption) {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* w = windows; w && !found; w = w->next) {
    GtkWidget* widget = GTK_WIDGET(w->data);
    const char* title = gtk_window_get_title(GTK_WINDOW(widget));
    if (GTK_IS_MESSAGE_DIALOG(widget) && gtk_widget_get_visible(widget) && title && caption == title) found = widget;
  }
  g_list_free(windows);
  return found;
}

// A person at a choice box: presses one button (an index; -1 closes the box as Escape does) on
// the box running now, and leaves the next press for an idle moment of the box's next run.
struct ChoicePerson {
  std::vector<int> presses;
  std::vector<std::string> labels;
  size_t next = 0;
  bool returned = false;

  static gboolean Press(gpointer data) {
    std::shared_ptr<ChoicePerson>& who = *static_cast<std::shared_ptr<ChoicePerson>*>(data);
    GtkWidget* box = who->returned ? nullptr : FindMessageBox("Kestrune choice test");
    if (!box || who->next >= who->presses.size()) return G_SOURCE_REMOVE;
    if (who->labels.empty()) {
      for (int i = 0; GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(box), i); ++i)
        who->labels.push_back(gtk_button_get_label(GTK_BUTTON(button)));
    }
    const int press = who->presses[who->next++];
    if (press < 0) {
      g_signal_emit_by_name(box, "close");
    } else {
      gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(box), press)));
    }
    // The box's loop ends after this round; an idle source waits for the round of its next run.
    if (who->next < who->presses.size())
      g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &ChoicePerson::Press, new std::shared_ptr<ChoicePerson>(who),
                      [](gpointer p) { delete static_cast<std::shared_ptr<ChoicePerson>*>(p); });
    return G_SOURCE_REMOVE;
  }
};

// The buttons a box shows are the ones it is given, in their order; each answers its own
// number, a button answering 0 (Help) leaves the box open, and closing it answers the close
// result.
TEST(GtkUiTest, AChoiceBoxShowsTheButtonsItIsGivenAndAnswersTheOnePressed) {
  REQUIRE_DISPLAY();
  Application& app = SharedGtkApplication();
  struct Case {
    std::vector<MessageChoice> choices;
    std::vector<int> presses;
    std::vector<std::string> labels;
    int expected;
  };
  const Case cases[] = {
      {{{"_Abort", 3}, {"_Retry", 4}, {"_Ignore", 5}}, {2}, {"_Abort", "_Retry", "_Ignore"}, 5},
      {{{"_Help", 0}, {"_Retry", 4}}, {0, 1}, {"_Help", "_Retry"}, 4},
      {{{"_Yes", 6}, {"_No", 7}, {"Yes to _All", 14}}, {-1}, {"_Yes", "_No", "Yes to _All"}, 7},
      {{}, {0}, {"_OK"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.labels.front());
    ChoiceBoxRequest request;
    request.text = "Which one?";
    request.caption = "Kestrune choice test";
    request.kind = MessageKind::kQuestion;
    request.choices = c.choices;
    request.close_result = 7;
    auto person = std::make_shared<ChoicePerson>();
    person->presses = c.presses;
    app.Post([person] {
      std::shared_ptr<ChoicePerson> who = person;
      ChoicePerson::Press(&who);
    });
    const int answer = app.ShowChoiceBox(request);
    person->returned = true;
    EXPECT_EQ(answer, c.expected);
    EXPECT_EQ(person->labels, c.labels);
    EXPECT_EQ(person->next, c.presses.size()) << "every press was made on a box still open";
    EXPECT_EQ(FindMessageBox("Kestrune choice test"), nullptr);
  }
}

}  // namespace
}  // namespace kestrune::ui
