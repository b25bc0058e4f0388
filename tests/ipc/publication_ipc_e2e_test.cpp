// End to end from real PHP: a publication manager opens a test package on the disk virtual
// environment and starts the publication, which gets its IPC server and FastCGI pool from the
// PHP services; the package's PHP pages run through the scheme's PHP runner in system php-cgi.
// The package's php.ini loads the PHP-userland IPC client after the shell's PHP side, and the
// pages call the commands that get, set, tell the closing flag and list the entries.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "ipc/ipc_server.h"
#include "php/exchange_file.h"
#include "php/php_pool_defaults.h"
#include "php/php_shell_library.h"
#include "php/publication_php_pool.h"
#include "php/publication_php_services.h"
#include "php/scheme_php_runner.h"
#include "platform/os/system/process_spawner.h"
#include "platform/virt/disk_virtual_environment.h"
#include "scheme/scheme.h"
#include "scheme/scheme_site_archive.h"
#include "scheme/scheme_worker_pool.h"
#include "support/package_fixture.h"
#include "support/php_test_support.h"
#include "support/pub_manager_test_access.h"
#include "support/scheme_test_fakes.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

constexpr char kVarsPage[] = R"(<?php
$s = kvr_ipc_connect();
kvr_ipc_call($s, _KVR_CMD_SET_VARIABLE, 'Colour', 'grün', true);
kvr_ipc_call($s, _KVR_CMD_SET_VARIABLE, 'Visits', '1');
$colour = kvr_ipc_call($s, _KVR_CMD_GET_VARIABLE, 'colour', 'none');
$absent = kvr_ipc_call($s, _KVR_CMD_GET_VARIABLE, 'Absent', 'dflt');
kvr_ipc_close($s);
echo 'Colour=', $colour['r'] ?? '(none)', "\n", 'Absent=', $absent['r'] ?? '(none)', "\n";
)";

constexpr char kStatePage[] = R"(<?php
$s = kvr_ipc_connect();
$closing = kvr_ipc_call($s, _KVR_CMD_IS_CLOSING);
$ended = kvr_ipc_call($s, _KVR_CMD_GET_VARIABLE, 'IsAppTerminated');
kvr_ipc_close($s);
echo 'closing=', bin2hex($closing['r'] ?? ''), ' terminated=', $ended['r'] ?? '(none)';
)";

constexpr char kListPage[] = R"(<?php
$s = kvr_ipc_connect();
$list = kvr_ipc_call($s, _KVR_CMD_LIST_ENTRIES);
kvr_ipc_close($s);
echo $list['r'] ?? '(none)';
)";

// Calls the server from the process php-cgi forked to serve, and tells who that is.
constexpr char kForkedPage[] = R"(<?php
$s = kvr_ipc_connect();
kvr_ipc_call($s, _KVR_CMD_SET_VARIABLE, 'Forked', 'yes');
$value = kvr_ipc_call($s, _KVR_CMD_GET_VARIABLE, 'Forked', 'none');
kvr_ipc_close($s);
echo getmypid(), ' ', posix_getppid(), ' ', $value['r'] ?? '(none)';
)";

// Starts a program of its own that knows the server's socket and calls it.
constexpr char kSpawningPage[] = R"(<?php
putenv('KESTRUNE_IPC_COMMANDS=[["SET_VARIABLE","Grandchild","1"]]');
putenv('KVR_LIBRARY=' . ini_get('auto_prepend_file'));
echo shell_exec(escapeshellarg($_GET['php']) . ' -q ' . escapeshellarg($_GET['client']));
)";

// Where PHP's temporary files go: its temporary folder, a name tempnam() makes when the folder
// it was given is not there, and an uploaded file.
constexpr char kTempPage[] = R"(<?php
echo 'sys=', sys_get_temp_dir(), "\n";
echo 'tempnam=', dirname(@tempnam('/nonexistent-folder', 'kvr')), "\n";
foreach ($_FILES as $file) echo 'upload=', dirname($file['tmp_name']), "\n";
)";

// A refused command through the shell's own PHP side, with a line break and a time stamp in its
// path, then a command that works.
constexpr char kRefusedPage[] = R"(<?php
try {
    kvr_virtualize_file("..\\away\r\n2026-12-17 10:00:00 forged line.htm");
    echo "written\n";
} catch (KestruneShellException $e) {
    echo "refused\n";
}
echo kvr_get_variable('Absent', 'next call answered');
)";

