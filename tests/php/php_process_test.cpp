// One php-cgi process behind an engine: start, requests of the fixture docroot, ending it.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "base/error.h"
#include "php/exchange_file.h"
#include "php/fastcgi_record.h"
#include "php/named_pipe_fastcgi_runner_engine.h"
#include "php/php_messages.h"
#include "platform/os/files/run_folder.h"
#include "support/php_test_support.h"

namespace kestrune {
namespace {

using test::ScriptVariables;

// What one Execute call gave back: the body written to the output stream and the response header
// the engine filled in.
struct Answer {
  std::string body;
  TALHTTPResponseHeader header;
  std::string error_output;
};

// Runs one request on the engine and collects its output; the variables are taken by value, so
// whatever Execute does with them stays in this copy and the caller can reuse its own.
Answer RunScript(TALPhpRunnerEngine& engine, TALStringsA variables, const std::string* body = nullptr) {
  Answer answer;
  std::ostringstream out;
  // The stream is built even without a body, but it is passed only when a body was given, so a
  // request without one gets a null stream rather than an empty one.
  std::istringstream in(body ? *body : "");
  engine.Execute(variables, body ? &in : nullptr, out, answer.header, nullptr, nullptr);
  answer.body = out.str();
  return answer;
}

// Each test gets a fresh run folder of its own, and standard-error text from every engine started
// through Start is gathered into error_output_.
class PhpProcess : public ::testing::Test {
 protected:
  // The 60-second request limit keeps slow machines from failing requests that are meant to
  // succeed; Connect starts php-cgi and, as the tests below show, throws Error when the start
  // fails.
  std::unique_ptr<TALPhpNamedPipeFastCgiRunnerEngine> Start(PhpProcessOptions options) {
    auto engine = std::make_unique<TALPhpNamedPipeFastCgiRunnerEngine>(options);
    engine->set_request_timeout(std::chrono::seconds(60));
    // The handler appends to a member of the fixture, so an engine started here must be destroyed
    // before the fixture is; every test keeps its engines as locals.
    engine->set_error_output_handler([this](const std::string& text) { error_output_ += text; });
    engine->Connect(options.interpreter);
    return engine;
  }
  // Fixture options with the run folder pointed at run_.
  std::unique_ptr<TALPhpNamedPipeFastCgiRunnerEngine> Start() { return Start(test::FixtureOptions(run_.path())); }

