/*
 * Turns a request into its CGI variable list: header names are mapped to HTTP_* names and the data
 * folder becomes the document root. Every value goes through SetCgiVariable, which sets the name
 * or removes it when the value is empty. BuildCgiVariables adds the headers first and the script
 * and server values after them, so a later step replaces what an earlier one set. For example,
 * server.host replaces the HTTP_HOST taken from the Host header, and removes it when empty.
 */
#include "php/cgi_variables.h"

#include <algorithm>

#include "base/text.h"

namespace kestrune {

std::string CgiHeaderName(const std::string& header_name) {
  std::string upper;
  upper.reserve(header_name.size());
  for (size_t i = 0; i < header_name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(header_name[i]);
    // The byte after 0xC3 is consumed with it so it never reaches the ASCII branch. For example,
    // 0xC3 0xA4 becomes 0xC3 0x84; any other second byte is copied as is.
    if (c == 0xC3 && i + 1 < header_name.size()) {
      const unsigned char next = static_cast<unsigned char>(header_name[i + 1]);
      upper += static_cast<char>(c);
      upper += static_cast<char>(next == 0xA4 || next == 0xB6 || next == 0xBC ? next - 0x20 : next);
      ++i;
    } else if (c == '-') {
      upper += '_';
    } else {
      upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
    }
  }
  // For example, "Content-Type" becomes CONTENT_TYPE, while "x-req-id" becomes HTTP_X_REQ_ID.
  return upper == "CONTENT_TYPE" ? upper : "HTTP_" + upper;
}

std::string CgiDocumentRoot(std::string data_folder) {
  std::string root = WithoutTrailingSlash(std::move(data_folder));
  // A root left as "/" is cleared, so that root + "/" + path does not begin with "//".
  if (root == "/") root.clear();
  return root;
}

void SetCgiVariable(TALStringsA& variables, const std::string& name, const std::string& value) {
  if (!value.empty()) {
    variables.Set(name, value);
    return;
  }
  auto& entries = variables.entries();
  // Every entry with that name is removed, duplicates included, so an empty value also clears one
  // set by an earlier step.
  std::erase_if(entries, [&name](const TALStringsA::Entry& entry) { return entry.first == name; });
}

namespace cgi_detail {

void AddHeader(TALStringsA& variables, const std::string& name, const std::string& value) {
  // A "Proxy" header would reach scripts as HTTP_PROXY, which HTTP clients take as their proxy.
  if (EqualsIgnoreAsciiCase(Trim(name), "proxy")) return;
  SetCgiVariable(variables, CgiHeaderName(name), value);
}

void AddScriptAndServer(TALStringsA& variables, const CgiScript& script, const CgiServer& server) {
  const std::string& root = script.document_root;
  SetCgiVariable(variables, "QUERY_STRING", script.query);
  SetCgiVariable(variables, "REQUEST_URI", script.request_uri);
  SetCgiVariable(variables, "PHP_SELF", "/" + script.path + script.path_info);
  // With the file system root stored as "", this gives "/path".
  const std::string script_filename = root + "/" + script.path;
  SetCgiVariable(variables, "SCRIPT_FILENAME", script_filename);
  SetCgiVariable(variables, "SCRIPT_NAME", "/" + script.path);
  SetCgiVariable(variables, "PATH_TRANSLATED", script_filename + script.path_info);
  SetCgiVariable(variables, "PATH_INFO", script.path_info);
  // An empty root is sent as "/", because an empty value would remove DOCUMENT_ROOT altogether.
  SetCgiVariable(variables, "DOCUMENT_ROOT", root.empty() ? "/" : root);
  SetCgiVariable(variables, "SERVER_ADDR", server.address);
  SetCgiVariable(variables, "SERVER_PROTOCOL", server.protocol);
  SetCgiVariable(variables, "SERVER_SOFTWARE", server.software);
  SetCgiVariable(variables, "SERVER_PORT", server.port);
  // Over plain connections the empty value removes HTTPS, rather than sending it empty.
  SetCgiVariable(variables, "HTTPS", server.secure ? "on" : "");
  SetCgiVariable(variables, "SERVER_NAME", server.name);
  SetCgiVariable(variables, "REMOTE_ADDR", server.remote_address);
  SetCgiVariable(variables, "HTTP_HOST", server.host);
}

}  // namespace cgi_detail

}  // namespace kestrune