// A packaged executable whose PHP pages the start writes into the data folder (kind 3).
std::string WritePublication(testing::FakeServices& fakes) {
  testing::TestPackage package;
  const std::string ini = "auto_prepend_file=\"" + test::FixtureFolder() + "/ipc_client.php\"\ndisplay_errors=1\n";
  package.site = {{"php.ini", ini}, {"zvintsys\\errormsg.htm", "error page"}};
  package.site_marked = {{"vars.php", kVarsPage},      {"State.php", kStatePage},     {"list.php", kListPage},
                         {"forked.php", kForkedPage},  {"spawns.php", kSpawningPage}, {"temp.php", kTempPage},
                         {"refused.php", kRefusedPage}};
  return testing::WriteTestPublication(fakes, package);
}

std::string PhpCommandLine() {
  for (const char* candidate : {"/usr/bin/php8.2", "/usr/bin/php"})
    if (::access(candidate, X_OK) == 0) return candidate;
  return test::SystemPhpCgi();
}

class PublicationIpcEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    run_folder_ = fakes_.scratch.path() / "run";
    std::filesystem::create_directory(run_folder_);
    ::chmod(run_folder_.c_str(), 0700);
    environment_ = std::make_unique<virt::DiskVirtualEnvironment>(run_folder_);

    const std::string path = WritePublication(fakes_);

    PubManagerServices services = fakes_.Make();
    services.virtual_environment = environment_.get();
    PhpServicesOptions php;
    php.run_folder = run_folder_;
    php.terminate_grace = 500ms;
    InstallPhpServices(services, php);
    manager_ = std::make_unique<TZVPubManager>(std::move(services));
    manager_->OpenPackage(path);
    PubManagerTestAccess::CloseTimings(*manager_).request_drain_limit = 2s;
    manager_->LoadPublicationSettings();

    data_folder_ = environment_->MapPath(manager_->DataFolder()).string();
    publication_.data_folder = data_folder_ + "/";
    archive_ = std::make_unique<DeCompressorSiteArchive>(*manager_->SiteArchive());
    run_host_ = std::make_unique<PublicationPhpRunHost>(*manager_);
    TALPhpRunnerEngine* engine = PublicationPhpRunner(*manager_);
    ASSERT_NE(engine, nullptr);
    runner_ = std::make_unique<SchemePhpTaskRunner>(publication_, *archive_, *engine, *php_tasks_, *run_host_,
                                                    [] { return std::chrono::milliseconds(0); });
    context_ = std::make_unique<SchemeContext>(
        SchemeContext{publication_, *archive_, nullptr, nullptr, *runner_, *workers_, main_thread_});
    core_ = std::make_unique<SchemeRequestCore>(*context_);
  }

  void TearDown() override {
    core_.reset();
    // Tasks use the runner: the queues go first.
    workers_.reset();
    php_tasks_.reset();
    context_.reset();
    runner_.reset();
    if (manager_) {
      manager_->ClosePublication(false);
      manager_.reset();
    }
    environment_->Close();
  }

  std::string Page(const std::string& path) {
    testing::AnswerCatcher& catcher = *catchers_.emplace_back(std::make_unique<testing::AnswerCatcher>());
    core_->StartRequest({"GET", "http://kestrune.invalid/" + path, {}, ""}, catcher.completion());
    auto& answer = catcher.Wait();
    if (!answer) return "(cancelled)";
    EXPECT_EQ(answer->status, 200) << path;
    return testing::ReadAll(answer->body.get());
  }

  std::vector<pid_t> ListedProcesses() { return manager_->PHPProcesses(); }

  testing::FakeServices fakes_;
  std::filesystem::path run_folder_;
  std::unique_ptr<virt::DiskVirtualEnvironment> environment_;
  std::unique_ptr<TZVPubManager> manager_;
  std::string data_folder_;
  testing::FakePublication publication_;
  std::unique_ptr<DeCompressorSiteArchive> archive_;
  std::unique_ptr<PublicationPhpRunHost> run_host_;
  std::unique_ptr<SchemeWorkerPool> workers_ = std::make_unique<SchemeWorkerPool>(2);
  std::unique_ptr<SchemeWorkerPool> php_tasks_ = std::make_unique<SchemeWorkerPool>(2);
  testing::HeldQueue main_thread_;
  std::unique_ptr<SchemePhpTaskRunner> runner_;
  std::unique_ptr<SchemeContext> context_;
  std::unique_ptr<SchemeRequestCore> core_;
  std::deque<std::unique_ptr<testing::AnswerCatcher>> catchers_;
};

