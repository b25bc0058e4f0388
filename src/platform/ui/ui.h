// The UI layer the shell's windows are written against: the application and its main loop,
// top-level windows with a browser host area and a status pane, timers and message boxes.
// Back ends: GTK 3 (gtk_ui.h) and a recording fake for tests (fake_ui.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ui/file_dialog.h"
#include "platform/ui/find_dialog.h"
#include "platform/ui/image.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/text_prompt.h"
#include "platform/ui/window_messages.h"
#include "platform/ui/window_panels.h"

namespace kestrune::ui {

class ProgressDialog;
class Window;
class SplashWindow;
class SplashEvents;
struct ProgressDialogOptions;

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

enum class BorderStyle { kSizeable, kFixed, kNone };

// What a window tells its owner. Every call comes on the main thread.
class WindowEvents {
 public:
  virtual ~WindowEvents() = default;
  // Asked before the window closes (close button, Close()); false keeps it open.
  virtual bool OnCloseQuery() { return true; }
  // The window has closed (it is hidden; its owner frees it).
  virtual void OnClose() {}
  virtual void OnShow() {}
  // The user (or the window manager) minimized the window.
  virtual void OnMinimize() {}
  // The window came back from minimized (the task bar, or the window manager).
  virtual void OnRestore() {}
  // A message posted to the window (window_messages.h).
  virtual void OnMessage(const Message& message) {}
};

// Posts messages to one window from any thread. It outlives the window: once the window is
// gone, Post returns false and nothing is delivered.
class MessagePort {
 public:
  virtual ~MessagePort() = default;
  virtual bool Post(const Message& message) = 0;
  bool Post(uint32_t id, intptr_t wparam = 0, intptr_t lparam = 0) { return Post(Message{id, wparam, lparam}); }
};

// The part of a window a browser view is placed in. The engine's back end reaches the native
// container through its own back-end header; callers only size and show it.
class HostArea {
 public:
  virtual ~HostArea() = default;
  virtual Rect ClientRect() const = 0;
  virtual void SetVisible(bool visible) = 0;
  virtual bool IsVisible() const = 0;
};

// The window's status bar: a text pane, a progress pane (0-100) and an activity bar that
// animates while a page loads.
class StatusPane {
 public:
  virtual ~StatusPane() = default;
  virtual void SetText(const std::string& text) = 0;
  virtual std::string Text() const = 0;
  virtual void SetProgress(int percent) = 0;  // clamped to 0..100
  virtual int Progress() const = 0;
  virtual void SetActivity(bool running) = 0;
  virtual bool ActivityRunning() const = 0;
  virtual void SetVisible(bool visible) = 0;
  virtual bool IsVisible() const = 0;
};

struct WindowOptions {
  std::string title;
  int client_width = 764;
  int client_height = 579;
  BorderStyle border = BorderStyle::kSizeable;
  bool stay_on_top = false;
  bool with_status_pane = true;
  // A window kept above this owner, without a taskbar button of its own; null: independent.
  Window* owner = nullptr;
};

// An entry of a window's shortcut menu; a caption of "-" is a separator.
struct MenuItem {
  std::string caption;
  bool enabled = true;
  std::function<void()> activate;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual void SetTitle(const std::string& title) = 0;
  virtual std::string Title() const = 0;
  // Outer position and client size, in screen pixels.
  virtual Rect Bounds() const = 0;
  virtual void SetBounds(const Rect& bounds) = 0;
  virtual void SetClientSize(int width, int height) = 0;
  // Moves the window, keeping the size it has or was last asked for.
  virtual void Move(int x, int y) {
    Rect bounds = Bounds();
    bounds.x = x;
    bounds.y = y;
    SetBounds(bounds);
  }
  // The rectangle of the monitor the window is on (the whole monitor, for full screen).
  virtual Rect MonitorRect() const = 0;
  // The work area (the monitor without panels) of the monitor that holds the screen point, or
  // of the nearest monitor.
  virtual Rect WorkAreaAt(int x, int y) const { return MonitorRect(); }
  // Shows a shortcut menu at the pointer; activate runs on the main thread.
  virtual void ShowContextMenu(const std::vector<MenuItem>& items) {}
  virtual void SetBorder(BorderStyle border) = 0;
  virtual BorderStyle Border() const = 0;
  virtual void SetStayOnTop(bool on_top) = 0;
  virtual bool StaysOnTop() const = 0;
  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual bool IsVisible() const = 0;
  virtual void BringToFront() = 0;
  // Asks OnCloseQuery; when it agrees, hides the window and raises OnClose. Returns whether
  // the window closed.
  virtual bool Close() = 0;
  virtual bool IsClosed() const = 0;
  // Null once FreeBrowserHost has run.
  virtual HostArea* BrowserHost() = 0;
  // Destroys the host area and whatever view it holds.
  virtual void FreeBrowserHost() = 0;
  virtual StatusPane& Status() = 0;
  virtual std::shared_ptr<MessagePort> Port() = 0;
  // Whether the caption shows its buttons (close, minimize, maximize) and window menu.
  virtual void SetCaptionButtons(bool visible) {}
  // Keeps the window over owner and blocks input to the application's other windows while
  // shown (null: no longer modal).
  virtual void SetModalFor(Window* owner) {}
  // The toolkit's full screen (the window manager's, where there is one); the bounds are the
  // caller's to set and restore.
  virtual void SetFullScreen(bool full_screen) = 0;
  virtual bool IsFullScreen() const = 0;
  // The cover panel and the developer-tools area (window_panels.h).
  virtual WindowPanels& Panels() = 0;
  bool PostMessage(uint32_t id, intptr_t wparam = 0, intptr_t lparam = 0) { return Port()->Post(id, wparam, lparam); }
};

class Timer {
 public:
  virtual ~Timer() = default;
  // Changing the interval of a running timer restarts its period.
  virtual void SetInterval(int milliseconds) = 0;
  virtual int Interval() const = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual bool IsRunning() const = 0;
};

enum class MessageKind { kInformation, kWarning, kError, kQuestion };
enum class MessageButtons { kOk, kOkCancel, kYesNo, kYesNoCancel };
enum class MessageResult { kOk, kCancel, kYes, kNo };

struct MessageBoxRequest {
  std::string text;
  std::string caption;
  MessageKind kind = MessageKind::kInformation;
  MessageButtons buttons = MessageButtons::kOk;
  // The window the box is modal to and centred on; none: the box stands alone.
  Window* owner = nullptr;
};

// One button of a box whose buttons the caller chooses: its label ("_" before the mnemonic)
// and the number the box answers when it is pressed. A button answering 0 leaves the box open.
struct MessageChoice {
  std::string label;
  int result = 0;
  bool operator==(const MessageChoice&) const = default;
};

struct ChoiceBoxRequest {
  std::string text;
  std::string caption;
  MessageKind kind = MessageKind::kInformation;
  // In the order shown; none: an OK button answering 1.
  std::vector<MessageChoice> choices;
  // The answer when the box is closed without a button (Escape, the title bar, the program's end).
  int close_result = 2;
  Window* owner = nullptr;
};

class Application {
 public:
  Application() = default;
  virtual ~Application() = default;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Runs the main loop until Quit. Main thread only.
  virtual void Run() = 0;
  // Ends Run (from any thread); a message box or file dialog still open is answered as if
  // closed. Posted work still runs afterwards, while the application lives.
  virtual void Quit() = 0;
  // Quit for a termination signal: from then on every box and dialog, those open and those
  // asked later, is answered as if closed without waiting for anyone (what a box would have
  // said goes to standard error), so the program ends in its usual time whatever it asks.
  virtual void QuitWithoutQuestions() { Quit(); }
  virtual bool IsTerminating() const = 0;

