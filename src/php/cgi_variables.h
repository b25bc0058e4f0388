// The CGI variables of one PHP request, built the same way for the private scheme and for the
// local web server. What differs between the two is only where the request came from and who
// answers it: the callers say so in CgiServer.
#pragma once

#include <string>
#include <string_view>

#include "php/server_variables.h"

namespace kestrune {

// The CGI variable of a request header: "HTTP_" and the name upper-cased (A-Z and the umlauts)
// with "-" as "_"; Content-Type goes without the prefix.
std::string CgiHeaderName(const std::string& header_name);
// Sets `name` in place, or removes it when `value` is empty.
void SetCgiVariable(TALStringsA& variables, const std::string& name, const std::string& value);

// The data folder as CgiScript::document_root: without its trailing "/", and "" for the file
// system root, so that root + "/" + path names the script.
std::string CgiDocumentRoot(std::string data_folder);

// The script a request runs. Paths use "/" only.
struct CgiScript {
  std::string method;         // REQUEST_METHOD, as the caller wants it sent
  std::string document_root;  // the data folder without a trailing "/"; "" for the file system root
  std::string path;           // the script below the root, no leading "/"
  std::string path_info;      // what follows the script in the URL path
  std::string query;          // without the "?"
  std::string request_uri;    // REQUEST_URI as sent
};

// Who answers the request, and whom.
struct CgiServer {
  std::string address;         // SERVER_ADDR
  std::string protocol;        // SERVER_PROTOCOL
  std::string software;        // SERVER_SOFTWARE
  std::string port;            // SERVER_PORT
  std::string name;            // SERVER_NAME
  std::string remote_address;  // REMOTE_ADDR
  std::string host;            // HTTP_HOST: it replaces the request's own Host line
  bool secure = false;         // HTTPS=on: the request came over TLS
};

// The request headers as HTTP_* variables, then the script's and the server's variables, in
// the order PHP has always been given them. `headers` is any range of {name, value} lines.
template <typename Headers>
TALStringsA BuildCgiVariables(const CgiScript& script, const Headers& headers, const CgiServer& server);

namespace cgi_detail {
void AddHeader(TALStringsA& variables, const std::string& name, const std::string& value);
void AddScriptAndServer(TALStringsA& variables, const CgiScript& script, const CgiServer& server);
}  // namespace cgi_detail

template <typename Headers>
TALStringsA BuildCgiVariables(const CgiScript& script, const Headers& headers, const CgiServer& server) {
  TALStringsA variables;
  SetCgiVariable(variables, "REQUEST_METHOD", script.method);
  for (const auto& header : headers) cgi_detail::AddHeader(variables, header.name, header.value);
  cgi_detail::AddScriptAndServer(variables, script, server);
  return variables;
}

}  // namespace kestrune
