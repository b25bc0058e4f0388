// End to end: a PHP client finds the server through the exchange file and the environment,
// and calls commands 4, 8, 13 and 16 over the real socket; only that PHP process gets in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ipc/ipc_commands.h"
#include "ipc/ipc_fake_host.h"
#include "ipc/ipc_server.h"
#include "php/exchange_file.h"
#include "php/ipc_server_name.h"
#include "php/named_pipe_fastcgi_runner_engine.h"
#include "php/php_shell_library.h"
#include "php/publication_php_pool.h"
#include "platform/os/system/process_spawner.h"
#include "support/php_test_support.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// Prefers a plain PHP command line at two fixed paths and falls back to the php-cgi the test
// support finds. The -q passed below keeps a CGI build from printing headers.
std::string PhpCommandLine() {
  for (const char* candidate : {"/usr/bin/php8.2", "/usr/bin/php"})
    if (::access(candidate, X_OK) == 0) return candidate;
  return test::SystemPhpCgi();
}

// Lowercase hex, high nibble first, two digits per byte, so "0" gives "30".
std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

class IpcFromPhp : public ::testing::Test {
 protected:
  // Members initialize in declaration order. So data_ exists before host_ takes its path, and
  // library_path_ is built before this body writes the shipped PHP side there. Reordering the
  // fields would break both.
  IpcFromPhp() : host_(data_.path()), handler_(host_) {
    std::ofstream(library_path_, std::ios::binary) << PhpShellLibrarySource();
  }

  // Runs the fixture client with the given JSON list of requests (commands by the names of the
  // shipped PHP side's constants); returns its output.
  // The exchange file lies in the per-run folder beside the socket, unless `exchange_folder` is
  // given; the socket's folder then reaches PHP in the environment.
  std::string RunClient(const std::string& commands, std::atomic<pid_t>& pid, const std::string& exchange_folder = {}) {
    // The client learns where the exchange file is, which commands to send and where the library
    // lies only through the environment set here.
    os::SpawnRequest request;
    request.program = PhpCommandLine();
    request.arguments = {request.program, "-q", test::FixtureFolder() + "/ipc_client.php"};
    const std::string folder = exchange_folder.empty() ? run_.path() : exchange_folder;
    request.environment = {std::string(kExchangeFileEnvironmentName) + "=" + folder + "/" + kExchangeFileName,
                           "KESTRUNE_IPC_COMMANDS=" + commands, "KVR_LIBRARY=" + library_path_};
    // When the exchange file lies elsewhere, the run folder that holds the socket has to be passed
    // on its own.
    if (!exchange_folder.empty()) request.environment.push_back(std::string(kIpcFolderVariable) + "=" + run_.path());
    request.stdout_mode = os::ChildOutput::kPipe;
    request.stderr_mode = os::ChildOutput::kPipe;
    auto child = os::ProcessSpawner::Instance().Spawn(request);
    // Stored in an atomic because the server's peer check reads it from another thread, possibly
    // before Spawn has returned.
    pid = child->pid();
    // The 30-second bound keeps a hung client from stalling the suite. A failure message carries
    // the exit status and stderr.
    auto status = child->WaitUntil(os::Clock::now() + 30s);
    EXPECT_TRUE(status && status->exited && status->code == 0)
        << (status ? status->Describe() : "still running") << "\n"
        << Drain(child->stderr_fd());
    return Drain(child->stdout_fd());
  }

  // Reads until end of file or a read error and returns whatever arrived before that.
  static std::string Drain(int fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
      ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) break;
      out.append(buffer, static_cast<size_t>(got));
    }
    return out;
  }

  IpcServerOptions Options(std::atomic<pid_t>& client_pid) {
    IpcServerOptions options;
    options.folder = run_.path();
    options.name = NewIpcServerName();
    // Only the PHP process this test started; its pid is known a moment after it runs.
    options.is_our_process = [&client_pid](pid_t pid) {
      testing::WaitUntil([&client_pid] { return client_pid.load() != 0; });
      return pid == client_pid.load();
    };
    return options;
  }

  test::TempFolder run_;
  test::TempFolder data_;
  test::TempFolder library_;
  // The shipped PHP side, which the client takes the command numbers from.
  const std::string library_path_ = library_.path() + "/" + std::string(kPhpShellLibraryFileName);
  test::FakeIpcHost host_;
  IpcCommandHandler handler_;
};

