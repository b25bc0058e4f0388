// The whole life of a shell process: tells an engine sub-process from the main process, runs the
// single-instance guard and the version gates, and in the main process opens the publication,
// starts the browser engine, shows the main window, runs the message loop and closes.
// The layers above the runtime (windows, scripts, scheme handler, the manager's services) come
// in through MainRoutineLayers, which the program's assembly fills.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "platform/engine/engine.h"
#include "platform/os/system/version.h"
#include "platform/ui/ui.h"
#include "platform/xml/document.h"
#include "publication/pub_manager.h"

namespace kestrune {

// A form the main routine creates and frees without driving it (the input box).
class ShellForm {
 public:
  virtual ~ShellForm() = default;
};

// The main window (Tfview) as the main routine drives it. Main thread only. Once the window
// has closed, it quits the application's main loop, which ends the message loop of the process.
class MainRoutineWindow {
 public:
  virtual ~MainRoutineWindow() = default;
  // What TZVPubManager::MainForm points at.
  virtual MainWindow& Runtime() = 0;
  // Its top-level window (border, stay on top, bring to front, status pane).
  virtual ui::Window& Form() = 0;
  virtual void SetWindowName(const std::string& name) = 0;
  // Enables the 20-millisecond timer ticbip that shows the window, raises "OnStartMainWindow"
  // and creates the browser.
  virtual void StartShowTimer() = 0;
};

struct MainRoutineLayers {
  // The process's arguments (the program first) and the executable's path.
  std::vector<std::string> arguments;
  std::string executable_path;
  // Where a message goes that no message box can show (no display).
  std::ostream* errors = nullptr;  // null: standard error

  // The UI back end, created on the main thread when first needed (an early error box, or the
  // progress dialog); kept alive by the main routine until it returns.
  std::function<std::shared_ptr<ui::Application>()> create_application;
  // The browser engine's application object, on the given UI.
  std::function<std::shared_ptr<engine::EngineApplication>(ui::Application&)> create_engine;
  // Runs the engine's work in a "--type=" process; true: go on as a main process. Empty: the
  // engine starts no sub-process from this executable, so there is nothing to run and the
  // process ends.
  std::function<bool(engine::EngineApplication&, const engine::EngineSettings&)> run_engine_sub_process;
  // Null: the system's version.
  const os::VersionProvider* version = nullptr;
  // Empty: the program's own "CLIB". *problem says why a damaged document was replaced.
  std::function<xml::Document(std::string* problem)> load_runtime_options;
  // Where the single-instance lock and socket live; empty: the user's runtime folder.
  std::filesystem::path instance_folder;
  // The 350-ms pause once the progress reaches 100; empty: the main loop is served that long.
  std::function<void(std::chrono::milliseconds)> pause;

  // The manager's services; the main routine sets their ui, version and runtime_options. What
  // they point at must outlive RunMainRoutine.
  std::function<PubManagerServices()> manager_services;

  // The layers above the runtime; each may be empty, and the step then does without.
  std::function<std::unique_ptr<MainRoutineWindow>(TZVPubManager&, ui::Application&, engine::EngineApplication&)>
      create_main_window;
  std::function<std::unique_ptr<ShellForm>(TZVPubManager&, ui::Application&)> create_input_box;
  // "InitOfPublication" and "OnPubLoaded"; false refuses the start. Empty: the start goes on.
  std::function<bool(TZVPubManager&)> run_start_events;
  // The main window's UI scripts.
  std::function<void(TZVPubManager&)> load_user_interface;
  // The answerer of "tzv" and of the internal host (TZVScheme over the manager).
  std::function<std::shared_ptr<engine::ResourceHandler>(TZVPubManager&)> create_scheme_handler;
  // Stops the local web server when one runs.
  std::function<void(TZVPubManager&)> stop_local_server;
  // The publication's start and close; empty (the usual case): the manager's own
  // LoadPublicationSettings and ClosePublication.
  std::function<void(TZVPubManager&)> load_publication_settings;
  std::function<void(TZVPubManager&, bool end_events)> close_publication;
};

// Runs the process and answers its exit code: 0 after a normal close (and for a second instance
// that handed its command line over), 1 after a start-up failure.
int RunMainRoutine(MainRoutineLayers layers);

// The process's command line as one text: arguments joined by blanks, an argument that holds a
// blank (or is empty) written in double quotes, as NextCommandLineToken reads it back.
std::string CommandLineText(const std::vector<std::string>& arguments);

}  // namespace kestrune
