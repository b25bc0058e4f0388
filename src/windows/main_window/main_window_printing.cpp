// Printing and its block ("bloppx"), and the PDF export of the current page.
#include <exception>
#include <filesystem>

#include "publication/runtime_options.h"
#include "publication/settings_reader.h"
#include "publication/system_hooks.h"
#include "windows/main_window/main_window.h"
#include "windows/window_host.h"

namespace kestrune {

void Tfview::ShowDisabledFeature() {
  // Shown from the loop: the attempt may come inside one of the engine's events.
  application_.main_thread().PostFor(lifetime_, [this] {
    if (application_.IsTerminating()) return;
    application_.ShowMessageBox({host_.GetLocalString("SDisabledFeature"), host_.ApplicationTitle(),
                                 ui::MessageKind::kInformation, ui::MessageButtons::kOk});
  });
}

void Tfview::PrintPage(engine::Browser& browser) {
  // Kiosk printing is a build's choice (the runtime option) that the publication switches on
  // and off at run time (its variables).
  const xml::Document* options = host_.RuntimeOptions();
  if (options && ReadRuntimeOptionBool(*options, "EnableKioskPrint", false)) {
    const KioskPrintPolicy policy = DecideKioskPrint([this](std::string_view name) -> std::optional<std::string> {
      std::string value = host_.Variables().GetPubVariable(name, "");
      if (value.empty()) return std::nullopt;
      return value;
    });
    if (policy.kiosk) return browser.PrintWithoutDialog(policy.copies);
  }
  browser.Print();
}

void Tfview::ActionPrintToPDFExecute() {
  engine::Browser* browser = CurrentBrowser();
  if (block_printing_ || !browser) return;
  std::unique_ptr<ui::FileDialog> dialog = application_.CreateFileDialog(ui::FileDialogKind::kSave);
  dialog->Options().filters = {{"PDF", {"*.pdf"}}};
  dialog->Options().overwrite_prompt = true;
  std::optional<std::string> chosen = dialog->Execute(form_.get());
  if (!chosen || chosen->empty()) return;
  std::string path = *chosen;
  // The default extension, for a name typed without one.
  if (std::filesystem::path(path).extension().empty()) path += ".pdf";
  engine::PdfSettings settings;
  const PdfExportSettings& pdf = host_.Settings().pdf;
  settings.landscape = pdf.landscape;
  settings.header_footer = pdf.header_and_footer;
  settings.header_template = pdf.header_template;
  settings.footer_template = pdf.footer_template;
  const bool open_after = pdf.open_after_export;
  // The browser may be gone when the export ends; the window too.
  browser->PrintToPdf(path, settings, lifetime_.Bind([this, path, open_after](bool ok) {
    if (!ok) {
      host_.WriteDebugLog("PDF export to " + path + " failed.");
      return;
    }
    if (!open_after) return;
    if (!hooks_.launcher) {
      host_.WriteDebugLog("No program launcher is available to open " + path + ".");
      return;
    }
    try {
      hooks_.launcher->OpenWithDefaultProgram(path);
    } catch (const std::exception& error) {
      host_.WriteDebugLog(std::string("Opening the PDF failed: ") + error.what());
    }
  }));
}

}  // namespace kestrune