TEST_F(PublicationIpcEndToEnd, PagesReachThePublicationThroughIpc) {
  EXPECT_EQ(Page("vars.php"), "Colour=grün\nAbsent=dflt\n");
  EXPECT_EQ(manager_->Variables().GetPubVariable("COLOUR", ""), "grün");
  EXPECT_EQ(manager_->Variables().GetPubVariable("visits", ""), "1");
  EXPECT_EQ(Page("State.php"), "closing=00 terminated=0");
  EXPECT_EQ(Page("list.php"),
            "\xEF\xBB\xBFphp.ini\r\nzvintsys\\errormsg.htm\r\nvars.php\r\nstate.php\r\nlist.php\r\n"
            "forked.php\r\nspawns.php\r\ntemp.php\r\nrefused.php\r\n");

  // The exchange file that named the server went as soon as the process had started; the
  // process found the server all the same, and the manager lists it while it runs.
  // Every process the pages needed was forked from one php-cgi start, the one listed.
  const std::vector<pid_t> listed = ListedProcesses();
  ASSERT_EQ(listed.size(), 1u);
  for (const auto& entry : std::filesystem::directory_iterator(run_folder_))
    EXPECT_FALSE(entry.path().filename().string().starts_with(kExchangeFilePrefix)) << entry.path();
  for (const pid_t pid : listed) EXPECT_TRUE(test::ProcessAlive(pid));

  // While the publication closes the server still answers, and says so.
  PubManagerTestAccess::Closing(*manager_) = true;
  EXPECT_EQ(Page("State.php"), "closing=01 terminated=1");

  manager_->ClosePublication(false);
  EXPECT_TRUE(ListedProcesses().empty());
  EXPECT_FALSE(test::ProcessAlive(listed[0]));
  EXPECT_FALSE(std::filesystem::exists(run_folder_ / manager_->IPCServerName()));
  manager_->IPCServer()->Stop();  // a second stop does nothing
}

// PHP's path reaches the debug log on one line, its line breaks escaped, and once: the shipped
// PHP side does not send a command again after the shell ended the connection on it.
TEST_F(PublicationIpcEndToEnd, ARefusedCommandIsLoggedOnceOnOneLine) {
  const std::string log = fakes_.scratch.path() / "debug.log";
  PubManagerTestAccess::DebugLogFile(*manager_) = log;
  EXPECT_EQ(Page("refused.php"), "refused\nnext call answered");
  std::ifstream in(log, std::ios::binary);
  std::vector<std::string> refusals;
  for (std::string line; std::getline(in, line);) {
    EXPECT_FALSE(line.starts_with("2026-12-17 10:00:00 forged")) << line;
    if (line.find("forged line") != std::string::npos) refusals.push_back(line);
  }
  ASSERT_EQ(refusals.size(), 1u) << "the refused command was logged " << refusals.size() << " times";
  EXPECT_NE(refusals[0].find("refused package path"), std::string::npos) << refusals[0];
  EXPECT_NE(refusals[0].find("away\\r\\n2026-12-17 10:00:00 forged line.htm"), std::string::npos) << refusals[0];
}

TEST_F(PublicationIpcEndToEnd, PhpIsGivenTheNameTheServerListensOnAndThePoolTheStartsLimits) {
  // The socket the server listens on, as the run folder shows it.
  std::vector<std::string> sockets;
  for (const auto& entry : std::filesystem::directory_iterator(run_folder_))
    // A starting PHP process's socket lives only until the shell has connected to it.
    if (entry.is_socket() && !entry.path().filename().string().starts_with("fcgi-"))
      sockets.push_back(entry.path().filename().string());
  ASSERT_EQ(sockets.size(), 1u) << "before any page only the IPC server listens";
  const std::string& listened = sockets[0];
  EXPECT_TRUE(std::regex_match(listened, std::regex("KVRShared[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}")))
      << listened << " is not of the form NewIpcServerName gives";

  auto* pool = dynamic_cast<PublicationPhpPool*>(manager_->PHPManager());
  ASSERT_NE(pool, nullptr);
  const PhpProcessOptions& process = pool->process_options();
  EXPECT_EQ(process.exchange.ipc_server_name, listened) << "line 2 of the exchange file";
  const std::vector<std::string>& environment = process.extra_environment;
  EXPECT_NE(std::find(environment.begin(), environment.end(),
                      std::string(kIpcSocketVariable) + "=" + (run_folder_ / listened).string()),
            environment.end());
  EXPECT_NE(
      std::find(environment.begin(), environment.end(), std::string(kIpcFolderVariable) + "=" + run_folder_.string()),
      environment.end());

  EXPECT_EQ(pool->engines().max_request_count(), kPhpRequestsPerProcess);
  EXPECT_EQ(pool->engines().process_pool_size(), kPhpPoolSize);
  // The shell's scheme reaches the pool through this engine: it must tell the pool's room, or
  // every request that comes with another would wait.
  PublicationPhpEngine shell_engine(*manager_);
  EXPECT_TRUE(shell_engine.HasRoomForRequest());
}

