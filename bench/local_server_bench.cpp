// The local web server against nginx, on loopback, in one run: a static 10 KB page and a PHP
// "hello" page at 1, 8 and 64 keep-alive connections, requests per second, p50 and p99, each
// ratio against the anchor measured just after it. Both get the same request on kept-alive
// connections. nginx serves the same file from disk with a worker per CPU this run may use
// (its "auto" on a machine of that size; the shell reads heads on one thread and serves each
// request on a thread of its pool), and runs the same script through php-fpm with as many static workers as the shell's
// pool may run at once; both are started here with configurations of their own. The shell's
// static page comes from a site archive packed into a file, read through the server's own reader
// pool and decoded-entry cache as the running shell reads it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/request_gate.h"
#include "package/decompressor_pool.h"
#include "package_writer/archive_writer.h"
#include "php/named_pipe_fastcgi_manager.h"
#include "server/local_server_module.h"
#include "server/pooled_site_archive.h"

namespace kestrune {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRunTime = std::chrono::milliseconds(2000);
constexpr int kPhpWorkers = kLocalServerPhpRuns;

std::string PhpCgi() { return ::access("/usr/bin/php-cgi8.2", X_OK) == 0 ? "/usr/bin/php-cgi8.2" : "/usr/bin/php-cgi"; }

struct Scratch {
  std::string path;
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrune-server-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~Scratch() { std::filesystem::remove_all(path); }
};

class BenchPublication final : public SchemePublication {
 public:
  explicit BenchPublication(std::string data) : data_(std::move(data)) {}
  bool Closing() const override { return false; }
  std::string DefaultHome() const override { return {}; }
  bool RouterEnabled() const override { return false; }
  bool StaticOnWorkerThreads() const override { return true; }
  bool PhpHeaderOverride() const override { return false; }
  std::string DataFolder() const override { return data_; }
  std::string ExecutableFolder() const override { return data_; }
  std::vector<std::string> ShellOwnFiles() const override { return {}; }
  void SetPubVariable(const std::string&, const std::string&, bool) override {}
  std::string GetPubVariable(const std::string&) const override { return {}; }
  // As the shell without a debug log file: nothing written, every request counted by the gate.
  void WriteDebugLog(const std::string&) override {}
  bool DebugLogEnabled() const override { return false; }
  RequestGate::Token BeginRequest() override { return gate_.TryEnter(); }

 private:
  std::string data_;
  RequestGate gate_;
};

class QuietRunHost final : public PhpRunHost {
 public:
  std::string LastPHPError() const override { return {}; }
  void SetLastPHPError(std::string) override {}
  void SetPHPScriptFolder(std::string) override {}
  void ReportPHPError(const std::string&) override {}
};

// One keep-alive connection: sends GETs, reads each answer (Content-Length or chunked).
class Connection {
 public:
  explicit Connection(int port) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    const int one = 1;
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // True when a 200 answer came back whole.
  bool Get(const std::string& target) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) + "\r\n\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
    size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!Fill()) return false;
    const std::string head = buffer_.substr(0, head_end);
    buffer_.erase(0, head_end + 4);
    const bool ok = head.compare(0, 12, "HTTP/1.1 200") == 0;
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    const size_t length_at = lower.find("content-length:");
    if (length_at != std::string::npos) {
      const size_t length = std::strtoul(head.c_str() + length_at + 15, nullptr, 10);
      while (buffer_.size() < length)
        if (!Fill()) return false;
      buffer_.erase(0, length);
      return ok;
    }
    for (;;) {  // chunked
      size_t line_end;
      while ((line_end = buffer_.find("\r\n")) == std::string::npos)
        if (!Fill()) return false;
      const size_t size = std::strtoul(buffer_.c_str(), nullptr, 16);
      while (buffer_.size() < line_end + 2 + size + 2)
        if (!Fill()) return false;
      buffer_.erase(0, line_end + 2 + size + 2);
      if (size == 0) return ok;
    }
  }

 private:
  bool Fill() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  int port_;
  int fd_ = -1;
  std::string buffer_;
};

struct Result {
  double requests_per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  long failures = 0;
};

