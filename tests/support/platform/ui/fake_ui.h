// A headless UI back end for tests: windows, status panes and message boxes record what is
// done to them; timers run on a virtual clock that the test advances; posted work runs when
// the test (or the code under test) serves the loop.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "platform/ui/main_thread.h"
#include "platform/ui/ui.h"
#include "support/platform/ui/fake_startup_windows.h"

namespace kestrune::ui {

class FakeApplication;
class WindowMessagePort;

class FakeStatusPane final : public StatusPane {
 public:
  void SetText(const std::string& text) override { text_ = text; }
  std::string Text() const override { return text_; }
  void SetProgress(int percent) override { progress_ = percent < 0 ? 0 : percent > 100 ? 100 : percent; }
  int Progress() const override { return progress_; }
  void SetActivity(bool running) override { activity_ = running; }
  bool ActivityRunning() const override { return activity_; }
  void SetVisible(bool visible) override { visible_ = visible; }
  bool IsVisible() const override { return visible_; }

 private:
  std::string text_;
  int progress_ = 0;
  bool activity_ = false;
  bool visible_ = true;
};

class FakeHostArea final : public HostArea {
 public:
  explicit FakeHostArea(Rect rect) : rect_(rect) {}
  // Freeing the area destroys what it holds: the listeners run then (a browser's end).
  ~FakeHostArea() override {
    for (auto& listener : on_destroy_) listener();
  }
  void OnDestroy(std::function<void()> listener) { on_destroy_.push_back(std::move(listener)); }
  Rect ClientRect() const override { return rect_; }
  void SetVisible(bool visible) override { visible_ = visible; }
  bool IsVisible() const override { return visible_; }
  void SetClientRect(Rect rect) { rect_ = rect; }

 private:
  Rect rect_;
  bool visible_ = true;
  std::vector<std::function<void()>> on_destroy_;
};

class FakeWindowPanels final : public WindowPanels {
 public:
  void ShowCover(const std::string& caption) override {
    cover_caption_ = caption;
    cover_visible_ = true;
  }
  void HideCover() override { cover_visible_ = false; }
  bool CoverVisible() const override { return cover_visible_; }
  HostArea& DevToolsArea() override { return devtools_; }
  void SetDevToolsVisible(bool visible) override { devtools_visible_ = visible; }
  bool DevToolsVisible() const override { return devtools_visible_; }
  void FocusBrowserHost() override { ++host_focus_count_; }

  const std::string& cover_caption() const { return cover_caption_; }
  int host_focus_count() const { return host_focus_count_; }

 private:
  std::string cover_caption_;
  bool cover_visible_ = false;
  FakeHostArea devtools_{Rect{0, 0, 764, 180}};
  bool devtools_visible_ = false;
  int host_focus_count_ = 0;
};

// A find dialog the test drives: Find as the user's "Find Next", UserClose as its close button.
class FakeFindDialog final : public FindDialog {
 public:
  explicit FakeFindDialog(FindDialogEvents& events) : events_(events) {}
  void Show() override {
    visible_ = true;
    ++show_count_;
  }
  void Close() override {
    if (!visible_) return;
    visible_ = false;
    events_.OnFindClose();
  }
  bool IsVisible() const override { return visible_; }
  void Find(const FindRequest& request) { events_.OnFind(request); }
  int show_count() const { return show_count_; }

 private:
  FindDialogEvents& events_;
  bool visible_ = false;
  int show_count_ = 0;
};

class FakeWindow final : public Window {
 public:
  FakeWindow(FakeApplication& application, WindowEvents& events, const WindowOptions& options);
  ~FakeWindow() override;

