// What the script engines need of the publication manager: the package's entries, the main
// window as a script form, the application's error display and the main thread they run on.
// The manager implements it; tests use a fake.
#pragma once

#include <memory>
#include <string>

#include "platform/scripter/host.h"
#include "platform/ui/main_thread.h"

namespace kestrune {

class ScriptPublication {
 public:
  virtual ~ScriptPublication() = default;
  // The bytes of a package entry ("tzvint\pc\main.zvx"); empty when there is no such entry.
  virtual std::string ExtractPackageEntry(const std::string& path) = 0;
  // The main window as a form of the script engines; null until the window exists.
  virtual std::shared_ptr<scripter::FormObject> MainForm() = 0;
  // The application's exception display: a message box with the error's message.
  virtual void ShowException(const std::string& message) = 0;
  // The thread the engines belong to: their entry points check that they run there.
  virtual ui::MainThread& main_thread() = 0;
};

}  // namespace kestrune
