// The local web server against real connections on a loopback port and real php-cgi: static
// answers and ranges, PHP with its CGI variables, uploads and headers, refusals, hostile URLs,
// the loopback binding, stopping, and closing during a request.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "http_client.h"
#include "loopback_local_server.h"
#include "php/named_pipe_fastcgi_manager.h"
#include "server/local_server_module.h"
#include "support/php_test_support.h"
#include "support/recording_php_run_host.h"
#include "support/scheme_test_fakes.h"
#include "support/wait_until.h"

namespace kestrune {
namespace {

using test::Get;
using test::HttpAnswer;
using test::SendRaw;

// The value of a "NAME=value" line of a page that lists its variables.
constexpr auto* Line = &test::CgiLine;

// Each request takes a token from the gate. Closing the gate refuses new requests while those
// already holding a token run to their end.
class GatedPublication final : public testing::FakePublication {
 public:
  RequestGate gate;
  // A held token counts in gate.in_flight(), which the closing test waits on before it closes the
  // gate.
  RequestGate::Token BeginRequest() override { return gate.TryEnter(); }
};

// The parent folders are made first so that fixtures can sit in nested paths, and the file is
// written in binary so its bytes stay exact.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// root_ holds a secret beside the data folder, the data folder holds the PHP fixtures, and a
// program folder holds a loose file. The fake archive holds the packaged pages under
// backslash-separated names.
class LocalServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = root_.path() + "/data";
    // This file lies outside both served roots. The hostile-URL and link tests check that its text
    // never shows up in an answer.
    WriteFile(root_.path() + "/secret.txt", "SECRET OUTSIDE");
    // The script prints one NAME=value line per variable, or "(none)" when the variable is unset.
    // Line reads these back.
    WriteFile(data_ + "/vars.php",
              "<?php header('Content-Type: text/plain'); foreach (['REQUEST_METHOD','QUERY_STRING','REQUEST_URI',"
              "'PATH_INFO','PHP_SELF','SCRIPT_NAME','SCRIPT_FILENAME','SERVER_ADDR','SERVER_PORT','SERVER_NAME',"
              "'SERVER_SOFTWARE','SERVER_PROTOCOL','REMOTE_ADDR','HTTP_HOST','HTTP_X_TOKEN','CONTENT_TYPE'] as $k) "
              "echo $k, '=', $_SERVER[$k] ?? '(none)', \"\\n\";");
    // The script echoes each uploaded file's bytes unchanged, so the answer body must equal what
    // was sent.
    WriteFile(data_ + "/upload.php",
              "<?php header('Content-Type: application/octet-stream'); foreach ($_FILES as $f) "
              "readfile($f['tmp_name']);");
    // The script claims a Content-Length of 2 and Connection: close but echoes 15 bytes. The
    // headers test expects the server to frame the body itself.
    WriteFile(data_ + "/headers.php",
              "<?php header('X-First: 1'); setcookie('a', '1'); setcookie('b', '2'); header('X-Last: 3'); "
              "header('Content-Length: 2'); header('Connection: close'); echo 'longer than two';");
    WriteFile(data_ + "/status.php", "<?php http_response_code(418); echo 'teapot';");
    // At 0.8 s the script runs long enough for the closing test to close the gate while it is
    // still in flight.
    WriteFile(data_ + "/slow.php", "<?php usleep(800000); echo 'slept';");
    WriteFile(data_ + "/big.php", "<?php echo str_repeat('x', 3 * 1024 * 1024);");
    WriteFile(data_ + "/404.php", "<?php echo 'php not found page';");
    // The script writes without end, so only the client leaving can stop it.
    WriteFile(data_ + "/endless.php", "<?php $b = str_repeat('x', 65536); for (;;) echo $b;");
    // A .php name inside the data folder that links to the secret outside it must be neither run
    // nor served.
    std::filesystem::create_symlink(root_.path() + "/secret.txt", data_ + "/link.php");
    publication_.data_folder = data_;
    // Files missing from the package are looked up here as well, as the beside.txt checks show.
    publication_.executable_folder = root_.path() + "/program";
    WriteFile(root_.path() + "/program/beside.txt", "beside the program");
    archive_.Add("index.htm", "<h1>home</h1>");
    archive_.Add("video.bin", "0123456789abcdef");
    // This entry is the body answered with a 404 when no package 404 script exists.
    archive_.Add("zvintsys\\errormsg.htm", "error page");
    archive_.Add("docs\\guide.htm", "guide");
    pool_.set_request_timeout(std::chrono::seconds(20));
  }
  void TearDown() override {
    // server_ is null in a test that never called Start.
    if (server_) server_->Stop();
  }