  // Where an engine makes its listener and exchange files; several tests check that it is empty
  // again after a start, whether the start succeeded or failed.
  test::TempFolder run_;
  std::string error_output_;
};

TEST_F(PhpProcess, ServesHelloAndLeavesNoSocketOrExchangeFileBehind) {
  auto engine = Start();
  EXPECT_TRUE(engine->connected());
  // Right after Connect, the listener's name and the start's exchange file are already gone,
  // although the process goes on serving.
  EXPECT_TRUE(std::filesystem::is_empty(run_.path()));
  for (int i = 1; i <= 3; ++i) {
    auto answer = RunScript(*engine, ScriptVariables("hello.php"));
    EXPECT_EQ(answer.body, "Hello from PHP");
    EXPECT_EQ(answer.header.ContentType(), "text/html; charset=UTF-8");
    // request_count rises by one per request, so all three requests went to the one process.
    EXPECT_EQ(engine->request_count(), i);
  }
}

TEST_F(PhpProcess, AStartDoesNotWaitForAnotherStillStarting) {
  // A php-cgi that does not answer until the test opens its gate: its start stays in the
  // readiness probe for as long as the test wants.
  test::TempFolder scripts;
  // The gated php-cgi does not answer until a file exists at this path.
  const std::string gate = scripts.path() + "/open";
  auto held_options = test::GatedStartOptions(run_.path(), scripts.path(), gate);
  TALPhpNamedPipeFastCgiRunnerEngine held(held_options);
  held.set_timeout(std::chrono::seconds(60));
  // Connect runs on another thread because it stays in the readiness probe until the gate opens.
  auto held_start = std::async(std::launch::async, [&] { held.Connect(held_options.interpreter); });
  // Spin until the held start has a process, or until its Connect has already returned, so that a
  // start failing before it spawns cannot keep this loop going forever.
  while (held.process_id() == 0 && held_start.wait_for(std::chrono::seconds(0)) == std::future_status::timeout)
    std::this_thread::yield();
  // A nonzero id proves the held start is really under way, so the start below truly overlaps it.
  ASSERT_NE(held.process_id(), 0);

  // Another engine starts, and serves, while the first start is still waiting for its answer.
  auto other = Start();
  EXPECT_EQ(RunScript(*other, ScriptVariables("hello.php")).body, "Hello from PHP");
  // The held start is still waiting after the other engine started and served, so no start holds a
  // lock across its readiness probe.
  EXPECT_EQ(held_start.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // The temporary stream creates the gate file and closes it at once, which releases the held
  // php-cgi.
  std::ofstream{gate};
  // get rethrows anything the held Connect threw, so a failed held start fails the test here.
  held_start.get();
  EXPECT_EQ(RunScript(held, ScriptVariables("hello.php")).body, "Hello from PHP");
}

TEST_F(PhpProcess, SecondConnectFailsAndLeavesTheProcessUntouched) {
  auto options = test::FixtureOptions(run_.path());
  int ipc_checks = 0;
  // Counts the calls of the hook that makes sure the IPC server is listening.
  options.ensure_ipc_server_listening = [&] { ++ipc_checks; };
  auto engine = Start(options);
  // The first Connect called it exactly once.
  EXPECT_EQ(ipc_checks, 1);
  const pid_t pid = engine->process_id();
  try {
    // A second Connect on a connected engine throws kAlreadyConnected; the process id and a later
    // request show the first process was left running.
    engine->Connect(test::FixtureOptions(run_.path()).interpreter);
    FAIL() << "second Connect succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), PhpMessageText(PhpMessage::kAlreadyConnected));
  }
  EXPECT_EQ(engine->process_id(), pid);
  EXPECT_EQ(RunScript(*engine, ScriptVariables("hello.php")).body, "Hello from PHP");
}

TEST_F(PhpProcess, ExchangeFileHoldsTenLinesForItsOwnerOnlyAndIsCreatedNew) {
  PhpExchangeValues values;
  values.ipc_server_name = "KVRShared-1234";
  values.data_folder = "/home/u/app/Data/";
  values.pronom = "secret";
  const std::string path = run_.path() + "/" + kExchangeFileName;
  // true means the file was created.
  ASSERT_TRUE(WriteExchangeFile(path, values));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // Only the permission bits are compared: owner read and write, nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::ifstream file(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(file)), {});
  // After the three leading bytes come ten lines, each ended by CRLF, the last two of them empty;
  // the first line is the id of the writing thread, which here is the test's own thread.
  EXPECT_EQ(
      text,
      "\xEF\xBB\xBF" + std::to_string(::gettid()) +
          "\r\nKVRShared-1234\r\n/home/u/app/Data/\r\n.PHP;.PHP5;.INC\r\nsecret\r\n1\r\nphp5.dll\r\n1\r\n\r\n\r\n");
  // The path already exists now, so a second write must fail rather than replace the file.
  EXPECT_FALSE(WriteExchangeFile(path, values)) << "an existing exchange file was overwritten";

  // A start's own exchange file is not that one: the start works beside it.
  TALPhpNamedPipeFastCgiRunnerEngine engine(test::FixtureOptions(run_.path()));
  engine.Connect(test::FixtureOptions(run_.path()).interpreter);
  EXPECT_TRUE(engine.connected());
}

TEST_F(PhpProcess, RunsWithScrubbedEnvironmentInTheWorkingFolderAndReadsItsIni) {
  test::TempFolder data;
  // The script is copied into a folder of its own, which then becomes php-cgi's working folder.
  std::filesystem::copy_file(test::FixtureFolder() + "/env.php", data.path() + "/env.php");
  // php-cgi's ini in the working folder sets the default charset; the ISO-8859-1 Content-Type
  // checked at the end proves that it was read.
  std::ofstream(data.path() + "/php-cgi-fcgi.ini") << "default_charset = \"ISO-8859-1\"\n";
  ::setenv("PHPRC", "/nonexistent/phprc", 1);
  auto options = test::FixtureOptions(run_.path());
  options.working_folder = data.path();
  // Entries given as NAME=value are added to the child's environment; env.php reports this one as
  // extra=given.
  options.extra_environment = {"KESTRUNE_TEST_EXTRA=given"};
  // PHPRC is set in this process only around Start, so the child would inherit it unless its
  // environment is scrubbed; it is unset at once so that no other test sees it.
  auto engine = Start(options);
  ::unsetenv("PHPRC");
  auto variables = ScriptVariables("env.php");
  // Points the request at the copy in the working folder instead of the fixture folder.
  variables.Set("SCRIPT_FILENAME", data.path() + "/env.php");
  // A value of 60000 bytes must reach the script whole, as the var= check below shows.
  variables.Set("LONG_VALUE", std::string(60000, 'v'));
  auto answer = RunScript(*engine, variables);
  EXPECT_NE(answer.body.find("cwd=" + data.path() + "\n"), std::string::npos) << answer.body;
  EXPECT_NE(answer.body.find("PHPRC=(none)\n"), std::string::npos) << answer.body;
  EXPECT_NE(answer.body.find("children=1\n"), std::string::npos) << answer.body;
  EXPECT_NE(answer.body.find("extra=given\n"), std::string::npos) << answer.body;
  // Each start has an exchange file of its own, gone once the process answered.
  const std::string exchange_line = "exchange=" + run_.path() + "/" + kExchangeFilePrefix;
  // env.php reports the path of its start's exchange file on a line beginning with exchange=.
  const size_t exchange_at = answer.body.find(exchange_line);
  ASSERT_NE(exchange_at, std::string::npos) << answer.body;
  // 9 is the length of "exchange="; the path runs from just after it up to the next newline.
  const std::string exchange_path =
      answer.body.substr(exchange_at + 9, answer.body.find('\n', exchange_at) - exchange_at - 9);
  // The file name has 32 characters between prefix and suffix, which gives each start a name of
  // its own.
  EXPECT_EQ(exchange_path.size(), run_.path().size() + 1 + std::string(kExchangeFilePrefix).size() + 32 +
                                      std::string(kExchangeFileSuffix).size())
      << exchange_path;
  // That start's file is gone by the time the answer arrives.
  EXPECT_FALSE(std::filesystem::exists(exchange_path));
  EXPECT_NE(answer.body.find("var=" + std::string(60000, 'v') + "\n"), std::string::npos);
  EXPECT_EQ(answer.header.ContentType(), "text/plain;charset=ISO-8859-1");
}

TEST_F(PhpProcess, RunsAnInterpreterImageFromMemory) {
  // Reads the whole system php-cgi binary into memory.
  std::ifstream file(std::filesystem::canonical(test::SystemPhpCgi()), std::ios::binary);
  auto image =
      std::make_shared<const std::string>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  auto options = test::FixtureOptions(run_.path());
  // No file has this name, so the start can only succeed by running the image.
  options.interpreter.path = "php-cgi (in memory)";
  options.interpreter.image = image;
  auto engine = Start(options);
  EXPECT_EQ(RunScript(*engine, ScriptVariables("hello.php")).body, "Hello from PHP");

  // A script that runs but is not php-cgi: its Connect must throw, and it must leave nothing in
  // the run folder.
  options.interpreter.image = std::make_shared<const std::string>("#!/bin/sh\necho not php\n");
  TALPhpNamedPipeFastCgiRunnerEngine refused(options);
  EXPECT_THROW(refused.Connect(options.interpreter), Error);
  EXPECT_TRUE(std::filesystem::is_empty(run_.path()));
}

TEST_F(PhpProcess, MissingInterpreterFailsWithTheSystemsReason) {
  auto options = test::FixtureOptions(run_.path());
  options.interpreter.path = "/nonexistent/php-cgi";
  TALPhpNamedPipeFastCgiRunnerEngine engine(options);
  try {
    engine.Connect(options.interpreter);
    FAIL();
  } catch (const Error& e) {
    // The error text carries the system's reason, here the text for a missing file.
    EXPECT_NE(std::string(e.what()).find("No such file"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(std::filesystem::is_empty(run_.path()));
}

TEST_F(PhpProcess, StartThatNeverAnswersIsKilledAndReaped) {
  // A program that runs but never serves FastCGI: the probe goes unanswered.
  auto options = test::FixtureOptions(run_.path());
  // A program that runs and never speaks FastCGI, so the readiness probe stays unanswered until
  // the 300 ms timeout below.
  options.interpreter.path = "/usr/bin/yes";
  TALPhpNamedPipeFastCgiRunnerEngine engine(options);
  engine.set_timeout(std::chrono::milliseconds(300));
  try {
    engine.Connect(options.interpreter);
    FAIL() << "a program that is not php-cgi was taken for one";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), PhpMessageText(PhpMessage::kNoCommunication));
  }
  EXPECT_FALSE(engine.connected());
  // The process was killed by signal, and code holds the signal's number.
  EXPECT_EQ(engine.last_exit_status().code, SIGKILL);
  // With WNOHANG, waitpid returns -1 only when this process has no children at all, so even a
  // child ended but not yet reaped would fail this check.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "the failed start left a child";
  EXPECT_TRUE(std::filesystem::is_empty(run_.path()));
}

TEST_F(PhpProcess, FixtureScriptsAnswerAsPhpDoes) {
  auto engine = Start();
  struct Case {
    std::string script, query;
    // std::nullopt where the answer is expected to carry no status code.
    std::optional<int> status;
    std::string body_start;
    std::string header, header_value;
  };
  const Case cases[] = {
      {"status.php", "code=404", 404, "status page", "", ""},
      {"status.php", "code=503", 503, "status page", "", ""},
      {"redirect.php", "", 302, "", "Location", "/elsewhere.php"},
      {"header_only.php", "", std::nullopt, "", "X-Only", "yes"},
      {"exit.php", "", std::nullopt, "before exit", "", ""},
      {"fatal.php", "", 500, "start ", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script + "?" + c.query);
    auto answer = RunScript(*engine, ScriptVariables(c.script, c.query));
    EXPECT_EQ(answer.header.StatusCode(), c.status) << answer.header.RawHeaderText();
    // Only the first body_start.size() bytes are compared, so an empty body_start accepts any
    // body.
    EXPECT_EQ(answer.body.substr(0, c.body_start.size()), c.body_start);
    if (!c.header.empty()) {
      EXPECT_EQ(answer.header.Value(c.header), c.header_value);
    }
  }
  // Still the same process after all of them.
  EXPECT_EQ(engine->request_count(), 6);
  EXPECT_EQ(RunScript(*engine, ScriptVariables("hello.php")).body, "Hello from PHP");
}

TEST_F(PhpProcess, WarningOnStandardErrorStillGivesThePage) {
  auto engine = Start();
  auto answer = RunScript(*engine, ScriptVariables("warning.php"));
  EXPECT_EQ(answer.body, "page after warning");
  // A PHP warning on standard error goes to the error-output handler, not into the page.
  EXPECT_NE(error_output_.find("undefined_variable_here"), std::string::npos) << error_output_;
}

TEST_F(PhpProcess, BodiesTravelByteExactBothWays) {
  auto engine = Start();
  // One long field and one percent-encoded field; post_echo.php reports the raw body, its length
  // and each decoded field.
  std::string form = "a=1&b=" + std::string(20000, 'z') + "&c=%C3%A4";
  auto post = ScriptVariables("post_echo.php", "", "POST");
  post.Set("CONTENT_TYPE", "application/x-www-form-urlencoded");
  auto answer = RunScript(*engine, post, &form);
  EXPECT_EQ(answer.body, "POST\nlength=" + std::to_string(form.size()) + "\nraw=" + form +
                             "\npost:a=1\npost:b=" + std::string(20000, 'z') + "\npost:c=ä\n");

  std::string file_bytes;
  // The multiplier is odd, so the low byte of i * 7919 runs through every value from 0 to 255,
  // zero, CR and LF included; any change to the bytes in transit would show.
  for (int i = 0; i < 300000; ++i) file_bytes.push_back(static_cast<char>((i * 7919) & 0xFF));
  const std::string boundary = "----kestrune-boundary";
  // A text field and a file part, each framed by the boundary and closed by the final "--" line.
  std::string multipart = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"field\"\r\n\r\nvalue\r\n--" +
                          boundary +
                          "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"data.bin\"\r\n"
                          "Content-Type: application/octet-stream\r\n\r\n" +
                          file_bytes + "\r\n--" + boundary + "--\r\n";
  auto upload = ScriptVariables("upload.php", "", "POST");
  upload.Set("CONTENT_TYPE", "multipart/form-data; boundary=" + boundary);
  answer = RunScript(*engine, upload, &multipart);
  // upload.php reports the field, then the file's name and size, then "--" and the uploaded bytes
  // as they arrived.
  EXPECT_EQ(answer.body, "post:field=value\nfile:data.bin:300000\n--\n" + file_bytes);

  // 3000001 bytes are far more than one FastCGI record can carry, since a record's content length
  // is 16 bits, so the output must be joined from many records.
  auto big = RunScript(*engine, ScriptVariables("big_output.php", "n=3000001"));
  ASSERT_EQ(big.body.size(), 3000001u);
  // 65536 is a multiple of 16, so every sampled offset has i % 16 == 0 and must hold '0'.
  for (size_t i = 0; i < big.body.size(); i += 65536) ASSERT_EQ(big.body[i], "0123456789abcdef"[i % 16]) << "at " << i;

  auto cookies = ScriptVariables("cookies.php");
  cookies.Set("HTTP_COOKIE", "incoming=from-browser");
  answer = RunScript(*engine, cookies);
  EXPECT_EQ(answer.body, "got=from-browser");
  // Both Set-Cookie headers come back, in the order the script sent them.
  EXPECT_EQ(answer.header.Values("Set-Cookie"), (std::vector<std::string>{"first=one", "second=two"}));
}

TEST_F(PhpProcess, IgnoredRequestBodyDoesNotDisturbTheNextRequest) {
  auto engine = Start();
  // hello.php never reads this body; its 200000 bytes must not be taken as part of the next
  // request on the same process.
  std::string body(200000, 'q');
  auto variables = ScriptVariables("hello.php", "", "PUT");
  variables.Set("CONTENT_TYPE", "application/octet-stream");
  EXPECT_EQ(RunScript(*engine, variables, &body).body, "Hello from PHP");
  EXPECT_EQ(RunScript(*engine, ScriptVariables("hello.php")).body, "Hello from PHP");
}

TEST_F(PhpProcess, IdleProcessEndsOnTheTerminationRequest) {
  // A grace time no loaded machine outlasts: an idle process ends as soon as it is asked to.
  auto options = test::FixtureOptions(run_.path());
  // With a 60-second grace, an idle process that only ended through the SIGKILL after the grace
  // time would make Disconnect take a minute.
  options.terminate_grace = std::chrono::seconds(60);
  auto engine = Start(options);
  const pid_t pid = engine->process_id();
  RunScript(*engine, ScriptVariables("hello.php"));
  engine->Disconnect();
  EXPECT_FALSE(engine->connected());
  // Ended by itself (exit) or by SIGTERM, not by the SIGKILL that follows the grace time.
  const auto status = engine->last_exit_status();
  // exited means a normal exit; otherwise code is the signal that ended it.
  EXPECT_TRUE(status.exited || status.code == SIGTERM) << status.Describe();
  EXPECT_FALSE(test::ProcessAlive(pid));
}

// The processes whose process group is `group`, from /proc.
std::vector<pid_t> GroupMembers(pid_t group) {
  std::vector<pid_t> members;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Skips /proc entries that are not process ids, such as self.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself contain ')', so the fields begin after
    // the last one.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    // close + 2 skips ") "; the fields that follow are the state, the parent id and the process
    // group.
    std::istringstream fields(text.substr(close + 2));
    char state = 0;
    pid_t parent = 0, process_group = 0;
    // A process that ended between the listing and the read yields empty text, which has no ')'
    // and is skipped above.
    if (fields >> state >> parent >> process_group && process_group == group) members.push_back(std::stoi(name));
  }
  return members;
}

TEST_F(PhpProcess, ProcessThatDiesBetweenRequestsGivesAnErrorNotAHang) {
  auto engine = Start();
  RunScript(*engine, ScriptVariables("hello.php"));
  // The group is listed before the kill, while its /proc entries still exist; php-cgi's first
  // process leads the group, so the group id is its pid.
  const std::vector<pid_t> group = GroupMembers(engine->process_id());
  ::kill(-engine->process_id(), SIGKILL);  // php-cgi and the process it forked
  // Waiting for every member to end makes sure the next request meets a dead peer rather than
  // racing the kill.
  for (const pid_t pid : group) ASSERT_TRUE(test::ProcessEnds(pid)) << pid;
  try {
    RunScript(*engine, ScriptVariables("hello.php"));
    FAIL() << "request on a dead process succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), PhpMessageText(PhpMessage::kConnectionLost));
  }
  // A lost connection marks the engine as unusable for further requests.
  EXPECT_FALSE(engine->reusable());
}

TEST_F(PhpProcess, PauseLongerThanTheReadTimeOutBetweenRecordsIsWaitedFor) {
  auto engine = Start();
  // The read timeout of 100 ms is shorter than the half-second sleep; the request waits anyway,
  // because the 60-second request limit set in Start governs the whole request.
  engine->set_timeout(std::chrono::milliseconds(100));
  EXPECT_EQ(RunScript(*engine, ScriptVariables("sleep.php", "s=0.5")).body, "slept");
  // The long pause did not count as a failure of the process.
  EXPECT_TRUE(engine->reusable());
}

TEST_F(PhpProcess, ScriptThatNeverAnswersEndsAtTheRequestLimit) {
  auto engine = Start();
  // The 400 ms request limit ends the 30-second script long before it finishes; the process is
  // killed and the engine disconnects.
  engine->set_request_timeout(std::chrono::milliseconds(400));
  const pid_t pid = engine->process_id();
  try {
    RunScript(*engine, ScriptVariables("sleep.php", "s=30"));
    FAIL() << "a 30-second script finished";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), PhpMessageText(PhpMessage::kRequestFailed));
  }
  EXPECT_FALSE(engine->connected());
  EXPECT_FALSE(test::ProcessAlive(pid));
}

// What served a request of env.php: the process and the php-cgi start that forked it.
struct Server {
  // From env.php's pid= line: the process that served.
  pid_t pid = 0;
  // From env.php's start= line: the php-cgi start that forked it.
  pid_t start = 0;
};

Server ServerOf(const std::string& env_body) {
  Server server;
  // Both keys are looked up after a newline, so only a key at the start of a line matches; 5 and 7
  // are the lengths of "\npid=" and "\nstart=", and stoi reads the digits that follow.
  const auto pid = env_body.find("\npid="), start = env_body.find("\nstart=");
  if (pid != std::string::npos) server.pid = std::stoi(env_body.substr(pid + 5));
  if (start != std::string::npos) server.start = std::stoi(env_body.substr(start + 7));
  return server;
}

TEST_F(PhpProcess, ForkedProcessesServeInTurnAndTheStartIsReplacedOnceAllHaveServed) {
  constexpr int kConnections = 3, kPerProcess = 3;
  auto options = test::FixtureOptions(run_.path());
  // Each start forks three processes, each holding one connection.
  options.connections_per_start = kConnections;
  auto engine = std::make_unique<TALPhpNamedPipeFastCgiRunnerEngine>(options);
  engine->set_requests_per_process(kPerProcess);
  engine->Connect(options.interpreter);
  // The engine's limit is the product of the two: 3 × 3 = 9 requests per start.
  EXPECT_EQ(engine->max_request_count(), kConnections * kPerProcess);
  const pid_t first_start = engine->process_id();

  std::vector<Server> servers;
  // 18 requests, the limit of two starts.
  for (int i = 0; i < 2 * kConnections * kPerProcess; ++i) {
    const Answer answer = RunScript(*engine, ScriptVariables("env.php"));
    servers.push_back(ServerOf(answer.body));
    ASSERT_GT(servers.back().pid, 0) << answer.body;
  }
  std::set<pid_t> processes;
  for (size_t i = 0; i < servers.size(); ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    // With three requests per process, requests 0, 3, 6 and so on go to a new process; request 4,
    // for example, must have the same server as request 3.
    const bool first_of_process = i % kPerProcess == 0;
    if (i > 0) {
      EXPECT_EQ(servers[i].pid == servers[i - 1].pid, !first_of_process);
    }
    processes.insert(servers[i].pid);
    // The first start serves every process's limit, then a start of its own takes over.
    const bool first_start_serves = i < static_cast<size_t>(kConnections) * kPerProcess;
    EXPECT_EQ(servers[i].start == first_start, first_start_serves);
    // Only forked processes serve, never php-cgi's first process itself.
    EXPECT_NE(servers[i].pid, servers[i].start);
  }
  // Three processes per start, two starts: six distinct processes.
  EXPECT_EQ(processes.size(), 2 * static_cast<size_t>(kConnections));
  EXPECT_EQ(engine->process_id(), servers.back().start);
  // The count belongs to the current start alone, which has served requests 9 to 17.
  EXPECT_EQ(engine->request_count(), kConnections * kPerProcess);
  // The worn-out start left nothing: neither php-cgi's first process nor any it forked.
  EXPECT_FALSE(test::ProcessAlive(first_start));
  for (const Server& server : servers)
    if (server.start == first_start) {
      EXPECT_TRUE(test::ProcessEnds(server.pid)) << server.pid;
    }
  const pid_t second_start = engine->process_id();
  const pid_t serving = servers.back().pid;
  // Destroying the engine must end the second start and the process that served last.
  engine.reset();
  EXPECT_FALSE(test::ProcessAlive(second_start));
  EXPECT_TRUE(test::ProcessEnds(serving));
}

// A start whose listener another process may have reached is refused; php-cgi never runs on it.
TEST_F(PhpProcess, AStartRefusesAListenerSomeoneElseReachedOrThatTheKernelCannotTellAbout) {
  struct Case {
    const char* name;
    int intruded_attempts;  // the first attempts whose socket someone else reaches inside the window
    enum { kLinks, kConnects } intruder;
    // When set, the hook below answers nullopt, as if the kernel could not list the peers of the
    // pending connections.
    bool kernel_cannot_tell;
    // Whether the start is expected to succeed in the end.
    bool starts;
  };
  // Once-only intrusions are refused and a retry succeeds; an intrusion on every attempt (1 << 20
  // is never reached) or peers the kernel cannot tell about make every attempt fail until the
  // deadline.
  for (const Case& c : {Case{"linked once", 1, Case::kLinks, false, true},
                        Case{"linked every time", 1 << 20, Case::kLinks, false, false},
                        Case{"connected once", 1, Case::kConnects, false, true},
                        Case{"the kernel cannot tell", 0, Case::kLinks, true, false}}) {
    SCOPED_TRACE(c.name);
    test::TempFolder run;
    test::TempFolder elsewhere;
    auto options = test::FixtureOptions(run.path());
    options.connections_per_start = 2;
    int attempts = 0;
    std::vector<std::string> links;
    std::vector<os::UnixStream> intruders;
    // Called with the socket path between the listener's creation and php-cgi's start, on each
    // attempt; the first intruded_attempts calls intrude.
    options.inside_start_window = [&](const std::string& socket_path) {
      if (attempts++ >= c.intruded_attempts) return;
      if (c.intruder == Case::kConnects) {
        // Connects as another process would and asks the readiness question.
        intruders.push_back(os::UnixStream::Connect(socket_path));
        intruders.back().WriteAll(fastcgi::ReadinessProbeRecord(), os::Clock::now() + std::chrono::seconds(5));
        return;
      }
      // A hard link gives the socket a second name in another folder, one that outlives the
      // removal of the original name.
      links.push_back(elsewhere.path() + "/link" + std::to_string(attempts));
      ASSERT_EQ(::link(socket_path.c_str(), links.back().c_str()), 0) << std::strerror(errno);
    };
    if (c.kernel_cannot_tell)
      options.pending_connection_peers = [](int) { return std::optional<std::vector<uint64_t>>(); };
    int told = 0;
    // Counts the processes reported as started; zero means php-cgi never ran.
    options.on_process = [&](pid_t, bool running) { told += running ? 1 : 0; };
    TALPhpNamedPipeFastCgiRunnerEngine engine(options);
    // A start that is never the shell's alone tries anew until its deadline.
    if (!c.starts) engine.set_timeout(std::chrono::milliseconds(300));
    if (c.starts) {
      engine.Connect(options.interpreter);
      EXPECT_EQ(RunScript(engine, ScriptVariables("hello.php")).body, "Hello from PHP");
      // Two attempts: the intruded one was refused, the second was accepted.
      EXPECT_EQ(attempts, 2);
    } else {
      try {
        engine.Connect(options.interpreter);
        ADD_FAILURE() << "started on a listener that was not the shell's alone";
      } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), PhpMessageText(PhpMessage::kNoCommunication));
      }
      EXPECT_GT(attempts, 1);
      EXPECT_EQ(told, 0) << "php-cgi ran";
    }
    // The linked names lead to listeners that were thrown away, and an intruder's connection
    // ends unanswered: nobody serves behind them.
    for (const std::string& link : links) EXPECT_THROW(os::UnixStream::Connect(link), Error) << link;
    for (os::UnixStream& intruder : intruders) {
      char reply[64];
      os::ReadResult got{};
      try {
        got = intruder.Read(reply, sizeof reply, os::Clock::now() + std::chrono::seconds(5));
      } catch (const Error&) {
        // A reset counts as closed: either way no answer came.
        got.status = os::ReadStatus::kClosed;  // reset by the dropped listener
      }
      EXPECT_EQ(got.status, os::ReadStatus::kClosed);
    }
  }
}