Result Load(int port, const std::string& target, int connections) {
  std::vector<std::vector<double>> latencies(static_cast<size_t>(connections));
  std::atomic<long> failures{0};
  const auto end = Clock::now() + kRunTime;
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(connections));
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      Connection connection(port);
      while (connection.ok() && Clock::now() < end) {
        const auto start = Clock::now();
        if (!connection.Get(target)) {
          ++failures;
          return;
        }
        latencies[static_cast<size_t>(i)].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<double> all;
  for (auto& each : latencies) all.insert(all.end(), each.begin(), each.end());
  Result result;
  result.failures = failures;
  if (all.empty()) return result;
  std::sort(all.begin(), all.end());
  result.requests_per_second = static_cast<double>(all.size()) / std::chrono::duration<double>(kRunTime).count();
  result.p50_ms = all[all.size() / 2];
  result.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return result;
}

pid_t Spawn(const std::vector<std::string>& arguments) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

bool WaitForPort(int port) {
  for (int i = 0; i < 200; ++i) {
    Connection probe(port);
    if (probe.ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// nginx's own advice is a worker per CPU ("auto"), but auto counts the machine's CPUs, not the
// ones this run is pinned to: as many workers as this process may run on.
int CpusToRunOn() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return 0;
  }
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace
}  // namespace kestrune

int main() {
  using namespace kestrune;
  Scratch scratch;
  const std::string data = scratch.path + "/data";
  std::filesystem::create_directories(data);
  const std::string page(10 * 1024, 'k');
  std::ofstream(data + "/page.htm") << page;
  std::ofstream(data + "/hello.php") << "<?php echo 'Hello from PHP';";

  // The shell's server.
  BenchPublication publication(data);
  tools::ArchiveWriter writer;
  writer.SetKey("bench-key", 0, 0);
  writer.Add("page.htm", page);
  const std::string image = "program image";
  std::ofstream(scratch.path + "/publication", std::ios::binary) << image << writer.Build();
  TDecompressorPool readers(scratch.path + "/publication", static_cast<int64_t>(image.size()),
                            ArchiveKey{"bench-key", 0, 0});
  PooledSiteArchive archive(readers);
  QuietRunHost host;
  PhpProcessOptions options;
  options.interpreter.path = PhpCgi();
  options.run_folder = scratch.path;
  options.working_folder = data;
  options.exchange.ipc_server_name = "KVRShared-bench";
  options.exchange.data_folder = data + "/";
  // Connections per php-cgi start: how many forked processes' lives one exec'd start lasts.
  if (std::getenv("KESTRUNE_BENCH_CONNECTIONS_PER_START"))
    options.connections_per_start = std::atoi(std::getenv("KESTRUNE_BENCH_CONNECTIONS_PER_START"));
  // Two shells side by side: the publication's pool (its request limit, staggered, started
  // ahead of the first request) and the same pool without a limit, which never replaces a process.
  struct Shell {
    std::unique_ptr<TALPhpNamedPipeFastCgiManager> pool;
    std::unique_ptr<LocalServerSite> site;
    std::unique_ptr<TKvrModule> module;
    std::unique_ptr<http::Server> server;
    int port = 0;
  };
  auto make_shell = [&](bool limited) {
    Shell shell;
    shell.pool = std::make_unique<TALPhpNamedPipeFastCgiManager>(options, options.interpreter);
    shell.pool->set_process_pool_size(kPhpWorkers);
    if (!limited)
      shell.pool->set_max_request_count(0);
    else if (std::getenv("KESTRUNE_BENCH_REQUESTS_PER_PROCESS"))
      shell.pool->set_max_request_count(std::atoi(std::getenv("KESTRUNE_BENCH_REQUESTS_PER_PROCESS")));
    shell.pool->set_staggered_limits(true);
    shell.pool->StartProcesses();
    shell.site =
        std::make_unique<LocalServerSite>(LocalServerSite{publication,
                                                          archive,
                                                          nullptr,
                                                          *shell.pool,
                                                          host,
                                                          [&](std::string_view p) { return archive.HasEntry(p); },
                                                          {},
                                                          ".PHP;.PHP5;.INC",
                                                          true});
    auto module = std::make_shared<TKvrModule*>(nullptr);
    shell.server = http::StartServer(
        {0, kLocalServerConnectionThreads, std::string(kLocalServerSoftware)},
        [module](http::Request& request, http::Response& response) { (*module)->ProcessRequest(request, response); });
    shell.port = shell.server->Port();
    shell.module = std::make_unique<TKvrModule>(*shell.site, shell.port);
    *module = shell.module.get();
    return shell;
  };
  Shell limited = make_shell(true);
  Shell unlimited = make_shell(false);
  const int shell_port = limited.port;

  // nginx and php-fpm.
  const int nginx_port = FreePort();
  const std::string fpm_socket = scratch.path + "/fpm.sock";
  std::ofstream(scratch.path + "/fpm.conf")
      << "[global]\nerror_log = " << scratch.path << "/fpm.log\ndaemonize = no\n"
      << "[bench]\nlisten = " << fpm_socket << "\npm = static\npm.max_children = " << kPhpWorkers << "\n";
  std::ofstream(scratch.path + "/nginx.conf")
      << (::geteuid() == 0 ? "user root;\n" : "") << "daemon off;\nworker_processes " << CpusToRunOn() << ";\npid "
      << scratch.path << "/nginx.pid;\nerror_log " << scratch.path
      << "/nginx.log;\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n  keepalive_requests "
         "100000000;\n  client_body_temp_path "
      << scratch.path << ";\n  fastcgi_temp_path " << scratch.path
      << ";\n  server {\n    listen 127.0.0.1:" << nginx_port << ";\n    root " << data
      << ";\n    location ~ \\.php$ {\n      include /etc/nginx/fastcgi_params;\n"
      << "      fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;\n      fastcgi_keep_conn on;\n"
      << "      fastcgi_pass unix:" << fpm_socket << ";\n    }\n  }\n}\n";
  const pid_t fpm = Spawn({"/usr/sbin/php-fpm8.2", "-F", "-y", scratch.path + "/fpm.conf", "-R"});
  const pid_t nginx = Spawn({"/usr/sbin/nginx", "-c", scratch.path + "/nginx.conf", "-p", scratch.path});
  const bool have_nginx = WaitForPort(nginx_port);
  for (int i = 0; i < 100 && !std::filesystem::exists(fpm_socket); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!have_nginx) std::printf("nginx did not start (is nginx-light installed?): no anchor\n");

  std::printf(
      "page         conns | shell req/s  p50 ms  p99 ms | nginx req/s  p50 ms  p99 ms | req/s ratio  p50 ratio"
      "  p99 ratio\n");
  // For a profile of the shell alone: KESTRUNE_BENCH_PROFILE="<target> <connections>" loads only
  // the shell with that, for ten seconds, and prints nothing.
  if (const char* profile = std::getenv("KESTRUNE_BENCH_PROFILE")) {
    char target[256] = "";
    int connections = 8;
    if (std::sscanf(profile, "%255s %d", target, &connections) >= 1) {
      Load(shell_port, target, 8);
      for (int i = 0; i < 5; ++i) Load(shell_port, target, connections);
    }
    limited.server->Stop();
    unlimited.server->Stop();
    Stop(nginx);
    Stop(fpm);
    return 0;
  }
  auto row = [](const std::string& name, int connections, const Result& shell, const Result& anchor) {
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("%-12s %5d | %11.0f %7.2f %7.2f | %11.0f %7.2f %7.2f | %10.2fx %9.2fx %9.2fx%s\n", name.c_str(),
                connections, shell.requests_per_second, shell.p50_ms, shell.p99_ms, anchor.requests_per_second,
                anchor.p50_ms, anchor.p99_ms, ratio(shell.requests_per_second, anchor.requests_per_second),
                ratio(shell.p50_ms, anchor.p50_ms), ratio(shell.p99_ms, anchor.p99_ms),
                shell.failures + anchor.failures ? "  (failures)" : "");
  };
  for (const auto& [name, target] :
       std::vector<std::pair<std::string, std::string>>{{"static 10KB", "/page.htm"}, {"PHP hello", "/hello.php"}}) {
    const bool php = target == "/hello.php";
    Load(limited.port, target, 8);  // warm: PHP processes started, caches filled
    if (php) Load(unlimited.port, target, 8);
    if (have_nginx) Load(nginx_port, target, 8);
    for (int connections : {1, 8, 64}) {
      const Result shell = Load(limited.port, target, connections);
      const Result anchor = have_nginx ? Load(nginx_port, target, connections) : Result{};
      row(name, connections, shell, anchor);
      if (!php) continue;
      // The pool's own limit against the same pool without one, and that one against the anchor.
      const Result no_limit = Load(unlimited.port, target, connections);
      row("  no limit", connections, no_limit, anchor);
      row("  limit/none", connections, shell, no_limit);
    }
  }
  limited.server->Stop();
  unlimited.server->Stop();
  Stop(nginx);
  Stop(fpm);
  return 0;
}