  // Starts the server on a free port; the package holds `package_404_php` as "404.php".
  void Start(bool serves_files = true, bool package_404_php = false) {
    // The lambda answers "404.php" from the flag and every other name from the fake archive. This
    // lets one archive either lack or carry a package 404 script.
    site_ = std::make_unique<LocalServerSite>(LocalServerSite{publication_,
                                                              archive_,
                                                              nullptr,
                                                              pool_,
                                                              host_,
                                                              [this, package_404_php](std::string_view path) {
                                                                if (EqualsIgnoreAsciiCase(path, "404.php"))
                                                                  return package_404_php;
                                                                return archive_.HasEntry(path);
                                                              },
                                                              {},
                                                              ".PHP;.PHP5;.INC",
                                                              serves_files});
    // The server takes a free loopback port, read into port_ for the requests.
    server_ = std::make_unique<test::LoopbackLocalServer>(*site_);
    port_ = server_->port();
  }

  test::TempFolder root_;
  test::TempFolder run_;
  std::string data_;
  PhpProcessOptions options_ = test::FixtureOptions(run_.path(), root_.path());
  TALPhpNamedPipeFastCgiManager pool_{options_, options_.interpreter};
  GatedPublication publication_;
  testing::FakeSiteArchive archive_;
  testing::RecordingPhpRunHost host_;
  std::unique_ptr<LocalServerSite> site_;
  std::unique_ptr<test::LoopbackLocalServer> server_;
  int port_ = 0;
};

TEST_F(LocalServerTest, ServesStaticPagesWithTheirTypeCacheHeaderAndRanges) {
  Start();
  HttpAnswer home = Get(port_, "/");
  EXPECT_EQ(home.status, 200);
  EXPECT_EQ(home.body, "<h1>home</h1>");
  EXPECT_EQ(home.Header("Content-Type"), "text/html");
  // Static answers carry this fixed cache header. The Server header differs from the
  // SERVER_SOFTWARE that PHP sees.
  EXPECT_EQ(home.Header("Cache-Control"), "public, max-age=360");
  EXPECT_EQ(home.Header("Server"), "Kestrune HTTP");
  // One Date, in the form HTTP dates take.
  EXPECT_EQ(std::count_if(home.headers.begin(), home.headers.end(),
                          [](const auto& header) { return EqualsIgnoreAsciiCase(header.first, "Date"); }),
            1);
  // The pattern is the fixed HTTP date form: weekday, day, month, four-digit year, time, then GMT.
  EXPECT_TRUE(std::regex_match(home.Header("Date").value_or(""),
                               std::regex(R"([A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT)")))
      << home.Header("Date").value_or("(none)");

  // A range is inclusive, so bytes 4 to 7 are 4 bytes, "4567", and the 16 after the slash is the
  // whole entry's size.
  HttpAnswer part = Get(port_, "/video.bin", "", "Range: bytes=4-7\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "4567");
  EXPECT_EQ(part.Header("Content-Range"), "bytes 4-7/16");

  // The URL's slashes map to the archive's backslash name "docs\guide.htm".
  EXPECT_EQ(Get(port_, "/docs/guide.htm").body, "guide");
  // This file is not in the package, so it is found beside the program.
  EXPECT_EQ(Get(port_, "/beside.txt").body, "beside the program");
}

TEST_F(LocalServerTest, MissingPagesGetTheErrorPageOrThePackagesOwn404Script) {
  Start();
  HttpAnswer missing = Get(port_, "/nowhere.htm");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "error page");
  // Start builds a new site and server, so the first server is stopped before the package 404
  // script is switched on.
  server_->Stop();

  Start(true, /*package_404_php=*/true);
  HttpAnswer by_script = Get(port_, "/nowhere.htm");
  EXPECT_EQ(by_script.status, 404);
  EXPECT_EQ(by_script.body, "php not found page");
}

