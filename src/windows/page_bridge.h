// The shell's half of the page bridge: carries out what the publication's pages ask through
// `kestrune`, resizeTo, moveTo and exportPDF, and answers the three requests that wait for a
// result with "kvrres" [result, key] under the request's id. Every browser of the shell (main
// window, popups, HTML dialog) hands its process messages to the one bridge of the main window,
// naming the browser they came from. The engine lets through only messages of frames that show
// the shell's own pages. It answers on the main thread (and checks that it does): work on windows
// and script engines is queued to the main loop, and nothing ever waits for it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/engine/engine.h"
#include "platform/ui/ui.h"

namespace kestrune {

class WindowHost;

// What the bridge acts on beside the publication (its WindowHost); an empty one makes its requests do
// nothing.
struct PageBridgeWindows {
  // GotoPage: opens url by target.
  std::function<void(const std::string& url, const std::string& target)> go_to_page;
  // RunDODudizuCom: runs a script URL ("dodudizu://...") for the main window.
  std::function<void(const std::string& action, const std::vector<std::string>& parameters)> execute_script_form;
  // resizeTo, moveTo: the window that shows the browser, or null.
  std::function<ui::Window*(const engine::Browser& browser)> parent_window;
  // The factor that turns the page's pixels into the window's (0 or less counts as 1).
  std::function<double()> scale_factor;
};

class PageBridge {
 public:
  PageBridge(ui::Application& application, engine::EngineApplication& engine, WindowHost& host,
             PageBridgeWindows windows);
  ~PageBridge();
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // CloseCurrentWindow: closes the current HTML dialog with OK. Empty: nothing happens (the
  // request still counts as handled).
  void SetCloseCurrentDialog(std::function<void()> close);

  // A process message of browser. true: one of the bridge's requests, carried out (or queued).
  bool OnProcessMessage(engine::Browser& browser, const engine::ProcessMessage& message);

  // Whether the bridge carries out the message called name: a row of the message table
  // (platform/engine/page_bridge_messages.h) with a handler here.
  static bool Handles(std::string_view name);

 private:
  struct Handler;
  static const Handler kHandlers[];
  void CloseDialog(engine::Browser& browser, const engine::ProcessMessage& message);
  void GetVariable(engine::Browser& browser, const engine::ProcessMessage& message);
  void GetString(engine::Browser& browser, const engine::ProcessMessage& message);
  void SetVariable(engine::Browser& browser, const engine::ProcessMessage& message);
  void GoTo(engine::Browser& browser, const engine::ProcessMessage& message);
  void Notify(engine::Browser& browser, const engine::ProcessMessage& message);
  void GetScriptResult(engine::Browser& browser, const engine::ProcessMessage& message);
  void RunScriptUrl(engine::Browser& browser, const engine::ProcessMessage& message);
  void RunScriptCode(engine::Browser& browser, const engine::ProcessMessage& message);
  void ResizeWindow(engine::Browser& browser, const engine::ProcessMessage& message);
  void MoveWindow(engine::Browser& browser, const engine::ProcessMessage& message);
  void ExportPdfTo(engine::Browser& browser, const engine::ProcessMessage& message);

  void Queue(std::function<void(PageBridge&)> work);
  void Reply(int browser_id, uint64_t request_id, const std::string& result, const std::string& key);
  void RunScriptCall(int browser_id, uint64_t request_id, const std::string& command_line);
  void PlaceWindow(int browser_id, bool move, int32_t first, int32_t second);
  void ExportPdf(engine::Browser& browser, const std::string& path);
  void WriteDebugLog(const std::string& line);

  ui::Application& application_;
  engine::EngineApplication& engine_;
  WindowHost& host_;
  PageBridgeWindows windows_;
  std::function<void()> close_current_dialog_;
  // Tells queued work whether the bridge still exists.
  ui::Lifetime lifetime_;
};

// The unit and the call line of a script command line of "kvrgetzvs": every "dodudizu://" (any
// case) removed, then split at the first "." (the unit is empty without one).
struct ScriptCommandLine {
  std::string unit;
  std::string call_line;
};
ScriptCommandLine SplitScriptCommandLine(const std::string& command_line);

}  // namespace kestrune
