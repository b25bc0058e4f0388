// Close benchmark: the packed shell of an almost empty publication closed by its window's close
// button (the window manager's WM_DELETE_WINDOW) against the same shell ended by SIGTERM, its
// anchor, in the same run: each from the page's load-finished to the process's exit, run after
// run in turns, for the program as kvr-pack packs it by default and without its start-up dialog;
// "all gone" waits for the engine's helper processes too. --busy gives the page a timer that
// fetches a PHP page and changes the document every 20 ms, so the close meets work in flight. The
// button's close may take no longer than SIGTERM's plus 300 ms. Run under xvfb-run -a:
//   bench_window_close [--runs N] [--timeout-ms MS] [--busy] [--keep]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "packed_shell_bench.h"

// Last: Xlib defines macros (Status, None, Bool) the headers above must not see.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using namespace kestrune::bench;

// The top-level windows of process `pid` that show (by _NET_WM_PID), on the bench's display.
class XSession {
 public:
  XSession() : display_(XOpenDisplay(nullptr)) {
    if (!display_) throw std::runtime_error("no X display (run under xvfb-run -a)");
  }
  ~XSession() { XCloseDisplay(display_); }
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  // Below the root or, with a window manager, inside its frames.
  std::optional<Window> MappedWindowOf(pid_t pid) { return MappedWindowOf(pid, DefaultRootWindow(display_), 0); }

  std::optional<Window> MappedWindowOf(pid_t pid, Window parent_window, int depth) {
    const Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", False);
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    std::optional<Window> found;
    if (!XQueryTree(display_, parent_window, &root_return, &parent, &children, &count)) return found;
    for (unsigned int i = 0; i < count && !found; ++i) {
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(display_, children[i], &attributes) || attributes.map_state != IsViewable) continue;
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display_, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                             &data) == Success &&
          data && items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid)
        found = children[i];
      if (data) XFree(data);
      if (!found && depth < 2) found = MappedWindowOf(pid, children[i], depth + 1);
    }
    if (children) XFree(children);
    return found;
  }

  // What a window manager sends when the window's close button is pressed.
  void SendDelete(Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }

 private:
  ::Display* display_;
};

enum class CloseBy { kSignal, kWindowButton };

class Bench {
 public:
  Bench(fs::path scratch, int timeout_ms) : scratch_(std::move(scratch)), timeout_ms_(timeout_ms) {}