  void SetTitle(const std::string& title) override;
  std::string Title() const override { return title_; }
  Rect Bounds() const override { return bounds_; }
  void SetBounds(const Rect& bounds) override;
  void SetClientSize(int width, int height) override;
  Rect MonitorRect() const override { return monitor_; }
  // The work area of the monitor set_work_areas gave that holds the point (else the nearest).
  Rect WorkAreaAt(int x, int y) const override;
  void ShowContextMenu(const std::vector<MenuItem>& items) override { context_menus_.push_back(items); }
  void SetBorder(BorderStyle border) override;
  BorderStyle Border() const override { return border_; }
  void SetStayOnTop(bool on_top) override;
  bool StaysOnTop() const override { return on_top_; }
  void Show() override;
  void Hide() override;
  bool IsVisible() const override { return visible_; }
  void BringToFront() override;
  bool Close() override;
  bool IsClosed() const override { return closed_; }
  HostArea* BrowserHost() override { return host_.get(); }
  void FreeBrowserHost() override;
  StatusPane& Status() override { return status_; }
  std::shared_ptr<MessagePort> Port() override;
  void SetCaptionButtons(bool visible) override {
    calls_.push_back(visible ? "caption-buttons" : "no-caption-buttons");
  }
  void SetModalFor(Window* owner) override { calls_.push_back(owner ? "modal" : "modeless"); }
  void SetFullScreen(bool full_screen) override;
  bool IsFullScreen() const override { return full_screen_; }
  WindowPanels& Panels() override { return panels_; }
  FakeWindowPanels& panels() { return panels_; }

  // What was done to the window, one line per call ("show", "title main", "close-query no").
  const std::vector<std::string>& calls() const { return calls_; }
  FakeStatusPane& status() { return status_; }
  void set_monitor(Rect rect) { monitor_ = rect; }
  // The monitors' work areas; without any, the monitor rectangle is the work area.
  void set_work_areas(std::vector<Rect> areas) { work_areas_ = std::move(areas); }
  const std::vector<std::vector<MenuItem>>& context_menus() const { return context_menus_; }
  const WindowOptions& options() const { return options_; }
  // A click on the window's close button.
  bool UserClose() { return Close(); }
  // A click on the window's minimize button.
  void UserMinimize() {
    calls_.push_back("minimized");
    events_.OnMinimize();
  }
  // A click on the window's button in the task bar, bringing it back from minimized.
  void UserRestore() {
    calls_.push_back("restored");
    events_.OnRestore();
  }

 private:
  FakeApplication& application_;
  WindowEvents& events_;
  std::shared_ptr<WindowMessagePort> port_;
  std::unique_ptr<FakeHostArea> host_;
  FakeStatusPane status_;
  FakeWindowPanels panels_;
  bool full_screen_ = false;
  std::vector<std::string> calls_;
  std::string title_;
  Rect bounds_;
  Rect monitor_{0, 0, 1280, 1024};
  std::vector<Rect> work_areas_;
  std::vector<std::vector<MenuItem>> context_menus_;
  WindowOptions options_;
  BorderStyle border_;
  bool on_top_;
  bool visible_ = false;
  bool closed_ = false;
};

class FakeApplication final : public Application {
 public:
  FakeApplication();
  ~FakeApplication() override;

  // Serves posted work and fires timers (advancing the virtual clock to the next one) until
  // Quit; returns early when nothing is left to do, so a test never hangs.
  void Run() override;
  void Quit() override;
  bool IsTerminating() const override { return quit_; }
  MainThread& main_thread() override { return main_thread_; }
  void ProcessPendingWork() override;
  // Serves posted work (from any thread) until done; waits in real time, fires no timer.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) override;
  std::unique_ptr<Window> CreateWindow(WindowEvents& events, const WindowOptions& options) override;
  std::unique_ptr<Timer> CreateTimer(int interval_ms, std::function<void()> on_tick) override;
  MessageResult ShowMessageBox(const MessageBoxRequest& request) override;
  // Records the box and gives the next queued answer (none queued: the first button's).
  int ShowChoiceBox(const ChoiceBoxRequest& request) override;
  std::unique_ptr<FileDialog> CreateFileDialog(FileDialogKind kind) override;  // fake_file_dialog.cpp
  // Records the question and gives the next queued answer (none queued: cancelled).
  TextPromptAnswer AskForText(const TextPromptRequest& request, Window* owner) override {
    text_prompts_.push_back(request);
    if (text_answers_.empty()) return std::nullopt;
    TextPromptAnswer answer;
    answer.swap(text_answers_.front());
    text_answers_.pop_front();
    return answer;
  }
  const std::vector<TextPromptRequest>& text_prompts() const { return text_prompts_; }
  void QueueTextAnswer(TextPromptAnswer answer) { text_answers_.push_back(std::move(answer)); }
  std::unique_ptr<FindDialog> CreateFindDialog(Window& owner, FindDialogEvents& events) override;
  void ClearClipboard() override { ++clipboard_clears_; }
  std::unique_ptr<ProgressDialog> CreateProgressDialog(const ProgressDialogOptions& options) override;
  std::unique_ptr<SplashWindow> CreateSplashWindow(SplashEvents& events) override;
  void SetProgramIcon(const Image& icon) override { program_icon_ = icon; }
  const std::optional<Image>& program_icon() const { return program_icon_; }

