#include "script/zv_mysql.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <thread>

#include "base/error.h"
#include "base/scope_guard.h"
#include "platform/os/files/private_file.h"
#include "platform/os/system/process_info.h"
#include "platform/os/system/random.h"
#include "platform/ui/ui.h"
#include "script/zv_support.h"

namespace kestrune {

namespace {

namespace fs = std::filesystem;
using scripter::Args;
using scripter::CallContext;
using scripter::Variant;

// How long mysqladmin may take to shut the server down.
constexpr std::chrono::seconds kShutdownLimit{60};

std::string ProgramFolder(const ScriptPublication& publication) {
  const std::string& configured = TheZvHost().program_folder;
  std::string folder =
      !configured.empty() ? configured : fs::path(publication.PublicationFile()).parent_path().string();
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

void ShowError(const std::string& text) {
  if (ui::Application* application = ZvApplication()) {
    ui::MessageBoxRequest box;
    box.text = text;
    box.caption = ZvPublication() ? ZvPublication()->ApplicationTitle() : "";
    box.kind = ui::MessageKind::kError;
    application->ShowMessageBox(box);
  }
}

// A value of an option file, in double quotes with "\" and """ escaped.
std::string QuotedOption(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string RandomHex() {
  static const char kHex[] = "0123456789abcdef";
  uint64_t value = os::RandomU64();
  std::string text;
  for (int i = 0; i < 16; ++i, value >>= 4) text += kHex[value & 15];
  return text;
}

// Waits, serving the main loop, until none of these processes runs; false at the limit.
bool WaitForProcessesGone(const std::vector<os::ProcessIdentity>& processes, std::chrono::seconds limit) {
  const auto gone = [&] {
    return std::all_of(processes.begin(), processes.end(), [](const auto& p) { return os::HasEnded(p); });
  };
  const auto deadline = os::Clock::now() + limit;
  ui::Application* application = ZvApplication();
  while (!gone()) {
    if (os::Clock::now() >= deadline) return false;
    if (application && !application->IsTerminating()) {
      application->RunUntil(gone, std::chrono::milliseconds(500));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return true;
}

// A server of this program's folder still running from an earlier run whose shell could not stop
// it: it holds the data folder's lock, so a second one would wait on it while it goes on serving.
// It is told to shut down (its data is written out) and awaited before another starts.
void EndServerOfEarlierRun(ScriptPublication& publication, const std::string& mysqld, const std::string& folder) {
  std::vector<os::ProcessIdentity> left = os::FindProcessesRunning(mysqld, folder);
  // One this run started is no leftover.
  std::erase_if(left, [](const os::ProcessIdentity& server) {
    return os::ParentProcessOf(server.pid) == os::CurrentProcessIdentity().pid;
  });
  if (left.empty()) return;
  for (const os::ProcessIdentity& server : left) {
    publication.WriteDebugLog("mysqld of an earlier run still runs (pid " + std::to_string(server.pid) +
                              "): it is shut down before the server starts");
    os::SignalProcess(server, SIGTERM);
  }
  if (!WaitForProcessesGone(left, kShutdownLimit))
    publication.WriteDebugLog("mysqld of an earlier run did not end within " + std::to_string(kShutdownLimit.count()) +
                              " s");
}

bool StartServer(ScriptPublication& publication, int32_t delay_seconds) {
  const std::string folder = ProgramFolder(publication);
  const std::string mysqld = folder + "mysql/bin/mysqld";
  publication.EnableVirtualOption(3, false);
  ScopeExit enable([&publication] { publication.EnableVirtualOption(3, true); });
  EndServerOfEarlierRun(publication, mysqld, folder);
  bool started = false;
  {
    // "--standalone" asks a Windows server not to run as a service; this server never does. The
    // server ends with the shell (SIGTERM, its clean shutdown), also when the shell is killed.
    auto child = ZvStartProgram(mysqld, {"--defaults-file=mysql/my.ini"}, folder, true);
    started = child != nullptr;
    if (child && delay_seconds > 0) {
      // A server that ends within the wait did not start.
      if (auto status = ZvWaitForChild(*child, std::chrono::seconds(delay_seconds))) {
        publication.WriteDebugLog("mysqld ended at once: " + status->Describe());
        started = false;
      }
    }
    if (child && started) ZvLeaveRunning(std::move(child));
  }
  if (!started) ShowError(publication.LocalString("SMySQLServerStartError") + " " + mysqld);
  return started;
}

bool StopServer(ScriptPublication& publication, const std::string& password) {
  const std::string folder = ProgramFolder(publication);
  const std::string mysqladmin = folder + "mysql/bin/mysqladmin";
  bool stopped = false;
  // The password goes to mysqladmin in an option file only the user can read, never on its
  // command line, where every local user could read it.
  fs::path options;
  const std::string temp_folder = publication.PublicationTempFolder();
  if (!temp_folder.empty() && password.find_first_of("\r\n") == std::string::npos) {
    std::string text;
    if (fs::exists(folder + "mysql/my.ini")) text += "!include " + folder + "mysql/my.ini\n";
    text += "[client]\nuser=root\npassword=" + QuotedOption(password) + "\n";
    for (int attempt = 0; attempt < 4 && options.empty(); ++attempt) {
      fs::path candidate = fs::path(temp_folder) / ("my-" + RandomHex() + ".cnf");
      if (os::WritePrivateFile(candidate, text, {.create_new = true, .durable = false})) options = candidate;
    }
  }
  if (!options.empty()) {
    auto child = ZvStartProgram(mysqladmin, {"--defaults-extra-file=" + options.string(), "shutdown"}, folder);
    if (child) {
      const auto status = ZvWaitForChild(*child, kShutdownLimit);
      stopped = status && status->exited && status->code == 0;
      if (!status) ZvLeaveRunning(std::move(child));
      if (status && !stopped) publication.WriteDebugLog("mysqladmin shutdown failed: " + status->Describe());
    }
    std::error_code ignored;
    fs::remove(options, ignored);
  }
  if (!stopped) ShowError(publication.LocalString("SMySQLServerStopError"));
  return stopped;
}

}  // namespace

void InstallZvMySqlMethods(scripter::Engine& engine) {
  ZvDefine(engine, "StartMySQLServer", [](CallContext&, Args& args) {
    const int32_t delay = ZvInt(args, 0);
    return Variant(StartServer(ZvRequirePublication("StartMySQLServer"), delay));
  });
  ZvDefine(engine, "StopMySQLServer", [](CallContext&, Args& args) {
    const std::string password = ZvText(args, 0);
    return Variant(StopServer(ZvRequirePublication("StopMySQLServer"), password));
  });
}

}  // namespace kestrune