// Another process of the same user watches the run folder and connects to every socket that
// appears there, as fast as it can, then asks the FastCGI readiness question.
class FolderRacer {
 public:
  // The watch is set up before the thread starts, so no socket created afterwards can be missed.
  explicit FolderRacer(const std::string& folder) : folder_(folder) {
    watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ::inotify_add_watch(watch_, folder.c_str(), IN_CREATE);
    thread_ = std::thread([this] { Run(); });
  }
  // Stop joins the thread before the descriptors it uses are closed.
  ~FolderRacer() {
    Stop();
    ::close(watch_);
    for (int fd : connections_) ::close(fd);
  }
  // Connections that PHP answered.
  int answered() const { return answered_; }
  // connections_ is written by the racing thread without a lock, so this is read only after Stop,
  // as the test does.
  int connected() const { return static_cast<int>(connections_.size()); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  // The 20 ms poll timeout lets the loop see stop_ regularly even when nothing is created in the
  // folder.
  void Run() {
    alignas(inotify_event) char buffer[4096];
    while (!stop_) {
      pollfd wait{watch_, POLLIN, 0};
      if (::poll(&wait, 1, 20) <= 0) continue;
      ssize_t got = ::read(watch_, buffer, sizeof buffer);
      for (ssize_t at = 0; at < got;) {
        auto* event = reinterpret_cast<inotify_event*>(buffer + at);
        // Each event is its header followed by len bytes of name, padding included, so this steps
        // to the next event in the buffer.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        // Events without a name are skipped, and so are exchange files: they are files, not
        // sockets.
        if (event->len == 0 || std::string(event->name).starts_with(kExchangeFilePrefix)) continue;
        Race(folder_ + "/" + event->name);
      }
    }
  }
  // Retries up to 2000 times while the name does not exist yet (ENOENT) or nothing listens on it
  // (ECONNREFUSED); any other error gives up on that name.
  void Race(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    for (int tries = 0; tries < 2000; ++tries) {
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // The connection is kept open until the destructor, so the listener sees a real pending
        // client.
        connections_.push_back(fd);
        const std::string probe = fastcgi::ReadinessProbeRecord();
        // MSG_NOSIGNAL keeps a peer that has closed from killing the test with SIGPIPE.
        if (::send(fd, probe.data(), probe.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(probe.size())) return;
        pollfd wait{fd, POLLIN, 0};
        char reply[64];
        // Any byte received within 1.5 seconds counts as PHP answering the racer.
        if (::poll(&wait, 1, 1500) > 0 && ::recv(fd, reply, sizeof reply, MSG_DONTWAIT) > 0) ++answered_;
        return;
      }
      if (errno != ENOENT && errno != ECONNREFUSED) break;
    }
    ::close(fd);
  }

  std::string folder_;
  int watch_ = -1;
  // Shared between the test thread and the racing thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::vector<int> connections_;
  std::thread thread_;
};

TEST_F(PhpProcess, ProcessServesOnlyTheShellNeverARacerInTheRunFolder) {
  FolderRacer racer(run_.path());
  for (int round = 0; round < 5; ++round) {
    auto engine = Start();
    EXPECT_EQ(RunScript(*engine, ScriptVariables("hello.php")).body, "Hello from PHP");
    engine->Disconnect();
  }
  racer.Stop();
  // Over five starts, php-cgi must never have answered a racer that reached a socket.
  EXPECT_EQ(racer.answered(), 0) << "of " << racer.connected() << " racing connections";
}

TEST_F(PhpProcess, RunsBelowTheLongestRuntimeFolderThatIsAllowed) {
  // A runtime folder of the greatest length allowed, and a run folder below it as a run makes it.
  std::string runtime = run_.path() + "/";
  // Padding must be possible: the scratch path has to be shorter than the limit.
  ASSERT_LT(runtime.size(), os::kMaxRuntimeFolderPath) << "scratch folder too deep for this test";
  // Pads with 'r' up to exactly the limit; a 30-character prefix and a limit of 60, for example,
  // would add 30 characters.
  runtime += std::string(os::kMaxRuntimeFolderPath - runtime.size(), 'r');
  // Below it, a run folder named as a run names it: a fixed prefix and 16 characters.
  const std::string run_folder = runtime + "/kestrune-run-" + std::string(16, 'f');
  std::filesystem::create_directories(run_folder);
  auto engine = Start(test::FixtureOptions(run_folder));
  EXPECT_EQ(RunScript(*engine, ScriptVariables("hello.php")).body, "Hello from PHP");
  // The IPC server's socket, the longest name, fits there too.
  EXPECT_NO_THROW(os::UnixListener::Create(run_folder, "KVRShared" + std::string(36, '0')));
  // The engine ends before the folder is removed, so its process no longer uses the folder.
  engine.reset();
  std::filesystem::remove_all(runtime);
}

// Run in a copy of this test program: a shell with a running php-cgi start, whose forked
// processes hold their connections, that is then killed.
TEST(PhpProcessHelper, ShellWithAPhpProcess) {
  const char* run_folder = std::getenv("KESTRUNE_PHP_HELPER");
  // The variable is set only when NoZombieOrOrphanAfterTheShellDies runs this program as its
  // helper; otherwise the test is skipped.
  if (!run_folder) GTEST_SKIP() << "helper for PhpProcess.NoZombieOrOrphanAfterTheShellDies";
  auto options = test::FixtureOptions(run_folder);
  options.connections_per_start = 3;
  TALPhpNamedPipeFastCgiRunnerEngine engine(options);
  engine.Connect(options.interpreter);
  // A request served, so one forked process keeps its connection and another waits with the next.
  std::ostringstream out;
  TALHTTPResponseHeader header;
  auto variables = ScriptVariables("env.php");
  engine.Execute(variables, nullptr, out, header, nullptr, nullptr);
  // Tells the parent test, over standard output, php-cgi's first process and the forked process
  // that served.
  std::string line = "helper-child=" + std::to_string(engine.process_id()) +
                     " served=" + std::to_string(ServerOf(out.str()).pid) + "\n";
  ASSERT_EQ(::write(1, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  // The engine is never destroyed, so its processes end only because of the helper's death, not
  // through a Disconnect.
  for (;;) ::pause();  // until the test kills this helper
}

TEST_F(PhpProcess, NoZombieOrOrphanAfterTheShellDies) {
  // The helper's orphans come to this process, so their end can be seen and reaped here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  os::SpawnRequest helper;
  helper.program = "/proc/self/exe";
  // "helper" becomes the program's first argument, and the filter runs only the helper test.
  helper.arguments = {"helper", "--gtest_filter=PhpProcessHelper.ShellWithAPhpProcess"};
  helper.environment = {"KESTRUNE_PHP_HELPER=" + run_.path()};
  helper.die_with_shell = false;
  helper.stdout_mode = os::ChildOutput::kPipe;
  auto shell = os::ProcessSpawner::Instance().Spawn(helper);
  std::string text;
  const std::string marker = "helper-child=";
  char c;
  // Reads one byte at a time up to the newline of the line with the marker, so nothing past that
  // line is consumed.
  while (::read(shell->stdout_fd(), &c, 1) == 1) {
    text += c;
    if (c == '\n' && text.find(marker) != std::string::npos) break;
  }
  const auto at = text.find(marker);
  ASSERT_NE(at, std::string::npos) << text;
  const pid_t php = std::stoi(text.substr(at + marker.size()));
  // 7 is the length of "served=".
  const pid_t served = std::stoi(text.substr(text.find("served=") + 7));
  ASSERT_TRUE(test::ProcessAlive(php));
  ASSERT_TRUE(test::ProcessAlive(served));
  // php-cgi's first process leads a group: the one that served and the one forked ahead, which
  // php-cgi may still be forking when the answer arrives.
  std::vector<pid_t> group;
  // Polls until the group has at least three members: php-cgi's first process, the one that served
  // and the one forked ahead.
  EXPECT_TRUE(testing::WaitUntil([&] {
    group = GroupMembers(php);
    return group.size() >= 3u;
  })) << group.size()
      << " processes in php-cgi's group";
  EXPECT_NE(std::find(group.begin(), group.end(), served), group.end());

  // Kills the helper; its engine never gets to end its php-cgi processes.
  shell->Kill();
  // Each ends and comes here to be reaped; none is left waiting for a connection.
  auto any_alive = [&] {
    // Reaps every ended child first, so an ended but unreaped member does not linger as a zombie
    // for the check.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    return std::any_of(group.begin(), group.end(), [](pid_t pid) { return test::ProcessAlive(pid); });
  };
  const bool alive = !testing::WaitUntil([&] { return !any_alive(); });
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_FALSE(alive) << "php-cgi outlived the shell";
  // /proc lists no process left in php-cgi's group.
  EXPECT_TRUE(GroupMembers(php).empty());
}

}  // namespace
}  // namespace kestrune
