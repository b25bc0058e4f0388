/*
 * Checks the registry for the C++ run-time and, when it is missing, asks the user through a
 * three-button task dialog whether to download it, ignore the warning or quit. CheckVCRuntime runs
 * the steps in order: it reads the registry first and shows the dialog only when no key reports
 * the run-time. Any answer but Ignore turns into a thrown Error.
 */
#include "php/vc_runtime_check.h"

#include "base/error.h"

namespace kestrune {

bool IsVCRuntimeInstalled(os::Registry& registry) {
  static constexpr const char* kKeys[] = {
      "SOFTWARE\\WOW6432Node\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x86",
      "SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x86",
  };
  // The keys are tried in order; a key that cannot be opened is skipped, and the first one whose
  // value matches ends the search.
  for (const char* path : kKeys) {
    auto key = registry.OpenKey(os::RegistryRoot::kLocalMachine, path);
    if (!key) continue;
    auto installed = key->ReadValue("Installed");
    if (installed && installed->type == os::RegistryValue::Type::kDWord && installed->dword == 1) return true;
  }
  return false;
}

TaskDialogContent VCRuntimeDialogContent() {
  TaskDialogContent content;
  content.window_caption = "Visual C++ Redistributable Missing";
  content.title = "Dependency Warning";
  content.warning_icon = true;
  content.text =
      "Warning: The Visual C++ Redistributable for Visual Studio 2015-2019 runtime is not installed on "
      "your system.\r\n"
      "This component is essential for running this application. Without it, the application may not "
      "run correctly.\r\n"
      "You can download the Visual C++ Redistributable for free from the official Microsoft website. "
      "Installation is straightforward and ensures compatibility with a wide range of applications and "
      "games.\r\n"
      "Do you want to visit Microsoft's download page now, ignore the warning (possible errors may "
      "occur) or quit this application?";
  content.buttons = {{"Download", kVCRuntimeDownload}, {"Ignore", kVCRuntimeIgnore}, {"Quit", kVCRuntimeQuit}};
  return content;
}

bool AskForVCRuntime(const TaskDialogRunner& show_dialog, const UrlOpener& open_url) {
  // Without a runner the choice stays empty, matches no button id and so ends the start.
  std::optional<int> choice = show_dialog ? show_dialog(VCRuntimeDialogContent()) : std::nullopt;
  // Only Ignore lets the start go on; Quit, any other id or no answer fall through to true.
  if (choice == kVCRuntimeIgnore) return false;
  if (choice == kVCRuntimeDownload && open_url)
    open_url(kVCRuntimeDownloadUrl);  // a failure ends the start all the same
  return true;
}

void CheckVCRuntime(os::Registry& registry, const TaskDialogRunner& show_dialog, const UrlOpener& open_url) {
  // The dialog is shown only when the registry check has failed.
  if (!IsVCRuntimeInstalled(registry) && AskForVCRuntime(show_dialog, open_url)) throw Error(kMissingVCRuntimeMessage);
}

}  // namespace kestrune
