// The check for the C++ run-time that the PHP library needs, run at every start while the
// package opens. The registry layer answers it; on Linux the run-time counts as present.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/registry.h"

namespace kestrune {

constexpr const char* kMissingVCRuntimeMessage = "Missing Visual C++ Runtime. Cannot continue.";
constexpr const char* kVCRuntimeDownloadUrl = "https://aka.ms/vs/16/release/vc_redist.x86.exe";

struct TaskDialogButton {
  std::string caption;
  int result = 0;
};

struct TaskDialogContent {
  std::string window_caption;
  std::string title;
  std::string text;  // lines separated by CR LF
  bool warning_icon = false;
  std::vector<TaskDialogButton> buttons;
};

// Shows a task dialog modally without an owner and returns the chosen button's result, nothing
// when the dialog could not be shown. The window layer supplies it.
using TaskDialogRunner = std::function<std::optional<int>(const TaskDialogContent&)>;
// Opens a URL with the desktop's handler; false when that failed.
using UrlOpener = std::function<bool(const std::string& url)>;

constexpr int kVCRuntimeDownload = 1001;
constexpr int kVCRuntimeIgnore = 1002;
constexpr int kVCRuntimeQuit = 2;

// True when one of the two run-time keys has "Installed" as the DWORD 1. A value of another
// type counts as missing.
bool IsVCRuntimeInstalled(os::Registry& registry);

TaskDialogContent VCRuntimeDialogContent();

// Shows the dialog; true means the start must end ("Download", after opening the installer's
// address, "Quit", closing the dialog, or a dialog that could not be shown).
bool AskForVCRuntime(const TaskDialogRunner& show_dialog, const UrlOpener& open_url);

// The step of the package opening: throws Error(kMissingVCRuntimeMessage) when the run-time is
// missing and the user does not choose to go on.
void CheckVCRuntime(os::Registry& registry, const TaskDialogRunner& show_dialog, const UrlOpener& open_url);

}  // namespace kestrune
