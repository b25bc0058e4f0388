// Requests of the local web server as its HTTP layer hands them over (method, decoded path,
// query, headers, body), through the module's own parsing: the Host check, the path and its
// extension, ranges of static pages (each part checked against its Content-Range and the page)
// and the CGI variables and body a script would get. The PHP runner here checks those instead of
// running PHP.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "package/package_path.h"
#include "server/local_server_module.h"

namespace {

using namespace kestrune;
namespace fs = std::filesystem;

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

class BytesRequest final : public http::Request {
 public:
  // "METHOD path?query PROTOCOL" CR LF, header lines, an empty line, the body.
  explicit BytesRequest(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
      const size_t end = text.find("\r\n");
      if (end == std::string_view::npos) {
        lines.push_back(text);
        text = {};
        break;
      }
      lines.push_back(text.substr(0, end));
      text.remove_prefix(end + 2);
      if (lines.back().empty()) break;
    }
    body_ = text;
    if (lines.empty()) return;
    std::string_view first = lines[0];
    const size_t space = first.find(' ');
    method_ = first.substr(0, space);
    first = space == std::string_view::npos ? std::string_view{} : first.substr(space + 1);
    const size_t second_space = first.rfind(' ');
    std::string_view target = first.substr(0, second_space);
    if (second_space != std::string_view::npos) protocol_ = first.substr(second_space + 1);
    const size_t question = target.find('?');
    path_ = target.substr(0, question);
    if (question != std::string_view::npos) query_ = target.substr(question + 1);
    for (size_t i = 1; i < lines.size() && headers_.size() < 64; ++i) {
      const size_t colon = lines[i].find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view value = lines[i].substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      headers_.push_back({std::string(lines[i].substr(0, colon)), std::string(value)});
    }
  }
  const std::string& Method() const override { return method_; }
  const std::string& Path() const override { return path_; }
  const std::string& Query() const override { return query_; }
  const std::string& Protocol() const override { return protocol_; }
  const std::vector<http::Header>& Headers() const override { return headers_; }
  const std::string& RemoteAddress() const override { return address_; }
  const std::string& LocalAddress() const override { return address_; }
  int LocalPort() const override { return 8080; }
  int64_t ContentLength() const override { return static_cast<int64_t>(body_.size()); }
  const std::string& Body() const { return body_; }
  size_t ReadBody(std::span<char> buffer) override {
    const size_t take = std::min(buffer.size(), body_.size() - read_);
    std::copy_n(body_.data() + read_, take, buffer.data());
    read_ += take;
    return take;
  }

 private:
  std::string method_, path_, query_, protocol_ = "HTTP/1.1", address_ = "127.0.0.1";
  std::vector<http::Header> headers_;
  std::string body_;
  size_t read_ = 0;
};

// What every static page of the site holds.
constexpr std::string_view kPageText = "0123456789abcdefghijklmnopqrstuvwxyz";