// With files off, a static page is refused with an empty 403, yet PHP still runs; status.php's 418
// proves it.
TEST_F(LocalServerTest, WithoutServingFilesOnlyPhpIsAnswered) {
  Start(/*serves_files=*/false);
  HttpAnswer refused = Get(port_, "/index.htm");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "");
  EXPECT_EQ(Get(port_, "/status.php").status, 418);
}

TEST_F(LocalServerTest, GivesPhpTheCgiVariablesOfThisServer) {
  Start();
  // Everything after the script segment becomes PATH_INFO. The query keeps its %41 undecoded in
  // QUERY_STRING and REQUEST_URI.
  HttpAnswer answer = Get(port_, "/vars.php/users/7?sort=asc&x=%41", "", "X-Token: t1\r\n");
  ASSERT_EQ(answer.status, 200);
  const std::string& body = answer.body;
  EXPECT_EQ(Line(body, "REQUEST_METHOD"), "GET");
  EXPECT_EQ(Line(body, "QUERY_STRING"), "sort=asc&x=%41");
  EXPECT_EQ(Line(body, "REQUEST_URI"), "/vars.php/users/7?sort=asc&x=%41");
  EXPECT_EQ(Line(body, "PATH_INFO"), "/users/7");
  EXPECT_EQ(Line(body, "PHP_SELF"), "/vars.php/users/7");
  EXPECT_EQ(Line(body, "SCRIPT_NAME"), "/vars.php");
  EXPECT_EQ(Line(body, "SCRIPT_FILENAME"), data_ + "/vars.php");
  EXPECT_EQ(Line(body, "SERVER_ADDR"), "127.0.0.1");
  EXPECT_EQ(Line(body, "SERVER_PORT"), std::to_string(port_));
  EXPECT_EQ(Line(body, "SERVER_NAME"), "localhost");
  // PHP sees "Kestrune for PHP" here, while the HTTP Server header reads "Kestrune HTTP".
  EXPECT_EQ(Line(body, "SERVER_SOFTWARE"), "Kestrune for PHP");
  EXPECT_EQ(Line(body, "SERVER_PROTOCOL"), "HTTP/1.1");
  EXPECT_EQ(Line(body, "REMOTE_ADDR"), "127.0.0.1");
  EXPECT_EQ(Line(body, "HTTP_HOST"), "localhost:" + std::to_string(port_));
  EXPECT_EQ(Line(body, "HTTP_X_TOKEN"), "t1");
}

