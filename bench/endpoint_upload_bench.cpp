// A large upload to a PHP script that reads php://input whole and answers its length and
// checksum: through the internal host's endpoint, as the engine sends it, to php-cgi behind the
// shell's FastCGI pool (the body streamed to PHP as it arrives), against the same upload to
// `php -S` with the same script (the anchor), in the same run, with the ratio.
//   bench_endpoint_upload_bench [MB, default 200] [rounds, default 3]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <istream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/pull_streambuf.h"
#include "php/named_pipe_fastcgi_manager.h"
#include "platform/engine/internal_host_endpoint.h"
#include "platform/os/system/process_spawner.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace kestrune;

constexpr const char* kScript =
    "<?php\n$in = fopen('php://input', 'rb');\n$n = 0;\n$h = hash_init('crc32b');\n"
    "while (!feof($in)) { $b = fread($in, 1 << 20); $n += strlen($b); hash_update($h, $b); }\n"
    "header('Content-Type: text/plain');\necho $n, ' ', hash_final($h);\n";

// Prefers the versioned binary when it is executable and falls back to the plain name.
std::string PhpCgi() { return ::access("/usr/bin/php-cgi8.2", X_OK) == 0 ? "/usr/bin/php-cgi8.2" : "/usr/bin/php-cgi"; }
std::string PhpCli() { return ::access("/usr/bin/php8.2", X_OK) == 0 ? "/usr/bin/php8.2" : "/usr/bin/php"; }

// Standard Base64 with '=' padding, used for the Proxy-Authorization credentials.
std::string Base64(const std::string& text) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < text.size(); i += 3) {
    uint32_t group = static_cast<uint8_t>(text[i]) << 16;
    if (i + 1 < text.size()) group |= static_cast<uint8_t>(text[i + 1]) << 8;
    if (i + 2 < text.size()) group |= static_cast<uint8_t>(text[i + 2]);
    out += kDigits[(group >> 18) & 63];
    out += kDigits[(group >> 12) & 63];
    out += i + 1 < text.size() ? kDigits[(group >> 6) & 63] : '=';
    out += i + 2 < text.size() ? kDigits[group & 63] : '=';
  }
  return out;
}

// The internal host's requests run the script on php-cgi through the pool, each on a thread of
// its own, with the body read as it arrives.
class PhpHandler final : public engine::ResourceHandler {
 public:
  // pool_ is a reference, so the pool must outlive the handler. In main the pool is declared
  // before the handler and the endpoint holding it, so it is destroyed after both.
  PhpHandler(TALPhpNamedPipeFastCgiManager& pool, std::string folder) : pool_(pool), folder_(std::move(folder)) {}
  // Joins every request thread, so no thread still uses pool_ or folder_ once the handler is gone.
  ~PhpHandler() override {
    for (auto& thread : threads_) thread.join();
  }
  void StartRequest(engine::ResourceRequest request, std::shared_ptr<engine::ResourceCompletion> completion) override {
    // Requests can start on several threads at once, and threads_ is the shared state this guards.
    std::lock_guard lock(mutex_);
    threads_.emplace_back([this, request = std::move(request), completion] {
      TALStringsA variables;
      variables.Set("REQUEST_METHOD", request.method);
      variables.Set("SCRIPT_FILENAME", folder_ + "/upload.php");
      variables.Set("SCRIPT_NAME", "/upload.php");
      variables.Set("REQUEST_URI", "/upload.php");
      variables.Set("DOCUMENT_ROOT", folder_);
      variables.Set("SERVER_PROTOCOL", "HTTP/1.0");
      variables.Set("CONTENT_TYPE", "application/octet-stream");
      engine::RequestBodySource* source = request.body.source();
      // A streamed body's length is counted from its source, while a body held in memory gives its
      // size directly. Either way PHP gets CONTENT_LENGTH before it reads.
      const uint64_t length = source ? source->CountLength(UINT64_MAX) : request.body.bytes().size();
      variables.Set("CONTENT_LENGTH", std::to_string(length));
      std::istringstream held(request.body.bytes());
      // Both streams are built, but only one reaches Execute: the pulled stream reads the body as
      // it arrives, and the held one reads bytes already in the request.
      PullStreambuf pulled([source](std::span<char> piece) { return source->Read(piece); });
      std::istream streamed(&pulled);
      std::ostringstream output;
      TALHTTPResponseHeader header;
      try {
        pool_.Execute(variables, source ? &streamed : static_cast<std::istream*>(&held), output, header, {}, nullptr);
      } catch (const std::exception& error) {
        std::fprintf(stderr, "PHP failed: %s\n", error.what());
        // On failure the request is cancelled and the thread returns without a response.
        completion->Cancel();
        return;
      }
      engine::ResourceResponse response;
      response.mime_type = "text/plain";
      std::string text = output.str();
      response.content_length = text.size();
      response.body = std::make_unique<engine::MemoryBodyReader>(std::move(text));
      completion->Continue(std::move(response));
    });
  }