std::optional<uint64_t> Number(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

class CheckedResponse final : public http::Response {
 public:
  void Start(int status, const std::vector<http::Header>& headers, std::optional<uint64_t> length) override {
    if (started_ || status < 100 || status > 999) __builtin_trap();
    for (const auto& header : headers) {
      if (header.name.empty() || HasLineBreak(header.name) || HasLineBreak(header.value)) __builtin_trap();
      if (EqualsIgnoreAsciiCase(header.name, "Content-Range")) content_range_ = header.value;
    }
    started_ = true;
    status_ = status;
    length_ = length;
  }
  bool Started() const override { return started_; }
  bool Write(std::string_view bytes) override {
    if (!started_) __builtin_trap();
    body_.append(bytes.substr(0, std::min(bytes.size(), size_t{1} << 16)));
    written_ += bytes.size();
    if (length_ && written_ > *length_) __builtin_trap();  // more than the length announced
    return true;
  }

  // Once the module is done: every announced byte went out (the HTTP layer drops them for HEAD),
  // and a part of a page is the part its Content-Range names, within the page.
  // `from_php`: PHP answered, with a status and headers of its own choosing.
  void CheckFinished(bool head, bool from_php) const {
    if (!started_) return;
    if (!head && length_ && written_ != *length_) __builtin_trap();
    if (from_php) return;
    if (status_ == 206) {
      const std::string_view range = content_range_;
      const size_t dash = range.find('-');
      const size_t slash = range.find('/');
      if (range.substr(0, 6) != "bytes " || dash == std::string_view::npos || slash == std::string_view::npos ||
          dash > slash)
        __builtin_trap();
      const auto first = Number(range.substr(6, dash - 6));
      const auto last = Number(range.substr(dash + 1, slash - dash - 1));
      const auto total = Number(range.substr(slash + 1));
      if (!first || !last || !total || *first > *last || *last >= *total || *total != kPageText.size())
        __builtin_trap();
      if (!length_ || *length_ != *last - *first + 1) __builtin_trap();
      if (!head && body_ != kPageText.substr(*first, *last - *first + 1)) __builtin_trap();
    } else if (!head && status_ == 200 && length_ == kPageText.size() && body_ != kPageText) {
      __builtin_trap();
    }
  }

 private:
  bool started_ = false;
  int status_ = 0;
  std::optional<uint64_t> length_;
  uint64_t written_ = 0;
  std::string content_range_;
  std::string body_;
};

class Publication final : public SchemePublication {
 public:
  explicit Publication(std::string data_folder) : data_folder_(std::move(data_folder)) {}
  bool Closing() const override { return false; }
  std::string DefaultHome() const override { return {}; }
  bool RouterEnabled() const override { return false; }
  bool StaticOnWorkerThreads() const override { return false; }
  bool PhpHeaderOverride() const override { return false; }
  std::string DataFolder() const override { return data_folder_; }
  std::string ExecutableFolder() const override { return data_folder_; }
  std::vector<std::string> ShellOwnFiles() const override { return {}; }
  void SetPubVariable(const std::string&, const std::string&, bool) override {}
  std::string GetPubVariable(const std::string&) const override { return {}; }
  void WriteDebugLog(const std::string&) override {}

 private:
  std::string data_folder_;
};

class NoArchive final : public SchemeSiteArchive {
 public:
  bool HasEntry(std::string_view) override { return false; }
  std::optional<std::string> Extract(std::string_view) override { return std::nullopt; }
};

class Host final : public PhpRunHost {
 public:
  std::string LastPHPError() const override { return {}; }
  void SetLastPHPError(std::string) override {}
  void SetPHPScriptFolder(std::string) override {}
  void ReportPHPError(const std::string&) override {}
};

// Stands in for PHP: checks the variables it is given, then answers with the header text the
// request carries in X-Fuzz-Header.
class CheckingPhp final : public TALPhpRunnerEngine {
 public:
  explicit CheckingPhp(std::string root) : root_(std::move(root)) {}
  using TALPhpRunnerEngine::Execute;
  void Execute(TALStringsA& variables, std::istream* body, std::ostream& out, TALHTTPResponseHeader& header,
               const TOnReturnHeaderEvent& on_header, void* send_headers) override {
    ran_ = true;
    const std::string script = variables.Value("SCRIPT_FILENAME");
    // The script always lies below the data folder, by a path that is safe in the package.
    if (script.rfind(root_ + "/", 0) != 0) __builtin_trap();
    const std::string below = script.substr(root_.size() + 1);
    std::string package_path = below;
    for (char& c : package_path)
      if (c == '/') c = '\\';
    if (!IsSafePackagePath(package_path)) __builtin_trap();
    // A header's name reaches PHP as the client spelled it ("=" included: FastCGI frames names
    // by length), but never as one of the variables the server sets itself.
    for (const auto& [name, value] : variables.entries())
      if (name.empty()) __builtin_trap();
    if (variables.Value("REMOTE_ADDR") != "127.0.0.1" || variables.Value("HTTP_HOST") != "localhost:8080")
      __builtin_trap();
    // PHP is given the request's body whole, as the client sent it, or none when it sent none.
    std::string given;
    if (body) {
      char sink[4096];
      while (body->read(sink, sizeof sink) || body->gcount() > 0)
        given.append(sink, static_cast<size_t>(body->gcount()));
    }
    if (expected_body_ && given != *expected_body_) __builtin_trap();
    // Lines as PHP could send them: its header() refuses a CR or NUL inside a line.
    std::string text;
    for (char c : variables.Value("HTTP_X_FUZZ_HEADER"))
      if (c != '\r' && c != '\0') text += c == '|' ? '\n' : c;
    header.SetRawHeaderText(text);
    if (on_header) on_header(*this, header, send_headers);
    out << "body";
  }
  // The body the next request carries, when its length is known.
  void Expect(std::optional<std::string> body) {
    expected_body_ = std::move(body);
    ran_ = false;
  }
  bool ran() const { return ran_; }

 private:
  std::string root_;
  std::optional<std::string> expected_body_;
  bool ran_ = false;
};

struct Site {
  Site() {
    root = (fs::temp_directory_path() / ("kestrune-fuzz-server-" + std::to_string(getpid()))).string();
    fs::create_directories(root + "/dir");
    for (const char* name : {"index.htm", "dir/page.txt"}) {
      FILE* file = std::fopen((root + "/" + name).c_str(), "w");
      if (file) {
        std::fwrite(kPageText.data(), 1, kPageText.size(), file);
        std::fclose(file);
      }
    }
  }
  ~Site() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  std::string root;
  Publication publication{root};
  NoArchive archive;
  CheckingPhp php{root};
  Host host;
  LocalServerSite site{
      publication, archive,           nullptr, php, host, [](std::string_view name) { return name == "index.htm"; },
      {},          ".PHP;.PHP5;.INC", true};
  TKvrModule module{site, 8080};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Site site;
  BytesRequest request(std::string_view(reinterpret_cast<const char*>(data), size));
  CheckedResponse response;
  site.php.Expect(request.Body());
  try {
    site.module.ProcessRequest(request, response);
  } catch (const Error&) {
    return 0;
  }
  response.CheckFinished(request.Method() == "HEAD", site.php.ran());
  return 0;
}
