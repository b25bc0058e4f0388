// What the benches of the packed shell share: the loopback listener a page's onload reaches,
// the process tree below a process, running the packing tools, and packing a site with the
// scripts every compiled publication carries into a copy of the shell without its start-up
// progress dialog.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace kestrune::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A listener on a loopback port of its own that hands the request line of each GET to `on_get`
// (on its own thread) and answers every request with an empty 204.
class LoopbackListener {
 public:
  explicit LoopbackListener(std::function<void(const std::string& line)> on_get) : on_get_(std::move(on_get)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 16) != 0)
      throw std::runtime_error("cannot listen on loopback");
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      Answer(client);
      close(client);
    }
  }
  void Answer(int client) {
    std::string request;
    char buffer[4096];
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384 && Clock::now() < deadline) {
      pollfd p{client, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = read(client, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    const std::string line = request.substr(0, request.find("\r\n"));
    if (line.rfind("GET ", 0) == 0) on_get_(line);
    static const char kReply[] =
        "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: 0\r\n"
        "Connection: close\r\n\r\n";
    (void)!write(client, kReply, sizeof kReply - 1);
  }

  std::function<void(const std::string& line)> on_get_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Notes when the page's onload first asks for "/loaded".
class LoadedListener {
 public:
  LoadedListener()
      : listener_([this](const std::string& line) {
          // "GET /loaded..." directly, or "GET http://127.0.0.1:port/loaded..." through a proxy.
          if (line.find("/loaded") == std::string::npos) return;
          std::lock_guard lock(mutex_);
          if (!loaded_at_) loaded_at_ = Clock::now();
        }) {}
  int port() const { return listener_.port(); }
  void Reset() {
    std::lock_guard lock(mutex_);
    loaded_at_.reset();
  }
  std::optional<Clock::time_point> LoadedAt() const {
    std::lock_guard lock(mutex_);
    return loaded_at_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Clock::time_point> loaded_at_;
  LoopbackListener listener_;  // last: it stops before what it writes to goes
};

// Every process's parent, from /proc.
inline std::map<pid_t, pid_t> ParentsOfAll() {
  std::map<pid_t, pid_t> parents;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    const size_t close_paren = text.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(text.substr(close_paren + 2));
    char state;
    pid_t parent;
    if (rest >> state >> parent) parents[std::stoi(name)] = parent;
  }
  return parents;
}

// `root` and every process below it.
inline std::vector<pid_t> TreeOf(pid_t root) {
  const auto parents = ParentsOfAll();
  std::vector<pid_t> tree{root};
  for (size_t i = 0; i < tree.size(); ++i)
    for (const auto& [pid, parent] : parents)
      if (parent == tree[i]) tree.push_back(pid);
  return tree;
}

inline double MsSince(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// Every process still below this one (the engine's, reparented here) is ended and reaped.
inline void EndLeftovers() {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  for (bool first = true; Clock::now() < deadline; first = false) {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    const auto tree = TreeOf(getpid());
    if (tree.size() <= 1) return;
    if (first)
      for (pid_t p : tree)
        if (p != getpid()) kill(p, SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (pid_t p : TreeOf(getpid()))
    if (p != getpid()) kill(p, SIGKILL);
  while (waitpid(-1, nullptr, 0) > 0) {
  }
}

// This process's environment with the home, configuration, cache, data and runtime folders of
// the programs a bench starts in its scratch folder, so that they keep nothing outside it.
inline std::map<std::string, std::string> ScratchEnvironment(const fs::path& scratch) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  env["HOME"] = (scratch / "home").string();
  env["XDG_CONFIG_HOME"] = (scratch / "home/.config").string();
  env["XDG_CACHE_HOME"] = (scratch / "home/.cache").string();
  env["XDG_DATA_HOME"] = (scratch / "home/.local/share").string();
  env["XDG_RUNTIME_DIR"] = (scratch / "r").string();
  return env;
}

inline std::vector<std::string> EnvironmentList(const std::map<std::string, std::string>& env) {
  std::vector<std::string> list;
  for (const auto& [k, v] : env) list.push_back(k + "=" + v);
  return list;
}

// Starts args[0] with args and env, its standard output and error into log; its pid.
inline pid_t SpawnLogged(const std::vector<std::string>& args, const std::vector<std::string>& env,
                         const std::string& log) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) throw std::runtime_error(std::string("cannot start the shell: ") + std::strerror(spawned));
  return pid;
}

// A fresh scratch folder /tmp/<prefix>-XXXXXX (short: the shell's sockets live below its runtime
// folder "r", and socket paths are short) with the shell's home and runtime folders; nullopt
// when it cannot be made.
inline std::optional<fs::path> MakeScratch(const std::string& prefix) {
  std::string name = "/tmp/" + prefix + "-XXXXXX";
  if (!mkdtemp(name.data())) return std::nullopt;
  const fs::path scratch = name;
  fs::create_directories(scratch / "home");
  fs::create_directories(scratch / "r");
  fs::permissions(scratch / "r", fs::perms::owner_all, fs::perm_options::replace);
  return scratch;
}

inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

inline void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// An application's tree in `site`: files `first` to `end` - 1, 30 to a folder, of three kinds,
// about 2 KB each; the first one's opening line ends with `mark`.
inline void WriteApplicationTree(const fs::path& site, int first, int end, const std::string& mark = {}) {
  static const char* const kKinds[] = {".php", ".tpl", ".css"};
  for (int i = first; i < end; ++i) {
    std::string text = "<?php // file " + std::to_string(i) + (i == first ? mark : std::string()) + "\n";
    while (text.size() < 2048) text += "$value_" + std::to_string(text.size()) + " = 'some text of the module';\n";
    WriteFile(site / "app" / ("module" + std::to_string(i / 30)) / ("file" + std::to_string(i) + kKinds[i % 3]), text);
  }
}

// Runs a bench-side tool with its output in `log`; its exit status, or -1 when it did not run.
inline int RunTool(const std::vector<std::string>& args, const fs::path& log) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a packing tool; throws naming it and its log when it fails.
inline void RunPackingTool(const std::vector<std::string>& args, const std::string& name, const fs::path& scratch) {
  const fs::path log = scratch / (name + ".log");
  if (RunTool(args, log) != 0) throw std::runtime_error(name + " failed (see " + log.string() + ")");
}

struct PublicationTitle {
  std::string id;
  std::string title;
};

// Gives `site` the settings of `publication` and the scripts every compiled publication carries
// (doing nothing), then packs it with a small runtime archive into `packed`, a copy of the shell
// without the start-up progress dialog. Throws std::runtime_error when a tool fails.
inline void PackPublication(const fs::path& scratch, const fs::path& site, const PublicationTitle& publication,
                            const fs::path& packed) {
  WriteFile(site / "tzvint/zvsettings.xml",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<zvpub><general><PubID>" + publication.id +
                "</PubID><PubTitle>" + publication.title +
                "</PubTitle></general><local><sloadingdoc>Loading...</sloadingdoc></local></zvpub>\n");
  const std::pair<const char*, const char*> units[] = {
      {"main.zvx",
       "function InitOfPublication(s: string): Boolean; begin Result := True; end;\n"
       "procedure ZVJustBeforeClosing(s: string); begin end;\n"
       "procedure EndOfPublication(s: string); begin end;\n"},
      {"usermain.zvx", "function OnPubLoaded(s: string): Boolean; begin Result := False; end;\n"},
      {"mainformui.zvx", "procedure LoadUIMainForm(s: string); begin end;\n"},
      {"global.zvx", "procedure GlobalReady; begin end;\n"},
  };
  fs::create_directories(site / "tzvint/pc");
  for (const auto& [file, source] : units) {
    const fs::path source_file = scratch / "unit-source.zvs";
    WriteFile(source_file, source);
    RunPackingTool({KESTRUNE_KVR_UNIT, "compile", source_file.string(), (site / "tzvint/pc" / file).string()},
                   "kvr-unit", scratch);
  }
  WriteFile(site / "tzvint/pc/mainformui.zvsc", "procedure AssociateUIMainForm(s: string); begin end;\n");
  const fs::path runtime = scratch / "runtime";
  WriteFile(runtime / "engine/readme.txt", "The bench publication's runtime archive.\n");
  const fs::path patched = scratch / "kestrune-nosplash";
  if (!fs::exists(patched))
    RunPackingTool({KESTRUNE_KVR_RES, "rewrite", KESTRUNE_SHELL, patched.string(), "--string", "7=FALSE"}, "kvr-res",
                   scratch);
  RunPackingTool({KESTRUNE_KVR_PACK, "--shell", patched.string(), "--site", site.string(), "--runtime",
                  runtime.string(), "--output", packed.string()},
                 "kvr-pack", scratch);
}

}  // namespace kestrune::bench