TEST_F(IpcFromPhp, VariablesClosingFlagAndEntryList) {
  std::atomic<pid_t> client_pid{0};
  // Mixed case, a non-ASCII letter and a backslash, so the list answer shows how names are turned
  // into text.
  host_.site_names = {"Index.php", "IMG\\Ä.png"};
  // Each parsed request goes to the real command handler, which works on the fake host.
  TIPCServer server(Options(client_pid), [this](const TStreamStorage& request, TStreamStorage& reply) {
    handler_.HandleIpcRequest(request, reply);
  });
  server.Start();
  PhpExchangeValues exchange;
  exchange.ipc_server_name = server.name();
  exchange.data_folder = data_.path();
  // The exchange file in the run folder gives PHP the server's name, and RunClient points the
  // client at that file.
  ASSERT_TRUE(WriteExchangeFile(run_.path() + "/" + kExchangeFileName, exchange));

  const std::string output =
      RunClient(R"([["SET_VARIABLE","Colour","grün",true],["GET_VARIABLE","Colour","none"],)"
                R"(["GET_VARIABLE","absent","dflt"],["GET_VARIABLE","absent"],["IS_CLOSING"],)"
                R"(["GET_VARIABLE","isAppTerminated"],["LIST_ENTRIES"],["CALL_SCRIPT_FUNCTION","fail"],["NO_OP"]])",
                client_pid);
  // Traced per command. SET_VARIABLE's reply has no value, so "none". GET of "Colour" gives the
  // stored text. GET of an absent name gives its default, or nothing when there is none.
  // IS_CLOSING gives the byte 00, and isAppTerminated the text "0". LIST_ENTRIES gives a UTF-8
  // byte order mark, then each name lowercased and ended by CRLF. The failing script call comes
  // back under e, and NO_OP gives nothing.
  const std::string expected =
      "none\n"
      "r=" +
      Hex("grün") +
      "\n"
      "r=" +
      Hex("dflt") +
      "\n"
      "none\n"
      "r=00\n"
      "r=" +
      Hex("0") +
      "\n"
      "r=" +
      Hex("\xEF\xBB\xBFindex.php\r\nimg\\ä.png\r\n") +
      "\n"
      "e=script error\n"
      "none\n";
  EXPECT_EQ(output, expected);
  EXPECT_EQ(host_.Variable("Colour"), "grün");
  // The true passed as SET_VARIABLE's last argument is what the host records as stored.
  EXPECT_TRUE(host_.Stored("Colour"));

  // Without this reset the peer check would match the first client's pid instead of waiting for
  // the second one's.
  host_.closing = true;
  client_pid = 0;
  EXPECT_EQ(RunClient(R"([["IS_CLOSING"],["GET_VARIABLE","ISAPPTERMINATED"]])", client_pid),
            "r=01\nr=" + Hex("1") + "\n");
  EXPECT_EQ(server.refused_peers(), 0u);
}

TEST_F(IpcFromPhp, AProcessThatIsNotOursIsRefused) {
  // No spawned PHP has pid 1, so the peer check returns at once and refuses.
  std::atomic<pid_t> our_pid{1};  // no PHP process of ours runs
  TIPCServer server(Options(our_pid), [this](const TStreamStorage& request, TStreamStorage& reply) {
    handler_.HandleIpcRequest(request, reply);
  });
  server.Start();
  PhpExchangeValues exchange;
  exchange.ipc_server_name = server.name();
  // The exchange file goes in data_ rather than the run folder. RunClient must therefore pass the
  // socket's folder through kIpcFolderVariable for the client to find the server.
  ASSERT_TRUE(WriteExchangeFile(data_.path() + "/" + kExchangeFileName, exchange));

  std::atomic<pid_t> spawned{0};
  const std::string output = RunClient(R"([["SET_VARIABLE","x","1"]])", spawned, data_.path());
  // "closed" is what the client prints when the connection ends instead of giving a reply.
  EXPECT_EQ(output, "closed\n");
  EXPECT_GE(server.refused_peers(), 1u);
  // The refused request never reached the handler, so the variable stays unset.
  EXPECT_EQ(host_.Variable("x"), std::nullopt);
}

