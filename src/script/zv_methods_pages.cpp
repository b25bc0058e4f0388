/*
 * Registers the script methods that act on the main window and its browsers: printing and PDF
 * export, navigation, reload, page source, form fields, page scripts and exit. Each method looks
 * up the main window when it is called and returns quietly when there is none. Some methods use
 * the current browser and fall back to crm(). Printing, reload, zoom and developer tools go to
 * crm() directly. Reads from the page go through EvaluateInPage, which serves the main loop until
 * the engine's callback arrives or kPageAnswerLimit passes.
 */
#include <memory>
#include <optional>
#include <string>

#include "base/internal_host.h"
#include "base/text.h"
#include "platform/engine/engine.h"
#include "platform/ui/file_dialog.h"
#include "platform/ui/ui.h"
#include "publication/settings_reader.h"
#include "script/zv_support.h"
#include "windows/goto_page.h"
#include "windows/main_window/main_window.h"
#include "windows/url_launcher.h"

namespace kestrune {

namespace {

using scripter::Args;
using scripter::CallContext;
using scripter::Variant;

// How long a script waits for the page to answer a question.
constexpr std::chrono::seconds kPageAnswerLimit{5};
// Factor applied to crm()'s zoom level per step: zooming in from 1.0 gives 1.1, and zooming out
// divides by the same factor, so one step in and one step out return to 1.0, up to rounding.
constexpr double kZoomStep = 1.1;

// Prefers the window's current browser and falls back to crm(). The result is null when neither
// exists, and every caller checks for that.
engine::Browser* CurrentBrowser(Tfview& window) { return window.CurBrowser() ? window.CurBrowser() : window.crm(); }

// Calls OnPrintPage in the user script unit with one empty string argument before any printing.
// With no publication or no scripts it does nothing.
void RaisePrintEvent() {
  ScriptPublication* publication = ZvPublication();
  if (PublicationScripts* scripts = publication ? publication->Scripts() : nullptr)
    scripts->CallProc(ScriptUnit::kUser, "OnPrintPage", {""}, false);
}

// The print action must be enabled and the window must not block printing; either one alone
// refuses.
bool PrintingAllowed(const Tfview& window) {
  return window.Actions()[ActionId::kPrint].enabled && !window.BlockPrinting();
}

// Copies the publication's PDF choices over the engine defaults: orientation, the
// header-and-footer flag and both templates. With no publication the defaults stand unchanged.
engine::PdfSettings PdfSettingsFromPublication() {
  engine::PdfSettings settings;
  if (ScriptPublication* publication = ZvPublication()) {
    const PdfExportSettings& pdf = publication->Settings().pdf;
    settings.landscape = pdf.landscape;
    settings.header_footer = pdf.header_and_footer;
    settings.header_template = pdf.header_template;
    settings.footer_template = pdf.footer_template;
  }
  return settings;
}

// Runs code in the page and waits, serving the main loop, for its answer; nothing when the
// page gave none in time.
std::optional<std::string> EvaluateInPage(engine::Browser& browser, const std::string& code) {
  // Without an application the main loop cannot be served, so nothing is evaluated.
  ui::Application* application = ZvApplication();
  if (!application) return std::nullopt;
  // The answer lives in shared storage that the callback also owns. A result that arrives after
  // the time limit then writes into live memory, not into this function's finished frame.
  auto answer = std::make_shared<std::optional<engine::JsResult>>();
  browser.EvaluateJavaScript(code, [answer](engine::JsResult result) { *answer = std::move(result); });
  // Returns once the callback has stored a result or the limit passes, whichever comes first.
  // Other main-loop work runs while it waits.
  application->RunUntil([&] { return answer->has_value(); }, kPageAnswerLimit);
  const std::optional<engine::JsResult>& result = *answer;
  // A timeout and a script error both come back as nullopt, so callers cannot tell them apart.
  if (!result || !result->ok) return std::nullopt;
  return result->value;
}

// Used when the host has no launcher. Every request throws, so a page that needs an outside
// program ends in an error instead of being dropped without a word.
class NoUrlLauncher final : public UrlLauncher {
 public:
  void OpenWithDefaultProgram(const std::string& target) override {
    throw Error("No program can be started for " + target);
  }
  void StartProgram(const std::string& program, const std::vector<std::string>&) override {
    throw Error("No program can be started: " + program);
  }
};

// The engine shows no "view-source:" page: the document's bytes as the engine loaded them
// (never fetched again, which would run a PHP page a second time) are shown as text in a
// popup. Bytes that are not UTF-8 are read as Latin-1; a document the engine holds no bytes
// of shows as it stands.
std::string ShowPageSourceScript(const std::optional<std::string>& bytes) {
  // ZvJavaScriptString turns the bytes into a script string literal. With no bytes, the page
  // serializes its current DOM instead.
  const std::string source =
      bytes ? ZvJavaScriptString(Utf16ToUtf8(Utf8ToUtf16(*bytes))) : "document.documentElement.outerHTML";
  // The script runs in the page: it opens a blank window and gives up when the popup is refused.
  // It sets the text through textContent, so markup in the source is shown, not parsed, and the
  // new window's title is the page's own address.
  return "(function(t){var w=window.open('about:blank','_blank');if(!w)return;"
         "var p=w.document.createElement('pre');p.textContent=t;"
         "w.document.title=location.href;w.document.body.appendChild(p);})(" +
         source + ")";
}

void ShowPageSource(engine::Browser& browser) {
  // Only the browser's identifier is captured, not a pointer. The popup script runs only if the
  // current browser still has that identifier when the bytes arrive; otherwise the source is
  // dropped.
  browser.GetPageSource([id = browser.Identifier()](std::optional<std::string> bytes) {
    // The window or its browser may have gone while the bytes were read.
    Tfview* window = ZvMainWindow();
    engine::Browser* current = window ? CurrentBrowser(*window) : nullptr;
    if (current && current->Identifier() == id) current->ExecuteJavaScript(ShowPageSourceScript(bytes), "", 0);
  });
}

// Maps a script's command number to a browser action. Numbers without a case, such as 2 or 8, do
// nothing.
void NavigateCommand(Tfview& window, int32_t command) {
  // The preferences are the main browser's and need no current browser.
  if (command == 13) {
    window.UpdatePreferences();
    return;
  }
  // Every command below needs a browser. Zoom and developer tools use crm() even when another
  // browser is current, and do nothing without it.
  engine::Browser* browser = CurrentBrowser(window);
  if (!browser) return;
  engine::Browser* main = window.crm();
  switch (command) {
    case 0:
      browser->GoBack();
      break;
    case 1:
      browser->GoForward();
      break;
    case 3:
      browser->Copy();
      break;
    case 4:
      browser->SelectAll();
      break;
    case 5:
      browser->Paste();
      break;
    case 6:
      if (main) main->SetZoomLevel(main->ZoomLevel() * kZoomStep);
      break;
    case 7:
      if (main) main->SetZoomLevel(main->ZoomLevel() / kZoomStep);
      break;
    case 9:
      browser->Cut();
      break;
    case 10:
      ShowPageSource(*browser);
      break;
    case 11:
      // Deletes the page's current selection by running the editing command inside the page.
      browser->ExecuteJavaScript("document.execCommand('delete')", "", 0);
      break;
    case 12:
      if (main) main->ShowDevTools();
      break;
    case 14:
      // Opens the link held in fpopuplink() in a popup; an empty link is ignored.
      if (!window.fpopuplink().empty()) window.OpenLinkInPopup(window.fpopuplink());
      break;
    default:
      break;
  }
}

}  // namespace

// Every method is registered through ZvDefine and returns an empty Variant unless it reports a
// value.
void InstallZvPageMethods(scripter::Engine& engine) {
  ZvDefine(engine, "PrintPages", [](CallContext&, Args&) {
    Tfview* window = ZvMainWindow();
    if (!window) return Variant();
    // The print event goes out before the permission check, so scripts hear of every request,
    // including those that are then refused.
    RaisePrintEvent();
    if (PrintingAllowed(*window))
      if (engine::Browser* browser = window->crm()) window->PrintPage(*browser);
    return Variant();
  });
  ZvDefine(engine, "PrintPDF", [](CallContext&, Args&) {
    Tfview* window = ZvMainWindow();
    if (!window) return Variant();
    RaisePrintEvent();
    // The menu's own export: its dialog, its ".pdf", "pdfoap" and its log of a failure.
    if (PrintingAllowed(*window)) window->ActionPrintToPDFExecute();
    return Variant();
  });
  ZvDefine(engine, "PrintPDFFile", [](CallContext&, Args& args) {
    // Writes the current browser's page to the given path with the publication's PDF settings. It
    // raises no print event, and the callback ignores the outcome, so the script is not told
    // whether the file was written.
    const std::string path = ZvText(args, 0);
    if (Tfview* window = ZvMainWindow())
      if (engine::Browser* browser = CurrentBrowser(*window))
        browser->PrintToPdf(path, PdfSettingsFromPublication(), [](bool) {});
    return Variant();
  });
  ZvDefine(engine, "ExitPublication", [](CallContext&, Args&) {
    // With a window, the window's own exit path is taken. Without one, the application is told to
    // quit directly, and with neither nothing happens.
    if (Tfview* window = ZvMainWindow()) {
      window->Exit1Click();
    } else if (ui::Application* application = ZvApplication()) {
      application->Quit();
    }
    return Variant();
  });
  ZvDefine(engine, "GoToPage", [](CallContext&, Args& args) {
    const std::string url = ZvText(args, 0);
    const std::string target = ZvText(args, 1);
    // Fails the call when no publication is loaded, before any service is built.
    ScriptPublication& publication = ZvRequirePublication("GoToPage");
    const std::string internal_base_url = publication.InternalBaseUrl();
    // no_launcher lives only for this call, so the services refer to it only while GoToPage runs
    // below.
    NoUrlLauncher no_launcher;
    UrlLauncher* launcher = TheZvHost().launcher;
    ui::Application* application = ZvApplication();
    // An empty internal base URL from the publication is replaced by one built on kInternalHost,
    // so links have a base to resolve against. debug_log holds the publication by reference.
    GoToPageServices services{
        .launcher = launcher ? *launcher : static_cast<UrlLauncher&>(no_launcher),
        .main_window = ZvMainWindow(),
        .internal_base_url =
            !internal_base_url.empty() ? internal_base_url : "http://" + std::string(kInternalHost) + "/",
        .publication_file = publication.PublicationFile(),
        .process_pending_messages =
            [application] {
              // Without an application there is no pending work to serve, so the call does
              // nothing.
              if (application) application->ProcessPendingWork();
            },
        .debug_log = [&publication](const std::string& line) { publication.WriteDebugLog(line); },
    };
    GoToPage(url, target, services);
    return Variant();
  });
  ZvDefine(engine, "ReloadPage", [](CallContext&, Args&) {
    if (Tfview* window = ZvMainWindow())
      if (engine::Browser* browser = window->crm()) {
        // Reloads crm() and then gives it focus.
        browser->Reload();
        browser->SetFocus();
      }
    return Variant();
  });
  ZvDefine(engine, "GetCurrentHTMLPagePath", [](CallContext&, Args&) {
    Tfview* window = ZvMainWindow();
    // Gives empty text when there is no main window.
    return ZvResult(window ? window->CurUrl() : std::string());
  });
  ZvDefine(engine, "NavigateCommand", [](CallContext&, Args& args) {
    // NavigateCommand above handles the command number; unknown numbers do nothing.
    const int32_t command = ZvInt(args, 0);
    if (Tfview* window = ZvMainWindow()) NavigateCommand(*window, command);
    return Variant();
  });
  ZvDefine(engine, "GetFormFieldValue", [](CallContext&, Args& args) {
    const std::string id = ZvText(args, 0);
    Tfview* window = ZvMainWindow();
    engine::Browser* browser = window ? CurrentBrowser(*window) : nullptr;
    if (!browser) return Variant();
    // The id is quoted as a script string literal. A missing element, or one whose value is
    // undefined or null, gives an empty string, and so do a timeout and a script error.
    const std::string code = "(function(){var e=document.getElementById(" + ZvJavaScriptString(id) +
                             ");return (e&&e.value!==undefined&&e.value!==null)?String(e.value):'';})()";
    return ZvResult(EvaluateInPage(*browser, code).value_or(std::string()));
  });
  ZvDefine(engine, "ExecuteHTMLScript", [](CallContext&, Args& args) {
    const std::string code = ZvText(args, 0);
    const std::string script_url = ZvText(args, 1);
    if (Tfview* window = ZvMainWindow())
      if (engine::Browser* browser = CurrentBrowser(*window)) browser->ExecuteJavaScript(code, script_url, 0);
    return Variant();
  });
  ZvDefine(engine, "ShowAboutBox", [](CallContext&, Args&) {
    // The About action is the script event of the interface unit, and nothing else.
    ScriptPublication* publication = ZvPublication();
    // Runs ZVShowaboutdlg in global.zvx with one empty string argument, and only when both the
    // scripts and a main window exist.
    if (PublicationScripts* scripts = publication ? publication->Scripts() : nullptr; scripts && ZvMainWindow())
      scripts->CallProcInUnit("global.zvx", "ZVShowaboutdlg", {""});
    return Variant();
  });
  // IsIEEngine always answers false; the three methods after it accept the call and do nothing.
  ZvDefine(engine, "IsIEEngine", [](CallContext&, Args&) { return Variant(false); });
  ZvDefine(engine, "ShowPrintPreview", [](CallContext&, Args&) { return Variant(); });
  ZvDefine(engine, "UseMapID", [](CallContext&, Args&) { return Variant(); });
  ZvDefine(engine, "LoadHTMLFromMemory", [](CallContext&, Args&) { return Variant(); });
}

}  // namespace kestrune
