// The convenience forms of Execute.
#include "php/php_runner_engine.h"

#include <sstream>

namespace kestrune {

// The header goes to a local object and is dropped, and no header callback or context is passed.
// The whole body is held in memory before it is returned.
std::string TALPhpRunnerEngine::Execute(TALStringsA& server_variables, std::istream* request_content) {
  std::ostringstream body;
  TALHTTPResponseHeader header;
  Execute(server_variables, request_content, body, header, nullptr, nullptr);
  // Moving the stream before str() hands over its buffer (C++20) instead of copying the body once
  // more.
  return std::move(body).str();
}

void TALPhpRunnerEngine::Execute(TALStringsA& server_variables, std::string_view request_content,
                                 std::ostream& response_content, TALHTTPResponseHeader& response_header,
                                 const TOnReturnHeaderEvent& on_return_header, void* send_headers) {
  // The copy makes a seekable stream, so the core Execute sends it from its start to its end and
  // sets CONTENT_LENGTH to its size: for example, "a=1" gives 3.
  std::istringstream body{std::string(request_content)};
  Execute(server_variables, &body, response_content, response_header, on_return_header, send_headers);
}

std::string TALPhpRunnerEngine::Execute(TALStringsA& server_variables, std::string_view request_content) {
  std::ostringstream body;
  TALHTTPResponseHeader header;
  Execute(server_variables, request_content, body, header, nullptr, nullptr);
  return std::move(body).str();
}

void TALPhpRunnerEngine::ExecutePostUrlEncoded(TALStringsA& server_variables, TALStringsA& post_data,
                                               std::ostream& response_content, TALHTTPResponseHeader& response_header,
                                               bool encode_params) {
  // Encoding rewrites post_data in place, so the caller's list holds the encoded entries
  // afterwards. With encode_params false the entries go out as given and must already be encoded.
  if (encode_params) {
    for (auto& [name, value] : post_data.entries()) {
      name = UrlEncodeFormComponent(name);
      value = UrlEncodeFormComponent(value);
    }
  }
  std::string body;
  // Example: the entries a=1 and b="x y", encoded, give "a=1&b=x+y". An empty list gives an empty
  // body, sent with CONTENT_LENGTH "0".
  for (const auto& [name, value] : post_data.entries()) {
    if (!body.empty()) body += '&';
    body += name + "=" + value;
  }
  server_variables.Set("REQUEST_METHOD", "POST");
  server_variables.Set("CONTENT_TYPE", "application/x-www-form-urlencoded");
  Execute(server_variables, std::string_view(body), response_content, response_header, nullptr, nullptr);
}

std::string TALPhpRunnerEngine::ExecutePostUrlEncoded(TALStringsA& server_variables, TALStringsA& post_data,
                                                      bool encode_params) {
  std::ostringstream body;
  TALHTTPResponseHeader header;
  ExecutePostUrlEncoded(server_variables, post_data, body, header, encode_params);
  return std::move(body).str();
}

std::string UrlEncodeFormComponent(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The unsigned cast keeps bytes above 0x7F positive, so both nibbles index the 16-entry table:
    // UTF-8 "é" (C3 A9) becomes "%C3%A9".
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '-' ||
        byte == '_' || byte == '.' || byte == '~') {
      out.push_back(c);
    } else if (byte == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  return out;
}

}  // namespace kestrune