  // One start to the page's load-finished, then the close and the process's exit: its time.
  double Run(const fs::path& program, CloseBy how, const std::string& log_name) {
    listener_.Reset();
    const std::vector<std::string> args{
        program.string(), "apiid", "0", "page", "http://kestrune.invalid/index.php", "main"};
    const auto env = Environment();
    const std::string log = (scratch_ / log_name).string();
    const Clock::time_point start = Clock::now();
    const pid_t pid = SpawnLogged(args, env, log);

    const auto fail = [&](const std::string& why) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      EndLeftovers();
      throw std::runtime_error(why + ", see " + log);
    };
    std::optional<Window> window;
    while (!listener_.LoadedAt() || !(window = display_.MappedWindowOf(pid))) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) throw std::runtime_error("the shell ended early, see " + log);
      if (Clock::now() - start > std::chrono::milliseconds(timeout_ms_)) fail("no load-finished and window in time");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const Clock::time_point stop = Clock::now();
    if (how == CloseBy::kSignal) {
      kill(pid, SIGTERM);
    } else {
      display_.SendDelete(*window);
    }
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) != pid) {
      if (Clock::now() - stop > std::chrono::milliseconds(timeout_ms_)) fail("the shell did not end after its close");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double close_ms = MsSince(stop, Clock::now());
    const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // The engine's helper processes end once the shell is gone; until then the close is not over.
    while (TreeOf(getpid()).size() > 1 && Clock::now() - stop < std::chrono::seconds(10)) {
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    last_all_gone_ms_ = MsSince(stop, Clock::now());
    EndLeftovers();
    if (!clean)
      throw std::runtime_error("the shell did not end cleanly (status " + std::to_string(status) + "), see " + log);
    return close_ms;
  }

  int port() const { return listener_.port(); }
  // From the close to the end of the last process below the shell, in the last run.
  double last_all_gone_ms() const { return last_all_gone_ms_; }

 private:
  std::vector<std::string> Environment() const {
    auto env = ScratchEnvironment(scratch_);
    env["NO_AT_BRIDGE"] = "1";
    if (!env.contains("WEBKIT_DISABLE_COMPOSITING_MODE")) env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
    return EnvironmentList(env);
  }

  XSession display_;
  LoadedListener listener_;
  fs::path scratch_;
  int timeout_ms_;
  double last_all_gone_ms_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  int timeout_ms = 120000;
  bool keep = false;
  bool busy = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--timeout-ms" && i + 1 < argc) {
      timeout_ms = std::max(1000, std::atoi(argv[++i]));
    } else if (arg == "--keep") {
      keep = true;
    } else if (arg == "--busy") {
      busy = true;
    } else {
      std::fprintf(stderr, "usage: %s [--runs N] [--timeout-ms MS] [--busy] [--keep]\n", argv[0]);
      return 2;
    }
  }
  // What the shell leaves behind is handed to the bench, which ends it between runs.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const auto scratch = MakeScratch("kwc");
  if (!scratch) {
    std::fprintf(stderr, "cannot make a scratch folder\n");
    return 1;
  }
  int result = 0;
  try {
    Bench bench(*scratch, timeout_ms);
    const fs::path site = *scratch / "site";
    WriteFile(site / "index.php",
              "<?php header('Content-Type: text/html; charset=utf-8'); ?><!DOCTYPE html>\n<html><head>"
              "<title>Window close bench</title></head><body><h1><?php echo 'PHP answered'; ?></h1><script>\n"
              "window.addEventListener('load', function () { new Image().src = 'http://127.0.0.1:" +
                  std::to_string(bench.port()) + "/loaded?t=' + Date.now(); });\n" +
                  (busy ? "setInterval(function(){fetch('index.php?x='+Math.random());"
                          "document.body.appendChild(document.createElement('p')).textContent="
                          "Date.now();},20);\n"
                        : "") +
                  "</script></body></html>\n");
    const fs::path packed = *scratch / "pub" / "close-bench";
    fs::create_directories(packed.parent_path());
    PackPublication(*scratch, site, {"KESTRUNE-CLOSE-BENCH", "Window close bench"}, packed);
    // The same site as kvr-pack packs it by default (the shell without its debug information,
    // its start-up progress dialog), as an author's program is.
    const fs::path packed_default = *scratch / "pub-default" / "close-bench";
    fs::create_directories(packed_default.parent_path());
    RunPackingTool({KESTRUNE_KVR_PACK, "--site", site.string(), "--runtime", (*scratch / "runtime").string(),
                    "--output", packed_default.string()},
                   "kvr-pack", *scratch);
    bool met = true;
    std::printf("Close of an almost empty publication, from load-finished, median of %d runs:\n", runs);
    std::printf("  %-44s %10s %12s %8s\n", "", "exit ms", "all gone ms", "ratio");
    for (const auto& [name, program] : {std::pair<std::string, fs::path>{"kvr-pack's defaults", packed_default},
                                        std::pair<std::string, fs::path>{"no start-up dialog", packed}}) {
      bench.Run(program, CloseBy::kSignal, "warm-up.log");  // the data folder and caches of a first start
      std::vector<double> by_signal, by_button, signal_gone, button_gone;
      for (int run = 0; run < runs; ++run) {
        by_signal.push_back(bench.Run(program, CloseBy::kSignal, "signal-" + std::to_string(run) + ".log"));
        signal_gone.push_back(bench.last_all_gone_ms());
        by_button.push_back(bench.Run(program, CloseBy::kWindowButton, "button-" + std::to_string(run) + ".log"));
        button_gone.push_back(bench.last_all_gone_ms());
      }
      const double signal_ms = Median(by_signal);
      const double button_ms = Median(by_button);
      std::printf("  %-44s %10.1f %12.1f %8s\n", (name + ", SIGTERM (anchor)").c_str(), signal_ms, Median(signal_gone),
                  "1.00x");
      std::printf("  %-44s %10.1f %12.1f %7.2fx\n", (name + ", window's close button").c_str(), button_ms,
                  Median(button_gone), signal_ms > 0 ? button_ms / signal_ms : 0.0);
      met = met && button_ms <= signal_ms + 300;
    }
    std::printf("\ngoal: the close button within SIGTERM's time + 300 ms (%s)\n", met ? "met" : "NOT met");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_window_close: %s\n", error.what());
    result = 1;
  }
  if (keep) {
    std::printf("scratch kept: %s\n", scratch->c_str());
  } else {
    fs::remove_all(*scratch);
  }
  return result;
}
