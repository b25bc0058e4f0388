// The shell's script library "ZV": the table of its methods, constants and enumerations, what the
// methods reach, and the groups that implement them (one file each, zv_methods_*.cpp). Every
// name of the table is known to a script from the start; a method whose group has not defined
// it raises a run-time error that names it.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/scripter/engine.h"

namespace kestrune {

class Tfview;
class EnginePublicationScripts;
class ScriptPublication;
class UrlLauncher;
class WindowHost;

namespace ui {
class Application;
}

// What the methods act on. The assembly sets each field once the object exists and clears it
// before the object goes; a method that needs a missing one raises a run-time error. Main
// thread only, like every script call.
struct ZvHost {
  // The publication as the dialogs and the input box the methods open see it.
  WindowHost* window_host = nullptr;
  ui::Application* application = nullptr;
  Tfview* main_window = nullptr;
  EnginePublicationScripts* scripts = nullptr;
  // The publication as the methods see it.
  ScriptPublication* publication = nullptr;
  // Starts programs and opens documents (OpenFile, GoToPage's outside targets).
  UrlLauncher* launcher = nullptr;
  // The program folder for the servers shipped beside the program ("mysql/bin/mysqld"); empty:
  // the folder of the publication's PublicationFile.
  std::string program_folder;
};
ZvHost& TheZvHost();

// Kinds of results in the method table.
enum class ZvResultKind { kNone, kInteger, kBoolean, kText, kFloat, kVariant };

struct ZvMethodSpec {
  std::string_view name;
  int min_args;
  int max_args;
  ZvResultKind result;
  // The parameters as a script passes them, in order ("Title: String; Text: String; IconType:
  // Integer"); empty for none. docs/script-library.md lists them from here.
  std::string_view parameters;
  // What the result holds ("Boolean", "text (empty when cancelled)"); empty when there is none.
  std::string_view result_text;
};

// The library's methods as scripts see them.
std::span<const ZvMethodSpec> ZvMethodTable();

// The groups. Each defines its methods in the engine with Engine::AddFunction, using the names
// and argument counts of the table.
void InstallZvRegistryMethods(scripter::Engine& engine);   // registry
void InstallZvDataMethods(scripter::Engine& engine);       // publication data and text
void InstallZvUtilityMethods(scripter::Engine& engine);    // timers, names, text, clipboard, masks, folders, MD5
void InstallZvFileMethods(scripter::Engine& engine);       // files, programs and servers
void InstallZvPageMethods(scripter::Engine& engine);       // printing, navigation and page content
void InstallZvScriptMethods(scripter::Engine& engine);     // PHP code and script routines
void InstallZvInterfaceMethods(scripter::Engine& engine);  // main window, status, tray, fields, placement, profiles
void InstallZvDialogMethods(scripter::Engine& engine);     // dialogs
void InstallZvServerMethods(scripter::Engine& engine);     // the local web server

// The constants and enumeration members, in the order scripts get them.
struct ZvConstant {
  std::string_view name;
  scripter::Variant value;
};
std::span<const ZvConstant> ZvConstantTable();
std::span<const std::string_view> ZvRootKeysMembers();
std::span<const std::string_view> ZvMsgDlgBtnMembers();

// Installs every group, then defines each table name still missing as the "not available"
// error, and the constants and enumerations.
void InstallZvLibrary(scripter::Engine& engine);

}  // namespace kestrune