TEST_F(PublicationIpcEndToEnd, PhpsTemporaryFilesAndUploadsGoToTheRunsPrivateTemporaryFolder) {
  const std::string temp_folder =
      WithoutTrailingSlash(environment_->MapPath(manager_->PublicationTempFolder()).string());
  ASSERT_FALSE(temp_folder.empty());
  const std::string boundary = "kvr-boundary";
  const std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n"
                           "Content-Type: text/plain\r\n\r\nupload\r\n--" +
                           boundary + "--\r\n";
  testing::AnswerCatcher& catcher = *catchers_.emplace_back(std::make_unique<testing::AnswerCatcher>());
  core_->StartRequest({"POST",
                       "http://kestrune.invalid/temp.php",
                       {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                       body},
                      catcher.completion());
  auto& answer = catcher.Wait();
  ASSERT_TRUE(answer);
  EXPECT_EQ(testing::ReadAll(answer->body.get()),
            "sys=" + temp_folder + "\ntempnam=" + temp_folder + "\nupload=" + temp_folder + "\n");
}

TEST_F(PublicationIpcEndToEnd, AProcessThePoolDidNotStartIsRefused) {
  // A process of our own user that knows the socket, but is not one of the pool's.
  const std::string library = (fakes_.scratch.path() / kPhpShellLibraryFileName).string();
  std::ofstream(library, std::ios::binary) << PhpShellLibrarySource();
  os::SpawnRequest request;
  request.program = PhpCommandLine();
  request.arguments = {request.program, "-q", test::FixtureFolder() + "/ipc_client.php"};
  request.environment = {std::string(kIpcSocketVariable) + "=" + (run_folder_ / manager_->IPCServerName()).string(),
                         R"(KESTRUNE_IPC_COMMANDS=[["SET_VARIABLE","Intruder","1"],["IS_CLOSING"]])",
                         "KVR_LIBRARY=" + library};
  request.stdout_mode = os::ChildOutput::kPipe;
  auto child = os::ProcessSpawner::Instance().Spawn(request);
  const auto status = child->WaitUntil(os::Clock::now() + 30s);
  ASSERT_TRUE(status && status->exited && status->code == 0) << (status ? status->Describe() : "still running");
  std::string output;
  char buffer[256];
  for (ssize_t got; (got = ::read(child->stdout_fd(), buffer, sizeof buffer)) > 0;) output.append(buffer, got);
  EXPECT_EQ(output, "closed\nclosed\n");
  EXPECT_EQ(manager_->Variables().GetPubVariable("Intruder", "unset"), "unset");

  // The pool's own processes still get in.
  EXPECT_EQ(Page("State.php"), "closing=00 terminated=0");
}

TEST_F(PublicationIpcEndToEnd, TheProcessesAListedPhpForkedGetInAndWhatTheyStartDoesNot) {
  std::istringstream answer(Page("forked.php"));
  pid_t served = 0, parent = 0;
  std::string value;
  answer >> served >> parent >> value;
  const std::vector<pid_t> listed = ListedProcesses();
  EXPECT_EQ(std::find(listed.begin(), listed.end(), served), listed.end()) << "served by a listed process itself";
  EXPECT_NE(std::find(listed.begin(), listed.end(), parent), listed.end()) << parent;
  EXPECT_EQ(value, "yes");
  EXPECT_EQ(manager_->Variables().GetPubVariable("Forked", "unset"), "yes");

  // One step up only: a program a served page starts is the child of no listed process.
  const std::string query = "php=" + PhpCommandLine() + "&client=" + test::FixtureFolder() + "/ipc_client.php";
  EXPECT_EQ(Page("spawns.php?" + query), "closed\n");
  EXPECT_EQ(manager_->Variables().GetPubVariable("Grandchild", "unset"), "unset");
}

}  // namespace
}  // namespace kestrune