// The PHP side the shell ships: a script that loads it calls the commands by their functions,
// and a command the shell fails runs once and throws its reason without spoiling the calls after it.
TEST_F(IpcFromPhp, TheShippedPhpSideCallsTheCommandsByName) {
  std::atomic<pid_t> client_pid{0};
  host_.site_names = {"Index.php", "conf\\App.ini"};
  TIPCServer server(Options(client_pid), [this](const TStreamStorage& request, TStreamStorage& reply) {
    handler_.HandleIpcRequest(request, reply);
  });
  server.Start();
  const std::string library = data_.path() + "/kestrune-shell.php";
  const std::string script = data_.path() + "/page.php";
  // Returns whether the file on disk has the full length, so a short write fails the assertion
  // before PHP runs.
  const auto write = [](const std::string& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
    return std::filesystem::file_size(path) == text.size();
  };
  ASSERT_TRUE(write(library, PhpShellLibrarySource()));
  // At its end the script writes the -1 end marker as 8 bytes on the library's kept connection. It
  // then waits until the server closes that connection, so the last two calls must open a new one.
  ASSERT_TRUE(write(script, R"(<?php
require getenv('KVR_LIBRARY');
kvr_set_variable('Colour', 'grün', true);
echo kvr_get_variable('Colour'), "\n", kvr_get_variable('absent', 'dflt'), "\n";
echo kvr_get_local_string('hello'), "\n";
echo kvr_call_script_function('unit.Routine|a|b', 'd'), "\n", kvr_call_script_function('missing', 'fallback'), "\n";
echo kvr_get_script_folder(), "\n", implode(',', kvr_list_entries()), "\n";
echo kvr_is_closing() ? 'closing' : 'open', "\n";
kvr_run_script_url('unit.Proc|x');
try {
    kvr_call_script_function('fail');
    echo "no exception\n";
} catch (KestruneShellException $e) {
    echo "failed: ", $e->getMessage(), "\n";
}
echo kvr_get_variable('Colour'), "\n";
// The shell ends the kept connection between two calls: the next call opens another.
$kept = _kvr_shell_connection();
fwrite($kept, pack('P', -1));
$ended = [$kept];
$none = null;
stream_select($ended, $none, $none, 30);
kvr_set_variable('After', 'reconnected');
echo kvr_get_variable('After'), "\n";
)"));

  os::SpawnRequest request;
  request.program = PhpCommandLine();
  request.arguments = {request.program, "-q", script};
  // Only the socket path is given; this client finds the server without any exchange file.
  request.environment = {std::string(kIpcSocketVariable) + "=" + run_.path() + "/" + server.name(),
                         "KVR_LIBRARY=" + library};
  request.stdout_mode = os::ChildOutput::kPipe;
  request.stderr_mode = os::ChildOutput::kPipe;
  auto child = os::ProcessSpawner::Instance().Spawn(request);
  client_pid = child->pid();
  auto status = child->WaitUntil(os::Clock::now() + 30s);
  // stdout is drained before the assertion so a failure message can show what the script printed.
  const std::string output = Drain(child->stdout_fd());
  ASSERT_TRUE(status && status->exited && status->code == 0) << (status ? status->Describe() : "still running") << "\n"
                                                             << output << Drain(child->stderr_fd());
  EXPECT_EQ(output,
            "grün\ndflt\nGrüße\nresult of Routine|a|b\nfallback\n/site/scripts/\nindex.php,conf\\app.ini\nopen\n"
            "failed: script error\ngrün\nreconnected\n");
  EXPECT_TRUE(host_.Stored("Colour"));
  const std::vector<std::string> calls = host_.Calls();
  // "call [] fail" must appear exactly once, which shows a failing routine is not sent again.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "call [] fail"), 1) << "a failing routine runs once";
  // Two admissions: the failing call left the first connection open, and only the script's -1
  // ended it.
  EXPECT_EQ(server.admitted_peers(), 2u) << "the failure kept the connection, the shell's end of it did not";
  EXPECT_NE(std::find(calls.begin(), calls.end(), "url dodudizu://unit.Proc|x"), calls.end()) << calls.size();
}

}  // namespace
}  // namespace kestrune
