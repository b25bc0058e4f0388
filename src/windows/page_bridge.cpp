/*
 * Checks each process message against the engine's message table, then dispatches it by name to a
 * handler in kHandlers. A message counts as handled only when its name has a table row, its
 * arguments match that row item for item, and a handler has the same name; otherwise
 * OnProcessMessage returns false. Reads and writes of publication variables, strings and
 * notifications run at once. Window, script and dialog work is queued to the main loop with copies
 * of its arguments. Answers go back through Reply to the browser, found again by its identifier,
 * under the original request id.
 */
#include "windows/page_bridge.h"

#include <cmath>

#include "base/error.h"
#include "platform/engine/page_bridge_messages.h"
#include "publication/publication_scripts.h"
#include "publication/settings_reader.h"
#include "windows/window_host.h"

namespace kestrune {
namespace {

using engine::ProcessMessage;
using engine::ProcessValue;

using engine::PageItem;

// Maps each item kind of a row to the variant alternative an argument must hold; a kind outside
// the three listed yields false.
bool HasKind(const ProcessValue& value, PageItem kind) {
  switch (kind) {
    case PageItem::kText:
      return std::holds_alternative<std::string>(value);
    case PageItem::kInteger:
      return std::holds_alternative<int32_t>(value);
    case PageItem::kFlag:
      return std::holds_alternative<bool>(value);
  }
  return false;
}

// A message fits its row when it carries exactly the row's items, each of its kind; the shell's
// own pages never send anything else.
bool FitsRow(const ProcessMessage& message, const engine::PageBridgeMessage& row) {
  // The count is checked first, so the loop never indexes past arguments; handlers later read
  // items with std::get, which would throw std::bad_variant_access had a kind not been checked
  // here.
  if (message.arguments.size() != row.ItemCount()) return false;
  for (size_t i = 0; i < row.ItemCount(); ++i) {
    if (!HasKind(message.arguments[i], row.Item(i))) return false;
  }
  return true;
}

const std::string& TextAt(const ProcessMessage& message, size_t index) {
  return std::get<std::string>(message.arguments[index]);
}
int32_t IntegerAt(const ProcessMessage& message, size_t index) { return std::get<int32_t>(message.arguments[index]); }

constexpr std::string_view kScriptUrlPrefix = "dodudizu://";

bool PrefixAt(const std::string& text, size_t at) {
  if (text.size() - at < kScriptUrlPrefix.size()) return false;
  for (size_t i = 0; i < kScriptUrlPrefix.size(); ++i) {
    char c = text[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScriptUrlPrefix[i]) return false;
  }
  return true;
}

// The largest position or size a window takes (X11 keeps them in 16 bits).
constexpr double kMaxWindowPixels = 32767;

// The page's pixels in the window's, rounded. The page sent a whole number from 0 to 4294967295
// in 32 bits, so the value is read back unsigned: a page cannot reach a negative position.
int Scale(int32_t value, double factor) {
  // A factor that is zero, negative or NaN fails this test and becomes 1.
  if (!(factor > 0)) factor = 1;
  // A negative int32_t read as unsigned becomes large: -1 gives 4294967295, which the clamp cuts
  // to 32767; 100 at factor 1.5 gives 150.
  const double scaled = std::round(static_cast<double>(static_cast<uint32_t>(value)) * factor);
  return static_cast<int>(std::min(scaled, kMaxWindowPixels));
}

}  // namespace

ScriptCommandLine SplitScriptCommandLine(const std::string& command_line) {
  std::string line;
  line.reserve(command_line.size());
  for (size_t at = 0; at < command_line.size();) {
    if (PrefixAt(command_line, at)) {
      at += kScriptUrlPrefix.size();
    } else {
      line += command_line[at++];
    }
  }
  const size_t dot = line.find('.');
  if (dot == std::string::npos) return {"", line};
  return {line.substr(0, dot), line.substr(dot + 1)};
}

PageBridge::PageBridge(ui::Application& application, engine::EngineApplication& engine, WindowHost& host,
                       PageBridgeWindows windows)
    : application_(application), engine_(engine), host_(host), windows_(std::move(windows)) {}

PageBridge::~PageBridge() = default;

void PageBridge::SetCloseCurrentDialog(std::function<void()> close) { close_current_dialog_ = std::move(close); }

void PageBridge::Queue(std::function<void(PageBridge&)> work) {
  // Work is posted against lifetime_, and handlers capture copies of message items because the
  // lambda runs after OnProcessMessage has returned.
  application_.main_thread().PostFor(lifetime_, [this, work = std::move(work)] { work(*this); });
}

void PageBridge::WriteDebugLog(const std::string& line) { host_.WriteDebugLog("Page bridge: " + line); }

void PageBridge::Reply(int browser_id, uint64_t request_id, const std::string& result, const std::string& key) {
  // A browser that has gone meanwhile gets nothing; its page is gone with it.
  if (engine::Browser* browser = engine_.FindBrowser(browser_id))
    browser->SendProcessMessage({std::string(engine::kPageAnswerMessage), {result, key}, request_id});
}

// What each message of the table does; a row without a handler here is refused (and logged),
// which the bridge's tests catch for every row.
struct PageBridge::Handler {
  std::string_view name;
  void (PageBridge::*handle)(engine::Browser& browser, const ProcessMessage& message);
};

const PageBridge::Handler PageBridge::kHandlers[] = {
    {"kvrclosedlg", &PageBridge::CloseDialog},
    {"kvrgetvar", &PageBridge::GetVariable},
    {"kvrgetstr", &PageBridge::GetString},
    {"kvrsetvar", &PageBridge::SetVariable},
    {"kvrgoto", &PageBridge::GoTo},
    {"kvrwinnotif", &PageBridge::Notify},
    {"kvrgetzvs", &PageBridge::GetScriptResult},
    {"kvrrunzvs", &PageBridge::RunScriptUrl},
    {"kvrruncode", &PageBridge::RunScriptCode},
    {"kvrresizewin", &PageBridge::ResizeWindow},
    {"kvrmovwin", &PageBridge::MoveWindow},
    {"kvrexportpdf", &PageBridge::ExportPdfTo},
};

bool PageBridge::Handles(std::string_view name) {
  for (const Handler& handler : kHandlers) {
    // A name counts only when it is in kHandlers and also has a row in the engine's table.
    if (handler.name == name) return engine::FindPageBridgeMessage(name) != nullptr;
  }
  return false;
}

bool PageBridge::OnProcessMessage(engine::Browser& browser, const ProcessMessage& message) {
  // The handlers below call host_ directly, which this check confines to the main thread.
  application_.main_thread().Require();
  const engine::PageBridgeMessage* row = engine::FindPageBridgeMessage(message.name);
  // Names without a row are not the bridge's; they return false without a log line.
  if (!row) return false;
  if (!FitsRow(message, *row)) {
    WriteDebugLog("\"" + message.name + "\" with an unexpected list ignored");
    return false;
  }
  for (const Handler& handler : kHandlers) {
    // Dispatch uses row->name through a member-function pointer; the first matching entry wins.
    if (handler.name == row->name) {
      (this->*handler.handle)(browser, message);
      return true;
    }
  }
  WriteDebugLog("\"" + message.name + "\" has no handler");
  return false;
}

void PageBridge::CloseDialog(engine::Browser&, const ProcessMessage&) {
  Queue([](PageBridge& self) {
    if (self.close_current_dialog_) self.close_current_dialog_();
  });
}

void PageBridge::GetVariable(engine::Browser& browser, const ProcessMessage& message) {
  // The first text is both the variable asked for and the reply's key.
  Reply(browser.Identifier(), message.request_id,
        host_.Variables().GetPubVariable(TextAt(message, 0), TextAt(message, 1)), TextAt(message, 0));
}

void PageBridge::GetString(engine::Browser& browser, const ProcessMessage& message) {
  Reply(browser.Identifier(), message.request_id, host_.GetLocalString(TextAt(message, 0)), TextAt(message, 0));
}

void PageBridge::SetVariable(engine::Browser&, const ProcessMessage& message) {
  // Index 2 is read as a flag; FitsRow has matched every argument's kind against the row before
  // this runs.
  host_.Variables().SetPubVariable(TextAt(message, 0), TextAt(message, 1), std::get<bool>(message.arguments[2]));
}

void PageBridge::GoTo(engine::Browser&, const ProcessMessage& message) {
  Queue([url = TextAt(message, 0), target = TextAt(message, 1)](PageBridge& self) {
    if (self.windows_.go_to_page) self.windows_.go_to_page(url, target);
  });
}

void PageBridge::Notify(engine::Browser&, const ProcessMessage& message) {
  host_.ShowNotification(TextAt(message, 0), TextAt(message, 1));
}

void PageBridge::GetScriptResult(engine::Browser& browser, const ProcessMessage& message) {
  // The script runs from the main loop, after this handler has returned; its answer follows.
  Queue([browser_id = browser.Identifier(), id = message.request_id, line = TextAt(message, 0)](PageBridge& self) {
    self.RunScriptCall(browser_id, id, line);
  });
}

void PageBridge::RunScriptUrl(engine::Browser&, const ProcessMessage& message) {
  // The text goes to the main window's script form with the prefix put back in front and one empty
  // parameter.
  Queue([action = std::string(kScriptUrlPrefix) + TextAt(message, 0)](PageBridge& self) {
    if (self.windows_.execute_script_form) self.windows_.execute_script_form(action, {""});
  });
}

void PageBridge::RunScriptCode(engine::Browser&, const ProcessMessage& message) {
  Queue([source = TextAt(message, 0)](PageBridge& self) {
    if (PublicationScripts* scripts = self.host_.Scripts()) scripts->RunScriptText(source, false);
  });
}

void PageBridge::ResizeWindow(engine::Browser& browser, const ProcessMessage& message) {
  Queue([browser_id = browser.Identifier(), first = IntegerAt(message, 0),
         second = IntegerAt(message, 1)](PageBridge& self) { self.PlaceWindow(browser_id, false, first, second); });
}

void PageBridge::MoveWindow(engine::Browser& browser, const ProcessMessage& message) {
  Queue([browser_id = browser.Identifier(), first = IntegerAt(message, 0),
         second = IntegerAt(message, 1)](PageBridge& self) { self.PlaceWindow(browser_id, true, first, second); });
}

void PageBridge::ExportPdfTo(engine::Browser& browser, const ProcessMessage& message) {
  // Runs at once rather than queued; the page gets no answer, and failures reach only the debug
  // log.
  ExportPdf(browser, TextAt(message, 0));
}

void PageBridge::RunScriptCall(int browser_id, uint64_t request_id, const std::string& command_line) {
  // result stays empty when the host has no scripts or the call throws; the page is answered
  // either way, keyed by the full command line.
  std::string result;
  if (PublicationScripts* scripts = host_.Scripts()) {
    const ScriptCommandLine call = SplitScriptCommandLine(command_line);
    try {
      result = scripts->CallLineFuncInUnit(call.unit, call.call_line, "");
    } catch (const std::exception& error) {
      WriteDebugLog("script call \"" + command_line + "\" failed: " + error.what());
      result.clear();
    }
  }
  Reply(browser_id, request_id, result, command_line);
}

void PageBridge::PlaceWindow(int browser_id, bool move, int32_t first, int32_t second) {
  // The browser is looked up again because it may have closed since the request was queued; a
  // missing browser, callback or window drops the request.
  engine::Browser* browser = engine_.FindBrowser(browser_id);
  if (!browser || !windows_.parent_window) return;
  ui::Window* window = windows_.parent_window(*browser);
  if (!window) return;
  // An unset scale_factor counts as 1; Scale also treats values at or below 0 as 1.
  const double factor = windows_.scale_factor ? windows_.scale_factor() : 1;
  // Each keeps the other half as the window has it, also when a request just before is still
  // on its way to the window (resizeTo and moveTo one after the other).
  if (move) {
    window->Move(Scale(first, factor), Scale(second, factor));
  } else {
    window->SetClientSize(Scale(first, factor), Scale(second, factor));
  }
}

void PageBridge::ExportPdf(engine::Browser& browser, const std::string& path) {
  // Refused requests are only logged; the page is told nothing.
  if (path.empty() || path.find('\0') != std::string::npos) {
    WriteDebugLog("PDF export refused: the path is empty or holds a NUL character");
    return;
  }
  engine::PdfSettings settings;
  const PdfExportSettings& pdf = host_.Settings().pdf;
  settings.landscape = pdf.landscape;
  settings.header_footer = pdf.header_and_footer;
  settings.header_template = pdf.header_template;
  settings.footer_template = pdf.footer_template;
  // The completion callback is bound to lifetime_ and logs only failure; success is silent.
  browser.PrintToPdf(path, settings, lifetime_.Bind([this, path](bool ok) {
    if (!ok) WriteDebugLog("PDF export to " + path + " failed");
  }));
}

}  // namespace kestrune
