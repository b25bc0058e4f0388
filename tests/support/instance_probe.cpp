// instance_probe FOLDER NAME [ARG...]: a stand-in for the shell that the single-instance tests
// start as real processes. It runs the guard for NAME in FOLDER with its own command line
// ("instance_probe ARG..."), prints its role, and as the first instance waits (up to 30 s) for
// one handed-over command line, which "OnStartOtherInstance" receives in the main and the user
// script engines through the main loop, as in the shell. It prints what the event saw as the
// current command line and what is current afterwards.
#include <iostream>
#include <string>
#include <vector>

#include "app/main_routine.h"
#include "app/other_instance_inbox.h"
#include "app/single_instance.h"
#include "publication/command_line.h"
#include "support/fake_publication_scripts.h"
#include "support/platform/ui/fake_ui.h"

using namespace kestrune;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: instance_probe FOLDER NAME [ARG...]\n";
    return 2;
  }
  std::vector<std::string> arguments{"instance_probe"};
  for (int i = 3; i < argc; ++i) arguments.push_back(argv[i]);
  const std::string own_line = CommandLineText(arguments);

  OtherInstanceInbox inbox;
  SingleInstanceGuard::Settings settings;
  settings.runtime_folder = argv[1];
  settings.instance_name = argv[2];
  settings.command_line = own_line;
  settings.on_other_instance = [&inbox](std::string line) { inbox.Receive(std::move(line)); };
  SingleInstanceGuard guard = SingleInstanceGuard::Run(settings);
  switch (guard.role()) {
    case SingleInstanceGuard::Role::kOff:
      std::cout << "off" << std::endl;
      return 0;
    case SingleInstanceGuard::Role::kUnguarded:
      std::cout << "unguarded " << guard.problem() << std::endl;
      return 0;
    case SingleInstanceGuard::Role::kSecond:
      std::cout << "second "
                << (guard.hand_over_result() == os::HandOverResult::kDelivered ? "delivered" : guard.problem())
                << std::endl;
      return 0;
    case SingleInstanceGuard::Role::kFirst:
      break;
  }
  SetCurrentCommandLine(own_line);
  std::cout << "first" << std::endl;

  ui::FakeApplication app;
  testing::FakePublicationScripts scripts;
  int events = 0;
  for (const char* key : {"main:OnStartOtherInstance", "user:OnStartOtherInstance"}) {
    scripts.OnCall(key, [key, &events] {
      ++events;
      std::cout << "during " << key << ": " << CurrentCommandLine() << std::endl;
    });
  }
  bool brought_to_front = false;
  inbox.Open([&app](std::function<void()> work) { app.Post(std::move(work)); },
             [&](const std::string& line) {
               OnOtherInstanceMessage(line, ScriptOtherInstanceHooks([&scripts] { return &scripts; }, {},
                                                                     [&brought_to_front] { brought_to_front = true; }));
             });
  if (!app.RunUntil([&] { return brought_to_front; }, std::chrono::seconds(30))) {
    std::cout << "no hand-over" << std::endl;
    return 1;
  }
  std::cout << "events " << events << std::endl;
  std::cout << "after: " << CurrentCommandLine() << std::endl;
  return 0;
}