TEST_F(LocalServerTest, PassesAMultipartUploadByteExact) {
  Start();
  std::string file;
  // Because 7 is odd, i * 7 % 256 runs through all 256 byte values, NUL, CR and LF among them, so
  // any byte that is rewritten shows up.
  for (int i = 0; i < 200000; ++i) file += static_cast<char>(i * 7 % 256);
  const std::string boundary = "----kestrune-boundary";
  const std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"b.bin\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n" +
                           file + "\r\n--" + boundary + "--\r\n";
  HttpAnswer answer =
      SendRaw(port_, "POST /upload.php HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) +
                         "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_EQ(answer.status, 200);
  // EXPECT_TRUE keeps a failure from dumping 200000 bytes; the message prints the sizes instead.
  EXPECT_TRUE(answer.body == file) << "got " << answer.body.size() << " bytes of " << file.size();
}

TEST_F(LocalServerTest, KeepsPhpHeadersInOrderAndFramesTheBodyItself) {
  Start();
  HttpAnswer answer = Get(port_, "/headers.php");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "longer than two");
  std::vector<std::string> names;
  for (const auto& [name, value] : answer.headers)
    if (name == "X-First" || name == "Set-Cookie" || name == "X-Last") names.push_back(name + ":" + value);
  // The headers come back in the order the script set them, and both Set-Cookie lines are kept as
  // separate headers.
  EXPECT_EQ(names, (std::vector<std::string>{"X-First:1", "Set-Cookie:a=1", "Set-Cookie:b=2", "X-Last:3"}));
  // 15 is the length of "longer than two". The script's own Content-Length of 2 is replaced, and
  // the body is not cut to it.
  EXPECT_EQ(answer.Header("Content-Length"), "15");

  HttpAnswer big = Get(port_, "/big.php");
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body.size(), 3u * 1024 * 1024);
}