  // Moves the virtual clock on, firing each due timer in time order and serving posted work
  // after each tick.
  void AdvanceTime(int milliseconds);
  int64_t now_ms() const { return now_ms_; }
  size_t pending_work() const { return main_thread_.pending(); }

  // Message boxes shown so far, and the answers to give next (else the first button's).
  const std::vector<MessageBoxRequest>& message_boxes() const { return message_boxes_; }
  void QueueMessageBoxAnswer(MessageResult answer) { answers_.push_back(answer); }
  const std::vector<ChoiceBoxRequest>& choice_boxes() const { return choice_boxes_; }
  void QueueChoiceBoxAnswer(int answer) { choice_answers_.push_back(answer); }
  const std::vector<FakeWindow*>& windows() const { return windows_; }
  // The calls of each window freed so far, in the order they went.
  const std::vector<std::vector<std::string>>& gone_window_calls() const { return gone_window_calls_; }
  // Every progress dialog and splash window made, in order (pointers, valid while they live).
  const std::vector<FakeProgressDialog*>& progress_dialogs() const { return progress_dialogs_; }
  const std::vector<FakeSplashWindow*>& splash_windows() const { return splash_windows_; }

  // File dialogs run so far (their kind and options), and the answers to give next: a path, or
  // nothing for Cancel. With no answer queued a dialog is cancelled.
  struct FileDialogRun {
    FileDialogKind kind;
    FileDialogOptions options;
    Window* owner;
  };
  const std::vector<FileDialogRun>& file_dialogs() const { return file_dialogs_; }
  void QueueFileDialogAnswer(std::optional<std::string> answer) { file_dialog_answers_.push_back(std::move(answer)); }

  // Find dialogs made so far (valid while they live), and how often the clipboard was cleared.
  const std::vector<FakeFindDialog*>& find_dialogs() const { return find_dialogs_; }
  int clipboard_clears() const { return clipboard_clears_; }

  // Errors reported by posted work or timer ticks.
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  friend class FakeWindow;
  friend class FakeTimer;
  friend class FakeFileDialog;
  struct TimerEntry {
    int interval = 0;
    int64_t due = 0;
    bool running = false;
    std::function<void()> on_tick;
  };
  bool RunBatch();
  bool FireNextTimer(int64_t until);
  void RunGuarded(const std::function<void()>& work);

  MainThread main_thread_;
  bool quit_ = false;
  int64_t now_ms_ = 0;
  int next_timer_id_ = 1;
  std::map<int, TimerEntry> timers_;
  std::vector<FakeWindow*> windows_;
  std::vector<FakeProgressDialog*> progress_dialogs_;
  std::vector<FakeSplashWindow*> splash_windows_;
  std::vector<MessageBoxRequest> message_boxes_;
  std::deque<MessageResult> answers_;
  std::vector<ChoiceBoxRequest> choice_boxes_;
  std::deque<int> choice_answers_;
  std::vector<FileDialogRun> file_dialogs_;
  std::deque<std::optional<std::string>> file_dialog_answers_;
  std::optional<Image> program_icon_;
  std::vector<std::string> errors_;
  std::vector<std::vector<std::string>> gone_window_calls_;
  std::vector<TextPromptRequest> text_prompts_;
  std::deque<TextPromptAnswer> text_answers_;
  std::vector<FakeFindDialog*> find_dialogs_;
  int clipboard_clears_ = 0;
};

}  // namespace kestrune::ui