 private:
  TALPhpNamedPipeFastCgiManager& pool_;
  std::string folder_;
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

// Used as a readiness probe: it returns true once something accepts on the port.
bool Connects(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Binds to port 0 so the kernel picks a free port, then releases it for php -S to take.
uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Sends the head and `size` bytes of body, reads the answer; the seconds it took and the body.
std::pair<double, std::string> Upload(uint16_t port, const std::string& head, uint64_t size) {
  // One MiB of filler, shared by every call and sent as many times as the size needs.
  static const std::string piece(1 << 20, 'u');
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto start = Clock::now();
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
  for (uint64_t sent = 0; ok && sent < size;) {
    const ssize_t got =
        ::send(fd, piece.data(), static_cast<size_t>(std::min<uint64_t>(piece.size(), size - sent)), MSG_NOSIGNAL);
    ok = got > 0;
    if (ok) sent += static_cast<uint64_t>(got);
  }
  std::string answer;
  char buffer[65536];
  // Reading stops when the peer closes or the whole body has come. Example: the head ends at
  // offset 96 and announces Content-Length: 20, so the loop breaks once 96 + 4 + 20 = 120 bytes
  // are in.
  for (ssize_t got; ok && (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    answer.append(buffer, static_cast<size_t>(got));
    // Enough once the whole body its length announces has come.
    const size_t end = answer.find("\r\n\r\n");
    const size_t at = answer.find("Content-Length: ");
    if (end != std::string::npos && at != std::string::npos && at < end &&
        answer.size() >= end + 4 + std::stoul(answer.substr(at + 16)))
      break;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  const size_t end = answer.find("\r\n\r\n");
  // Returns the body alone, or the raw answer marked "no answer: " when no head end was seen; that
  // marked text then differs from the other server's answer.
  return {seconds, end == std::string::npos ? "no answer: " + answer : answer.substr(end + 4)};
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  // Decimal megabytes, unlike the forward bench, so 200 gives 200,000,000 bytes.
  const uint64_t size = megabytes * 1000 * 1000;
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrune-upload-bench-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place and returns the folder's path.
  const std::string folder = ::mkdtemp(pattern.data());
  std::ofstream(folder + "/upload.php") << kScript;
  // php-cgi reads this from its working folder; php -S gets the same by -d.
  std::ofstream(folder + "/php-cgi-fcgi.ini") << "post_max_size = 0\nmemory_limit = 128M\n";
  std::filesystem::create_directories(folder + "/run");

  PhpProcessOptions options;
  options.interpreter.path = PhpCgi();
  options.run_folder = folder + "/run";
  options.working_folder = folder;
  int status = 0;
  {
    // The block ends the pool, handler, endpoint and server before the folder they use is removed.
    TALPhpNamedPipeFastCgiManager pool(options, options.interpreter);
    pool.set_max_request_count(0);
    auto handler = std::make_shared<PhpHandler>(pool, folder);
    engine::InternalHostEndpoint endpoint("kestrune.invalid", handler);
    // Builds the proxy head with the endpoint's credentials, the internal host's absolute URI and
    // the given body length.
    auto proxy_head = [&](uint64_t length) {
      return "POST http://kestrune.invalid/upload.php HTTP/1.1\r\nHost: kestrune.invalid\r\nProxy-Authorization: "
             "Basic " +
             Base64(endpoint.user() + ":" + endpoint.secret()) +
             "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    };

    const uint16_t port = FreePort();
    os::SpawnRequest request;
    request.program = PhpCli();
    // -n skips every ini file, and the two -d settings give php -S the same limits the ini file
    // gives php-cgi; -t makes the temporary folder its document root.
    request.arguments = {
        "php", "-n",  "-d", "post_max_size=0", "-d", "memory_limit=128M", "-S", "127.0.0.1:" + std::to_string(port),
        "-t",  folder};
    request.environment = {"PATH=/usr/bin:/bin"};
    std::unique_ptr<os::ChildProcess> server = os::ProcessSpawner::Instance().Spawn(request);
    // Waits up to 500 tries of 10 ms, five seconds in all, for php -S to accept.
    for (int i = 0; i < 500 && !Connects(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string direct_head =
        "POST /upload.php HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(size) +
        "\r\nConnection: close\r\n\r\n";

    std::vector<double> direct, through;
    std::string direct_answer, endpoint_answer;
    Upload(endpoint.port(), proxy_head(1000 * 1000), 1000 * 1000);  // a process of the pool up before the clock
    // Each round uploads directly and then through the endpoint, so both paths see the same
    // conditions; only the last round's answers are kept for the comparison.
    for (int round = 0; round < rounds; ++round) {
      auto [direct_seconds, direct_text] = Upload(port, direct_head, size);
      auto [endpoint_seconds, endpoint_text] = Upload(endpoint.port(), proxy_head(size), size);
      direct.push_back(direct_seconds);
      through.push_back(endpoint_seconds);
      direct_answer = direct_text;
      endpoint_answer = endpoint_text;
    }
    // Stops php -S, allowing it three seconds.
    server->Terminate(std::chrono::seconds(3));
    std::printf("A %llu MB upload read whole by PHP, median of %d rounds\n", static_cast<unsigned long long>(megabytes),
                rounds);
    std::printf("php -S:                         %8.3f s  (%s)\n", Median(direct), direct_answer.c_str());
    std::printf("endpoint + php-cgi (FastCGI):   %8.3f s  (%s)\n", Median(through), endpoint_answer.c_str());
    // Compares the medians of both paths; the goal is that the endpoint take no more than 1.5
    // times as long as php -S.
    const double ratio = Median(through) / Median(direct);
    std::printf("ratio endpoint / php -S:        %8.2fx (goal: at most 1.5x: %s)\n", ratio,
                ratio <= 1.5 ? "met" : "missed");
    // Both answers should report the same byte count and checksum; a mismatch makes the program
    // return 1.
    if (direct_answer != endpoint_answer) {
      std::fprintf(stderr, "the two answers differ\n");
      status = 1;
    }
  }
  std::filesystem::remove_all(folder);
  return status;
}