TEST_F(LocalServerTest, AClientLeavingMidBodyEndsTheScriptWithoutAPhpError) {
  Start();
  const int socket = test::ConnectLoopback(port_);
  ASSERT_GE(socket, 0);
  const std::string request = "GET /endless.php HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) + "\r\n\r\n";
  ASSERT_EQ(::send(socket, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  size_t received = 0;
  char buffer[65536];
  // Reading 1 MiB first makes sure the script is well into its output before the client closes.
  while (received < (size_t{1} << 20)) {
    const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
    // If the server closed or the wait ran out before 1 MiB arrived, the test stops here.
    ASSERT_GT(got, 0);
    received += static_cast<size_t>(got);
  }
  ::close(socket);
  // The script's end shows up as a "client went away" line in the publication's log.
  const bool ended = testing::WaitUntil([&] {
    for (const auto& line : publication_.log())
      if (line.find("client went away") != std::string::npos) return true;
    return false;
  });
  EXPECT_TRUE(ended) << "PHP went on writing for a client that had gone";
  // A client leaving is not recorded as a PHP error.
  EXPECT_EQ(host_.LastPHPError(), "");
  EXPECT_EQ(Get(port_, "/status.php").status, 418);  // the pool serves on
}

TEST_F(LocalServerTest, RefusesForeignHostsAndNeverServesBytesFromOutsideItsRoots) {
  Start();
  // A foreign name with or without the server's port, a loopback name on another port, and a
  // non-loopback address are all refused.
  for (const std::string& host :
       std::vector<std::string>{"evil.example", "evil.example:" + std::to_string(port_), "localhost:1", "10.0.0.1"})
    EXPECT_EQ(Get(port_, "/index.htm", host).status, 403) << host;
  EXPECT_EQ(Get(port_, "/index.htm", "127.0.0.1:" + std::to_string(port_)).status, 200);
  // Without a Host header a request names no host of this machine, whatever its protocol.
  for (const char* protocol : {"HTTP/1.1", "HTTP/1.0"}) {
    const HttpAnswer answer =
        SendRaw(port_, std::string("GET /index.htm ") + protocol + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.status, 403) << protocol;
    EXPECT_EQ(answer.body.find("home"), std::string::npos) << protocol;
  }

  // The cases cover dot-dot segments written plainly, percent-encoded, double-encoded and with
  // backslashes, absolute paths of the root, drive-letter forms, and a link pointing outside.
  for (const std::string& target : std::vector<std::string>{
           "/../secret.txt", "/..%2fsecret.txt", "/%2e%2e/secret.txt", "/%2e%2e%2fsecret.txt", "/%252e%252e/secret.txt",
           "/..\\secret.txt", "/..%5csecret.txt", "/data/../../secret.txt", "//" + root_.path() + "/secret.txt",
           "/" + root_.path() + "/secret.txt", "/C:/secret.txt", "/C|/secret.txt", "/link.php"}) {
    HttpAnswer answer = Get(port_, target);
    EXPECT_EQ(answer.body.find("SECRET"), std::string::npos) << target;
    // Any refusal status passes, as long as it is not 200.
    EXPECT_NE(answer.status, 200) << target;
  }
  // A NUL would cut the path short of what was asked for.
  for (const char* target : {"/%00secret.txt", "/status.php%00.txt", "/index.htm%00"})
    EXPECT_EQ(Get(port_, target).status, 400) << target;
}

// A link is followed only while its target stays inside the data folder, however the path reaches
// it.
TEST_F(LocalServerTest, RunsAScriptReachedThroughLinksOnlyWhileTheyStayInTheDataFolder) {
  WriteFile(root_.path() + "/outside/away.php", "<?php echo 'OUTSIDE';");
  WriteFile(data_ + "/sub/in.php", "<?php echo 'inside';");
  std::filesystem::create_symlink(root_.path() + "/outside", data_ + "/away");
  std::filesystem::create_symlink(data_ + "/sub", data_ + "/alias");
  std::filesystem::create_symlink(data_ + "/sub/in.php", data_ + "/again.php");
  std::filesystem::create_directories(data_ + "/deep/er");
  std::filesystem::create_symlink(root_.path() + "/outside", data_ + "/deep/er/out");
  Start();
  struct Case {
    const char* target;
    int status;
    const char* body;
  };
  // alias and again.php lead back into the data folder and run. away and deep/er/out lead outside,
  // and the dot-dot forms resolve to away.
  for (const Case& c : std::vector<Case>{{"/sub/in.php", 200, "inside"},
                                         {"/alias/in.php", 200, "inside"},
                                         {"/again.php", 200, "inside"},
                                         {"/away/away.php", 404, nullptr},
                                         {"/deep/er/out/away.php", 404, nullptr},
                                         {"/sub/../away/away.php", 404, nullptr},
                                         {"/sub/./..//away/away.php", 404, nullptr},
                                         {"/link.php", 404, nullptr}}) {
    const HttpAnswer answer = Get(port_, c.target);
    EXPECT_EQ(answer.status, c.status) << c.target;
    // body is null for the refusals, which check only that OUTSIDE never appears.
    if (c.body) {
      EXPECT_EQ(answer.body, c.body) << c.target;
    }
    EXPECT_EQ(answer.body.find("OUTSIDE"), std::string::npos) << c.target;
  }
}

// A php.ini at the top of the package or the data folder is refused in any letter case, spelling
// or prefix, while one in a subfolder is an ordinary file.
TEST_F(LocalServerTest, NeverServesTheSitesPhpIni) {
  archive_.Add("php.ini", "[PHP]\nsecret_setting=package");
  archive_.Add("conf\\php.ini", "an ordinary file");
  WriteFile(data_ + "/PHP.INI", "[PHP]\nsecret_setting=data");
  Start();
  // "/localhost/" is a host segment that gets dropped, and "#" is stripped, so these name the
  // top-level php.ini too. %70 is the percent-encoded 'p'.
  for (const char* target : {"/php.ini", "/PHP.INI", "/Php.Ini", "/localhost/php.ini", "/php.ini#", "/%70hp.ini"}) {
    const HttpAnswer answer = Get(port_, target);
    EXPECT_EQ(answer.status, 404) << target;
    EXPECT_EQ(answer.body.find("secret_setting"), std::string::npos) << target;
  }
  EXPECT_EQ(Get(port_, "/conf/php.ini").body, "an ordinary file");
}

// Any local client, another user of the machine too, reaches this server: the dot-files and
// dot-folders beside the program and in the data folder are not served; what the package carries
// and the folders' other files are.
TEST_F(LocalServerTest, NeverServesNamesBeginningWithADotFromTheFolders) {
  WriteFile(root_.path() + "/program/.ssh/id_rsa", "SECRET KEY");
  WriteFile(root_.path() + "/program/.bashrc", "SECRET RC");
  WriteFile(data_ + "/.env", "SECRET ENV");
  WriteFile(data_ + "/cache/.session.txt", "SECRET SESSION");
  // The link's own name has no dot, yet it leads into a dot-folder, so it is refused too.
  std::filesystem::create_symlink(root_.path() + "/program/.ssh", root_.path() + "/program/keys");
  archive_.Add(".well-known\\t.txt", "packed dot-folder");
  Start();
  for (const char* target : {"/.ssh/id_rsa", "/.bashrc", "/.env", "/cache/.session.txt", "/%2Essh/id_rsa",
                             "/.ssh%2Fid_rsa", "/keys/id_rsa", "/localhost/.bashrc"}) {
    const HttpAnswer answer = Get(port_, target);
    EXPECT_EQ(answer.status, 404) << target;
    EXPECT_EQ(answer.body.find("SECRET"), std::string::npos) << target;
  }
  // A dot-folder carried inside the package is still served.
  EXPECT_EQ(Get(port_, "/.well-known/t.txt").body, "packed dot-folder");
  EXPECT_EQ(Get(port_, "/beside.txt").body, "beside the program");
}

TEST_F(LocalServerTest, ARequestCannotForgeLinesOfTheDebugLog) {
  Start();
  // The path carries percent-encoded CR, LF and vertical tab, which must not break the log into
  // several lines.
  EXPECT_EQ(Get(port_, "/nowhere%0D%0A2026-12-16%2010:00:00%20forged%0Bline.htm?q=1").status, 404);
  bool logged = false;
  for (const std::string& line : publication_.log()) {
    EXPECT_EQ(line.find_first_of("\r\n\v"), std::string::npos) << line;
    // The logged request shows CR and LF as \r\n and the vertical tab as \x0B.
    logged |= line == R"(External Server Request: /nowhere\r\n2026-12-16 10:00:00 forged\x0Bline.htm?q=1)";
  }
  EXPECT_TRUE(logged);
}

TEST_F(LocalServerTest, ListensOnLoopbackOnlyAndStopsListening) {
  Start();
  char port_hex[8];
  // In /proc/net/tcp a local address is the IPv4 address in hex, then ':' and the port as four
  // uppercase hex digits; port 8080 becomes 1F90.
  std::snprintf(port_hex, sizeof port_hex, "%04X", port_);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::vector<std::string> listeners;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string index, local, remote, state;
    fields >> index >> local >> remote >> state;
    // State 0A marks a listening socket. The address is checked from its last four characters, the
    // port.
    if (state == "0A" && local.size() > 5 && local.substr(local.size() - 4) == port_hex) listeners.push_back(local);
  }
  EXPECT_EQ(listeners, (std::vector<std::string>{std::string("0100007F:") + port_hex}));

  server_->Stop();
  // After Stop, nothing accepts on the port, so the connection fails.
  EXPECT_LT(test::ConnectLoopback(port_), 0);
}

TEST_F(LocalServerTest, AClosingPublicationFinishesTheRunningRequestAndRefusesTheNext) {
  Start();
  auto slow = std::async(std::launch::async, [this] { return Get(port_, "/slow.php"); });
  // The gate is closed only once the slow request holds its token; closing it sooner would refuse
  // that request too.
  ASSERT_TRUE(testing::WaitUntil([&] { return publication_.gate.in_flight() > 0; }));
  publication_.gate.Close();
  // A new request gets 503 while the one already in flight still finishes with 200.
  EXPECT_EQ(Get(port_, "/index.htm").status, 503);
  HttpAnswer finished = slow.get();
  EXPECT_EQ(finished.status, 200);
  EXPECT_EQ(finished.body, "slept");
}

TEST_F(LocalServerTest, APhpFailureIsA500WithoutItsDetail) {
  // A missing interpreter makes every PHP run fail.
  options_.interpreter.path = root_.path() + "/no-such-php-cgi";
  // broken is a local, so this test stops the server itself while broken still exists, rather than
  // leaving that to TearDown.
  TALPhpNamedPipeFastCgiManager broken{options_, options_.interpreter};
  site_ = std::make_unique<LocalServerSite>(LocalServerSite{
      publication_, archive_, nullptr, broken, host_, [](std::string_view) { return false; }, {}, ".PHP", true});
  server_ = std::make_unique<test::LoopbackLocalServer>(*site_, http::ServerOptions{0, 2, ""});
  port_ = server_->port();
  HttpAnswer answer = Get(port_, "/status.php");
  EXPECT_EQ(answer.status, 500);
  // The answer shows only the generic text, while the failure's detail goes to the host's
  // LastPHPError.
  EXPECT_EQ(answer.body, "Internal Server Error");
  EXPECT_FALSE(host_.LastPHPError().empty());
  server_->Stop();
}

// A leading "localhost" or "KESTRUNE.INVALID" segment is dropped. Empty segments and a trailing
// '#' go, and the rest joins with backslashes. What follows a .php segment becomes path_info, and
// request_uri is always the input.
TEST(LocalServerPaths, SplitsPathInformationAndRemovesHostSegments) {
  struct Case {
    std::string decoded, path, path_info;
    bool unsafe;
  };
  const std::vector<Case> cases{
      {"/", "", "", false},
      {"/folder/page.php/a/b", "folder\\page.php", "/a/b", false},
      {"/localhost/index.htm", "index.htm", "", false},
      {"/KESTRUNE.INVALID/x.htm", "x.htm", "", false},
      {"/a//b.htm", "a\\b.htm", "", false},
      {"/a/b.htm#", "a\\b.htm", "", false},
      {"/../x.htm", "..\\x.htm", "", true},
      {"/C|/x.htm", "C:\\x.htm", "", true},
  };
  for (const Case& c : cases) {
    const LocalServerTarget target = ResolveLocalServerPath(c.decoded);
    EXPECT_EQ(target.path, c.path) << c.decoded;
    EXPECT_EQ(target.path_info, c.path_info) << c.decoded;
    EXPECT_EQ(target.unsafe, c.unsafe) << c.decoded;
    EXPECT_EQ(target.request_uri, c.decoded);
  }
}

// An extension matches only as a whole entry of the semicolon list, in any letter case, given
// without its dot: "ph" and "php6" do not match.
TEST(LocalServerPaths, RunsAsPhpOnlyWholeEntriesOfTheExtensionList) {
  const std::string list = ".PHP;.PHP5;.INC;.phtml";
  for (const char* yes : {"php", "PHP", "php5", "inc", "phtml"})
    EXPECT_TRUE(IsLocalServerPhpExtension(yes, list)) << yes;
  for (const char* no : {"ph", "c", "", "p", "htm", "php6"}) EXPECT_FALSE(IsLocalServerPhpExtension(no, list)) << no;
}

// A host with no port stands for port 80, so plain "localhost" passes only when the server's port
// is 80. The port must equal the server's exactly: "80800" is refused for 8080.
TEST(LocalServerHosts, AcceptsLoopbackNamesOnTheServersPortOnly) {
  EXPECT_TRUE(http::IsLoopbackHost("localhost:8080", 8080));
  EXPECT_TRUE(http::IsLoopbackHost("LOCALHOST:8080", 8080));
  EXPECT_TRUE(http::IsLoopbackHost("127.0.0.1:8080", 8080));
  EXPECT_TRUE(http::IsLoopbackHost("[::1]:8080", 8080));
  EXPECT_TRUE(http::IsLoopbackHost("localhost", 80));
  EXPECT_FALSE(http::IsLoopbackHost("localhost", 8080));
  EXPECT_FALSE(http::IsLoopbackHost("localhost:80800", 8080));
  EXPECT_FALSE(http::IsLoopbackHost("evil.localhost:8080", 8080));
  EXPECT_FALSE(http::IsLoopbackHost("127.0.0.2:8080", 8080));
  EXPECT_FALSE(http::IsLoopbackHost("", 8080));
}

}  // namespace
}  // namespace kestrune
