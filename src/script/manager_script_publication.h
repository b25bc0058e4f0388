// The script engines' view of the publication manager: package entries, the exception
// display, and the main window as a script form.
#pragma once

#include <memory>
#include <string>

#include "script/script_publication.h"

namespace kestrune {

class TZVPubManager;

class ManagerScriptPublication final : public ScriptPublication {
 public:
  explicit ManagerScriptPublication(TZVPubManager& manager) : manager_(manager) {}

  // Decoding errors of the package pass through.
  std::string ExtractPackageEntry(const std::string& path) override;
  // The main window's form component; null until the window exists.
  std::shared_ptr<scripter::FormObject> MainForm() override;
  void ShowException(const std::string& message) override;
  ui::MainThread& main_thread() override;

 private:
  TZVPubManager& manager_;
};

}  // namespace kestrune
