#include "windows/page_bridge.h"

#include <cmath>

#include "base/error.h"
#include "publication/pub_manager.h"
#include "publication/settings_reader.h"

namespace kestrune {
namespace {

using engine::ProcessMessage;
using engine::ProcessValue;

enum class Item { kText, kInteger, kFlag };

// The list each request carries, by kind; a message whose list does not match is not one of the
// bridge's (its own pages never send such).
struct Request {
  std::string_view name;
  std::vector<Item> items;
};
const Request kRequests[] = {
    {"kvrclosedlg", {}},
    {"kvrgetvar", {Item::kText, Item::kText}},
    {"kvrgetstr", {Item::kText}},
    {"kvrsetvar", {Item::kText, Item::kText, Item::kFlag}},
    {"kvrgoto", {Item::kText, Item::kText}},
    {"kvrwinnotif", {Item::kText, Item::kText}},
    {"kvrgetzvs", {Item::kText}},
    {"kvrrunzvs", {Item::kText}},
    {"kvrruncode", {Item::kText}},
    {"kvrresizewin", {Item::kInteger, Item::kInteger}},
    {"kvrmovwin", {Item::kInteger, Item::kInteger}},
    {"kvrexportpdf", {Item::kText}},
};

bool HasKind(const ProcessValue& value, Item kind) {
  switch (kind) {
    case Item::kText:
      return std::holds_alternative<std::string>(value);
    case Item::kInteger:
      return std::holds_alternative<int32_t>(value);
    case Item::kFlag:
      return std::holds_alternative<bool>(value);
  }
  return false;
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
  if (!(factor > 0)) factor = 1;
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

PageBridge::PageBridge(ui::Application& application, engine::EngineApplication& engine, TZVPubManager& manager,
                       PageBridgeWindows windows)
    : application_(application), engine_(engine), manager_(manager), windows_(std::move(windows)) {}

PageBridge::~PageBridge() = default;

void PageBridge::SetCloseCurrentDialog(std::function<void()> close) { close_current_dialog_ = std::move(close); }

void PageBridge::Queue(std::function<void(PageBridge&)> work) {
  application_.main_thread().PostFor(lifetime_, [this, work = std::move(work)] { work(*this); });
}

void PageBridge::WriteDebugLog(const std::string& line) { manager_.WriteDebugLog("Page bridge: " + line); }

void PageBridge::Reply(int browser_id, uint64_t request_id, const std::string& result, const std::string& key) {
  // A browser that has gone meanwhile gets nothing; its page is gone with it.
  if (engine::Browser* browser = engine_.FindBrowser(browser_id))
    browser->SendProcessMessage({"kvrres", {result, key}, request_id});
}

bool PageBridge::OnProcessMessage(engine::Browser& browser, const ProcessMessage& message) {
  const Request* request = nullptr;
  for (const Request& candidate : kRequests) {
    if (message.name == candidate.name) request = &candidate;
  }
  if (!request) return false;
  bool matches = message.arguments.size() == request->items.size();
  for (size_t i = 0; matches && i < request->items.size(); ++i)
    matches = HasKind(message.arguments[i], request->items[i]);
  if (!matches) {
    WriteDebugLog("\"" + message.name + "\" with an unexpected list ignored");
    return false;
  }
  const std::string_view name = message.name;
  const int browser_id = browser.Identifier();
  const uint64_t id = message.request_id;

  if (name == "kvrclosedlg") {
    Queue([](PageBridge& self) {
      if (self.close_current_dialog_) self.close_current_dialog_();
    });
  } else if (name == "kvrgetvar") {
    Reply(browser_id, id, manager_.Variables.GetPubVariable(TextAt(message, 0), TextAt(message, 1)),
          TextAt(message, 0));
  } else if (name == "kvrgetstr") {
    Reply(browser_id, id, manager_.GetLocalString(TextAt(message, 0)), TextAt(message, 0));
  } else if (name == "kvrsetvar") {
    manager_.Variables.SetPubVariable(TextAt(message, 0), TextAt(message, 1), std::get<bool>(message.arguments[2]));
  } else if (name == "kvrgoto") {
    Queue([url = TextAt(message, 0), target = TextAt(message, 1)](PageBridge& self) {
      if (self.windows_.go_to_page) self.windows_.go_to_page(url, target);
    });
  } else if (name == "kvrwinnotif") {
    manager_.ShowNotification(TextAt(message, 0), TextAt(message, 1));
  } else if (name == "kvrgetzvs") {
    // The script runs from the main loop, after this handler has returned; its answer follows.
    Queue([browser_id, id, line = TextAt(message, 0)](PageBridge& self) { self.RunScriptCall(browser_id, id, line); });
  } else if (name == "kvrrunzvs") {
    Queue([action = std::string(kScriptUrlPrefix) + TextAt(message, 0)](PageBridge& self) {
      if (self.windows_.execute_script_form) self.windows_.execute_script_form(action, {""});
    });
  } else if (name == "kvrruncode") {
    Queue([source = TextAt(message, 0)](PageBridge& self) {
      if (PublicationScripts* scripts = self.manager_.Scripts.get()) scripts->RunScriptText(source, false);
    });
  } else if (name == "kvrresizewin" || name == "kvrmovwin") {
    Queue([browser_id, move = name == "kvrmovwin", first = IntegerAt(message, 0),
           second = IntegerAt(message, 1)](PageBridge& self) { self.PlaceWindow(browser_id, move, first, second); });
  } else if (name == "kvrexportpdf") {
    ExportPdf(browser, TextAt(message, 0));
  }
  return true;
}

void PageBridge::RunScriptCall(int browser_id, uint64_t request_id, const std::string& command_line) {
  std::string result;
  if (PublicationScripts* scripts = manager_.Scripts.get()) {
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
  engine::Browser* browser = engine_.FindBrowser(browser_id);
  if (!browser || !windows_.parent_window) return;
  ui::Window* window = windows_.parent_window(*browser);
  if (!window) return;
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
  if (path.empty() || path.find('\0') != std::string::npos) {
    WriteDebugLog("PDF export refused: the path is empty or holds a NUL character");
    return;
  }
  engine::PdfSettings settings;
  settings.landscape = ReadBoolSetting(manager_.GeneralNode, "pdflands", false);
  settings.header_footer = ReadBoolSetting(manager_.GeneralNode, "pdfshf", false);
  settings.header_template = ReadTextSetting(manager_.GeneralNode, "pdfht", "");
  settings.footer_template = ReadTextSetting(manager_.GeneralNode, "pdfft", "");
  browser.PrintToPdf(path, settings, lifetime_.Bind([this, path](bool ok) {
    if (!ok) WriteDebugLog("PDF export to " + path + " failed");
  }));
}

}  // namespace kestrune