  // The main thread (the one that created the application): posting to it, calling it with a
  // bound, the thread check (main_thread.h). Closed when the application goes.
  virtual MainThread& main_thread() = 0;
  // Shorthand for main_thread().Post, for the many places that only post.
  void Post(std::function<void()> work) { main_thread().Post(std::move(work)); }
  // Runs pending events and posted work without waiting. Main thread only.
  virtual void ProcessPendingWork() = 0;
  // Serves events and posted work until done() is true or the timeout passes; returns done().
  // This is how the main thread waits: it keeps serving, so nothing posted to it deadlocks.
  // Main thread only.
  virtual bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) = 0;

  virtual std::unique_ptr<Window> CreateWindow(WindowEvents& events, const WindowOptions& options) = 0;
  // A stopped timer; on_tick runs on the main thread.
  virtual std::unique_ptr<Timer> CreateTimer(int interval_ms, std::function<void()> on_tick) = 0;
  // A modal message box (the main loop keeps serving posted work while it is open).
  virtual MessageResult ShowMessageBox(const MessageBoxRequest& request) = 0;
  // A modal message box with the request's buttons; the number of the one pressed.
  virtual int ShowChoiceBox(const ChoiceBoxRequest& request) = 0;
  // An open or save file dialog with default options (file_dialog.h).
  virtual std::unique_ptr<FileDialog> CreateFileDialog(FileDialogKind kind) = 0;
  // A modal text question over owner (may be null); the main loop keeps serving posted work
  // meanwhile (text_prompt.h). A back end without one answers "cancelled".
  virtual TextPromptAnswer AskForText(const TextPromptRequest& request, Window* owner) { return std::nullopt; }
  // A hidden modeless find dialog over owner (find_dialog.h).
  virtual std::unique_ptr<FindDialog> CreateFindDialog(Window& owner, FindDialogEvents& events) = 0;
  // Empties the system clipboard (what another program put there included).
  virtual void ClearClipboard() = 0;
  // The start-up windows (startup_windows.h), hidden until shown.
  virtual std::unique_ptr<ProgressDialog> CreateProgressDialog(const ProgressDialogOptions& options) = 0;
  virtual std::unique_ptr<SplashWindow> CreateSplashWindow(SplashEvents& events) = 0;
  // The program's icon, for its windows shown now and later (the title bar, the desktop's
  // window list and task switcher). Main thread only.
  virtual void SetProgramIcon(const Image& icon) = 0;

  // Where errors raised by posted work and timer ticks go (the application's error display).
  // The default writes them to stderr.
  void SetErrorHandler(std::function<void(const std::string&)> handler);

 protected:
  void ReportError(const std::string& message);

 private:
  mutable std::mutex error_mutex_;
  std::function<void(const std::string&)> error_handler_;
};

}  // namespace kestrune::ui
