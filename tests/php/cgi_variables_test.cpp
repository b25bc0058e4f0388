/*
 * Checks that both ways of building a PHP request's CGI variables, from a hand-over of the private
 * URL scheme and from the local server's script, header lines and server description, give the
 * same variables in the same order. The two results may differ only in the host and the server
 * part. A second test checks that empty values and missing fields leave variables out, and which
 * defaults fill the paths.
 */
#include "php/cgi_variables.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "php/scheme_php_runner.h"

namespace kestrune {
namespace {

using Entries = std::vector<TALStringsA::Entry>;

// One header line as the local server passes it: a name and its value, in the order received.
struct Line {
  std::string name;
  std::string value;
};

// The same request as each caller hands it over: a POST of a form to app/x.php with path info
// and a query, carrying a Host line of its own, a Proxy line and an empty line.
TALStringsA FromTheScheme() {
  // The Host header and the URL disagree, and the expected HTTP_HOST is the URL's host, so the
  // header line does not set it; the lower-case method must still come out as POST.
  PhpHandOver hand_over;
  hand_over.request = {"post",
                       "http://kestrune.invalid/app/x.php/more?a=1",
                       {{"Host", "page.example"},
                        {"Content-Type", "application/x-www-form-urlencoded"},
                        {"Proxy", "evil:1"},
                        {"X-Empty", ""}},
                       "a=1"};
  hand_over.path = "app\\x.php";
  hand_over.path_info = "/more";
  hand_over.query = "a=1";
  hand_over.request_uri = "/app/x.php/more?a=1";
  return BuildSchemeCgiVariables(hand_over, "/data/");
}

TALStringsA FromTheLocalServer() {
  const std::vector<Line> headers = {{"Host", "localhost:8080"},
                                     {"Content-Type", "application/x-www-form-urlencoded"},
                                     {"Proxy", "evil:1"},
                                     {"X-Empty", ""}};
  const CgiScript script{.method = "POST",
                         .document_root = "/data",
                         .path = "app/x.php",
                         .path_info = "/more",
                         .query = "a=1",
                         .request_uri = "/app/x.php/more?a=1"};
  const CgiServer server{.address = "127.0.0.1",
                         .protocol = "HTTP/1.1",
                         .software = "Kestrune for PHP",
                         .port = "8080",
                         .name = "localhost",
                         .remote_address = "127.0.0.2",
                         .host = "localhost:8080"};
  return BuildCgiVariables(script, headers, server);
}

TEST(CgiVariablesTest, EachCallerGivesPhpItsVariablesInOrder) {
  // The part both callers share. Content-Type becomes CONTENT_TYPE, not an HTTP_ variable, and
  // since the whole list is compared, neither the Proxy line nor the empty X-Empty line may
  // appear. PHP_SELF is the script name plus the path info; PATH_TRANSLATED is the document root
  // plus both.
  const Entries script_part = {
      {"REQUEST_METHOD", "POST"},
      {"HTTP_HOST", ""},  // replaced below by the caller's own host, in place
      {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
      {"QUERY_STRING", "a=1"},
      {"REQUEST_URI", "/app/x.php/more?a=1"},
      {"PHP_SELF", "/app/x.php/more"},
      {"SCRIPT_FILENAME", "/data/app/x.php"},
      {"SCRIPT_NAME", "/app/x.php"},
      {"PATH_TRANSLATED", "/data/app/x.php/more"},
      {"PATH_INFO", "/more"},
      {"DOCUMENT_ROOT", "/data"},
  };
  auto with = [&](const std::string& host, const Entries& server_part) {
    Entries all = script_part;
    // Index 1 is HTTP_HOST; the caller's server part follows the script part.
    all[1].second = host;
    all.insert(all.end(), server_part.begin(), server_part.end());
    return all;
  };
  struct Case {
    const char* caller;
    std::function<TALStringsA()> build;
    Entries expected;
  };
  // The scheme has fixed server values (HTTP/1.0, port 80, the URL's host as server name), while
  // the local server passes on what CgiServer holds.
  const Case cases[] = {
      {"private scheme", FromTheScheme,
       with("kestrune.invalid", {{"SERVER_ADDR", "127.0.0.1"},
                                 {"SERVER_PROTOCOL", "HTTP/1.0"},
                                 {"SERVER_SOFTWARE", "Kestrune for PHP"},
                                 {"SERVER_PORT", "80"},
                                 {"SERVER_NAME", "kestrune.invalid"},
                                 {"REMOTE_ADDR", "127.0.0.1"}})},
      {"local server", FromTheLocalServer,
       with("localhost:8080", {{"SERVER_ADDR", "127.0.0.1"},
                               {"SERVER_PROTOCOL", "HTTP/1.1"},
                               {"SERVER_SOFTWARE", "Kestrune for PHP"},
                               {"SERVER_PORT", "8080"},
                               {"SERVER_NAME", "localhost"},
                               {"REMOTE_ADDR", "127.0.0.2"}})},
  };
  for (const auto& c : cases) {
    // Names, values and order are compared together.
    EXPECT_EQ(c.build().entries(), c.expected) << c.caller;
  }
}

TEST(CgiVariablesTest, AnEmptyValueRemovesTheVariable) {
  // The second line differs only in case and is empty; no HTTP_X_TOKEN may remain, not even with
  // the first value.
  const std::vector<Line> headers = {{"X-Token", "t1"}, {"x-token", ""}};
  CgiScript script;
  script.method = "GET";
  script.path = "a.php";
  // An empty query leaves QUERY_STRING out and no host leaves HTTP_HOST out. An empty document
  // root becomes /, so the script file is /a.php.
  const TALStringsA variables = BuildCgiVariables(script, headers, CgiServer{});
  EXPECT_FALSE(variables.Has("HTTP_X_TOKEN"));
  EXPECT_FALSE(variables.Has("QUERY_STRING"));
  EXPECT_FALSE(variables.Has("HTTP_HOST"));
  EXPECT_EQ(variables.Value("DOCUMENT_ROOT"), "/");
  EXPECT_EQ(variables.Value("SCRIPT_FILENAME"), "/a.php");
}

}  // namespace
}  // namespace kestrune
