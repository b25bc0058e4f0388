/*
 * Gives scripts the file group: package entries written to a temporary file or a file the user
 * chooses, the publication's virtual files, opening documents, starting programs, and the MySQL
 * methods. ZvStartProgram resolves a bare name on PATH and spawns it. ZvLeaveRunning puts a child
 * that nobody waits on into a list that is never destroyed, and CollectEndedChildren drops the
 * ended ones at each later start. ZvWaitForChild waits in slices of at most 500 ms and serves the
 * UI loop while it can.
 */
#include <filesystem>
#include <memory>
#include <vector>

#include "base/error.h"
#include "package/extract_target.h"
#include "platform/os/desktop/desktop_launcher.h"
#include "platform/os/files/file_checks.h"
#include "platform/os/system/process_info.h"
#include "platform/os/system/process_spawner.h"
#include "platform/ui/file_dialog.h"
#include "platform/ui/ui.h"
#include "publication/command_line.h"
#include "publication/settings_reader.h"
#include "script/zv_mysql.h"
#include "script/zv_support.h"
#include "windows/url_launcher.h"

namespace kestrune {

namespace {

namespace fs = std::filesystem;
using scripter::Args;
using scripter::CallContext;
using scripter::Variant;

// What OpenFile answers: above 32 is success, as the desktop's open call counts it.
constexpr int32_t kOpenStarted = 42;
// Answered for an empty name or a local path that does not exist.
constexpr int32_t kOpenFileNotFound = 2;
// Answered when a program does not start, when there is no launcher, or when the launcher throws.
constexpr int32_t kOpenNoAssociation = 31;
// The answer to a component-library registration, which has no counterpart here.
constexpr int32_t kComRegistrationFailed = static_cast<int32_t>(0x80004005u);

// Takes tokens until the text is used up. A final empty token that ends the text is dropped, and
// empty parameters give no arguments. The loop relies on NextCommandLineToken moving position
// forward.
std::vector<std::string> SplitParameters(const std::string& parameters) {
  std::vector<std::string> tokens;
  std::string token;
  size_t position = 0;
  while (position < parameters.size()) {
    position = NextCommandLineToken(parameters, position, token);
    if (token.empty() && position >= parameters.size()) break;
    tokens.push_back(token);
  }
  return tokens;
}

// The fallback list is searched only when PATH is not set.
std::string SearchPath() {
  const char* path = std::getenv("PATH");
  return path ? path : "/usr/local/bin:/usr/bin:/bin";
}

// The error_code overload keeps a missing path from throwing. A folder with execute rights is not
// a regular file, so it is not run.
bool IsExecutableFile(const std::string& path) {
  std::error_code error;
  return fs::is_regular_file(path, error) && os::IsExecutable(path);
}

// Programs started without waiting live on; their ends are collected at the next start.
std::vector<std::unique_ptr<os::ChildProcess>>& DetachedChildren() {
  // Never destroyed: the owner of a child ends it when it goes, and these programs outlive the shell.
  static auto* children = new std::vector<std::unique_ptr<os::ChildProcess>>();
  return *children;
}

// A child whose TryWait has a status has ended and is destroyed here; children still running stay
// in the list.
void CollectEndedChildren() {
  auto& children = DetachedChildren();
  std::erase_if(children, [](const std::unique_ptr<os::ChildProcess>& child) { return child->TryWait().has_value(); });
}

bool IsVirtualServerOn(const ScriptPublication& publication) { return publication.Settings().virtual_server; }

// Returns the part after the last slash or backslash: "res\img.png" gives "img.png". A path with
// neither is returned whole.
std::string FileNamePart(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// A name without a slash is looked up on PATH and gives nullptr when it is not found; a name with
// a slash is spawned as given. A spawn that throws Error is written to the debug log when there is
// a publication, and gives nullptr.
std::unique_ptr<os::ChildProcess> ZvStartProgram(const std::string& program, const std::vector<std::string>& arguments,
                                                 const std::string& working_folder, bool ends_with_shell) {
  std::string executable = program;
  if (program.find('/') == std::string::npos) {
    auto found = os::FindProgramOnPath(program, SearchPath());
    if (!found) return nullptr;
    executable = *found;
  }
  os::SpawnRequest request;
  request.program = executable;
  // The first argument is the program as the caller named it, not the resolved path.
  request.arguments.push_back(program);
  request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
  request.environment = os::CurrentEnvironment();
  request.working_folder = working_folder;
  request.die_with_shell = ends_with_shell;
  request.death_signal = SIGTERM;
  // Reaping before each spawn keeps ended children out of the list of those left running.
  CollectEndedChildren();
  try {
    return os::ProcessSpawner::Instance().Spawn(request);
  } catch (const Error& error) {
    if (ScriptPublication* publication = ZvPublication())
      publication->WriteDebugLog("Program not started: " + std::string(error.what()));
    return nullptr;
  }
}

void ZvLeaveRunning(std::unique_ptr<os::ChildProcess> child) {
  if (child) DetachedChildren().push_back(std::move(child));
}

// Without a limit the deadline is the clock's maximum. Each pass waits one slice, through RunUntil
// while the application runs and otherwise blocking in WaitUntil. Example: a limit of 1200 ms
// gives slices of 500, 500 and 200 ms. No status comes back when the deadline passes, or during
// the close when no limit was set.
std::optional<os::ExitStatus> ZvWaitForChild(os::ChildProcess& child, std::optional<std::chrono::milliseconds> limit) {
  const auto deadline = limit ? os::Clock::now() + *limit : os::Clock::time_point::max();
  std::optional<os::ExitStatus> status;
  ui::Application* application = ZvApplication();
  while (!status && os::Clock::now() < deadline) {
    const auto slice = std::min<os::Clock::duration>(std::chrono::milliseconds(500), deadline - os::Clock::now());
    if (application && !application->IsTerminating()) {
      application->RunUntil([&] { return (status = child.TryWait()).has_value(); },
                            std::chrono::duration_cast<std::chrono::milliseconds>(slice));
    } else {
      // While the program closes the loop serves nothing more: an endless wait would hold the
      // close, but a bounded one (a database server's shutdown run from the closing events) is
      // what the close is waiting for, and its exit status must be read.
      if (application && !limit) break;
      status = child.WaitUntil(os::Clock::now() + slice);
    }
  }
  return status;
}

void InstallZvFileMethods(scripter::Engine& engine) {
  ZvDefine(engine, "UnpackTemporaryResource", [](CallContext&, Args& args) {
    return ZvResult(ZvRequirePublication("UnpackTemporaryResource").ExtractEntryToTempFile(ZvText(args, 0), false));
  });
  // The save dialog opens before the entry is checked, so a cancelled dialog and a missing entry
  // both give empty text. A write that fails or throws removes the chosen file.
  ZvDefine(engine, "ExportAFile", [](CallContext&, Args& args) {
    const std::string source = ZvText(args, 0);
    ScriptPublication& publication = ZvRequirePublication("ExportAFile");
    ui::Application* application = ZvApplication();
    if (!application) return ZvResult("");
    std::unique_ptr<ui::FileDialog> dialog = application->CreateFileDialog(ui::FileDialogKind::kSave);
    dialog->Options().title = ZvText(args, 1);
    dialog->Options().file_name = ZvText(args, 2);
    dialog->Options().filters = {{"*.*", {"*"}}};
    dialog->Options().overwrite_prompt = true;
    const std::optional<std::string> chosen = dialog->Execute(nullptr);
    if (!chosen) return ZvResult("");
    // A missing entry leaves no file behind.
    if (!publication.HasPackageEntry(source)) return ZvResult("");
    bool written = false;
    try {
      FileTarget target(*chosen);
      written = publication.ExtractPackageEntryTo(source, target);
      // Closing inside the try lets a failing close reach the handler, which removes the file
      // before ZvFail is called with the message.
      target.Close();
    } catch (const std::exception& error) {
      std::error_code ignored;
      fs::remove(*chosen, ignored);
      ZvFail("ExportAFile: " + std::string(error.what()));
    }
    if (!written) {
      std::error_code ignored;
      fs::remove(*chosen, ignored);
      return ZvResult("");
    }
    return ZvResult(*chosen);
  });
  // The writer is closed at once, so the file is created empty. No writer, or an Error on close,
  // gives empty text.
  ZvDefine(engine, "CreateVirtualFile", [](CallContext&, Args& args) {
    const std::string path = ZvText(args, 0);
    auto writer = ZvRequirePublication("CreateVirtualFile").CreateVirtualFile(path);
    if (!writer) return ZvResult("");
    try {
      writer->Close();
    } catch (const Error&) {
      return ZvResult("");
    }
    return ZvResult(path);
  });
  ZvDefine(engine, "UnpackVirtualResource", [](CallContext&, Args& args) {
    const std::string source = ZvText(args, 0);
    std::string destination = ZvText(args, 1);
    ScriptPublication& publication = ZvRequirePublication("UnpackVirtualResource");
    // Without a destination the file goes to the publication's temporary folder under the source's
    // last name part. No temporary folder gives empty text.
    if (destination.empty()) {
      const std::string folder = publication.PublicationTempFolder();
      if (folder.empty()) return ZvResult("");
      destination = folder + FileNamePart(source);
    }
    // Nothing written: no path is handed back.
    if (!publication.WriteVirtualFile(source, destination)) return ZvResult("");
    return ZvResult(destination);
  });
  ZvDefine(engine, "RemoveVirtualResource", [](CallContext&, Args& args) {
    const std::string path = ZvText(args, 0);
    ScriptPublication& publication = ZvRequirePublication("RemoveVirtualResource");
    // With the virtual server off, nothing is removed and nothing is reported.
    if (IsVirtualServerOn(publication)) publication.DeleteVirtualFile(path);
    return Variant();
  });
  ZvDefine(engine, "RegisterVirtualCOMLibrary", [](CallContext&, Args& args) {
    const std::string path = ZvText(args, 0);
    ScriptPublication& publication = ZvRequirePublication("RegisterVirtualCOMLibrary");
    // With the virtual server off the answer is an empty Variant. Otherwise the path is passed to
    // RegisterComLibrary, logged, and kComRegistrationFailed is answered.
    if (!IsVirtualServerOn(publication)) return Variant();
    publication.EnableVirtualOption(5, true);
    publication.RegisterComLibrary(path);
    publication.WriteDebugLog("Component library registration is not available on this platform: " + path);
    return Variant(kComRegistrationFailed);
  });
  ZvDefine(engine, "OpenFile", [](CallContext&, Args& args) {
    const std::string file = ZvText(args, 0);
    const std::string parameters = ZvText(args, 1);
    (void)ZvInt(args, 2);  // show states have no counterpart here
    std::error_code error;
    // Text holding "://" is taken as an address and is not checked on disk.
    if (file.empty() || (file.find("://") == std::string::npos && !fs::exists(file, error)))
      return Variant(kOpenFileNotFound);
    // An executable file is started directly with its split parameters and left running: it
    // answers 42 when it started and 31 when it did not.
    if (IsExecutableFile(file)) {
      auto child = ZvStartProgram(file, SplitParameters(parameters), {});
      const bool started = child != nullptr;
      ZvLeaveRunning(std::move(child));
      return Variant(started ? kOpenStarted : kOpenNoAssociation);
    }
    // Anything else goes to the desktop's default program; no launcher, or a throw, gives 31.
    UrlLauncher* launcher = TheZvHost().launcher;
    if (!launcher) return Variant(kOpenNoAssociation);
    try {
      launcher->OpenWithDefaultProgram(file);
    } catch (const std::exception& failure) {
      if (ScriptPublication* publication = ZvPublication())
        publication->WriteDebugLog("OpenFile: " + std::string(failure.what()));
      return Variant(kOpenNoAssociation);
    }
    return Variant(kOpenStarted);
  });
  ZvDefine(engine, "RunAProgram", [](CallContext&, Args& args) {
    const std::string program = ZvText(args, 0);
    const std::string parameters = ZvText(args, 1);
    const std::string folder = ZvText(args, 2);
    const bool wait = ZvBool(args, 3);
    (void)ZvInt(args, 4);
    // The program is resolved as in ZvStartProgram; the answer is false only when it did not
    // start.
    auto child = ZvStartProgram(program, SplitParameters(parameters), folder);
    if (!child) return Variant(false);
    // Waiting keeps the windows served; the exit code is not the script's business.
    if (wait && ZvWaitForChild(*child, std::nullopt)) return Variant(true);
    ZvLeaveRunning(std::move(child));
    return Variant(true);
  });
  // The MySQL methods are installed as part of this group.
  InstallZvMySqlMethods(engine);
}

}  // namespace kestrune
