// The check for the C++ run-time that the PHP library needs, run at every start while the
// package opens. The registry layer answers it; on Linux the run-time counts as present.
#pragma once

#include "platform/os/registry/registry.h"
#include "publication/task_dialog.h"

namespace kestrune {

constexpr const char* kMissingVCRuntimeMessage = "Missing Visual C++ Runtime. Cannot continue.";
constexpr const char* kVCRuntimeDownloadUrl = "https://aka.ms/vs/16/release/vc_redist.x86.exe";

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
