// The link schemes, the popup targets and "OnBeforeNavigate".
#include "windows/navigation_filter.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include "base/error.h"
#include "base/text.h"
#include "base/url_helpers.h"
#include "publication/publication_scripts.h"
#include "publication/script_url.h"
#include "windows/window_host.h"

namespace kestrune {

namespace {

namespace fs = std::filesystem;

// BeforeBrowse acts on these link schemes itself; they are matched case-sensitively at the very
// start of the URL.
constexpr std::string_view kOpenIt = "zvopenit://";
constexpr std::string_view kOpenExt = "zvopenext://";
constexpr std::string_view kExternal = "zvexternal://";
// HandlePopupTarget acts on these popup target names, matched against the whole frame name with
// letter case ignored.
constexpr std::string_view kTargetOpenExt = "_zvopenext";
constexpr std::string_view kTargetExternalLink = "_zvexternal";
constexpr std::string_view kTargetOpenIt = "_zvopenit";
constexpr std::string_view kTargetNewInstanceLink = "_zvnewinstance";
// Longer addresses are refused rather than handed on.
constexpr size_t kMaxLinkLength = 32 * 1024;

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

void RemoveEveryIgnoringCase(std::string& text, std::string_view what) {
  const std::string lower_what = AsciiLower(what);
  std::string lower = AsciiLower(text);
  for (size_t at = lower.find(lower_what); at != std::string::npos; at = lower.find(lower_what, at)) {
    text.erase(at, what.size());
    lower.erase(at, what.size());
  }
}

// The link's text after its scheme, percent escapes decoded.
std::string LinkTarget(std::string_view url, std::string_view scheme) {
  std::string text(url);
  DecodePercentEscapes(text);
  RemoveEveryIgnoringCase(text, scheme);
  return text;
}

// WebKit parses "zvexternal://https://host/" as the host "https" with an empty port and gives it
// back as "zvexternal://https//host/": the colon is put back.
std::string RepairNestedScheme(std::string address) {
  for (std::string_view scheme : {"http//", "https//"}) {
    if (address.size() > scheme.size() && StartsWithIgnoreAsciiCase(address, scheme)) {
      address.insert(scheme.size() - 2, ":");
      break;
    }
  }
  return address;
}

}  // namespace

NavigationFilter::NavigationFilter(NavigationFilterServices services) : services_(std::move(services)) {}

bool NavigationFilter::IsPublicationPage(std::string_view url, std::string_view base_url) {
  if (StartsWithIgnoreAsciiCase(url, "tzv://")) return true;
  if (base_url.empty()) return false;
  // The base URL ends with "/", so "http://host.evil/" never passes for "http://host/".
  std::string base(base_url);
  if (base.back() != '/') base += '/';
  return StartsWithIgnoreAsciiCase(url, base);
}

// Gives the resolved path only for an existing file strictly below folder; empty, overlong or
// NUL-holding input is refused before the file system is touched.
std::optional<std::string> NavigationFilter::FileInsideFolder(const std::string& folder, const std::string& relative) {
  if (folder.empty() || relative.empty() || relative.size() > kMaxLinkLength ||
      relative.find('\0') != std::string::npos)
    return std::nullopt;
  std::string path = relative;
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  std::error_code error;
  const fs::path root = fs::weakly_canonical(fs::path(folder), error);
  if (error) return std::nullopt;
  // An absolute path is taken as it is but must still land inside the folder. With folder "/app",
  // both "../etc/x" and "/etc/x" resolve to "/etc/x", whose relative path starts with "..", so
  // both are refused.
  const fs::path candidate = fs::path(path).is_absolute() ? fs::path(path) : root / path;
  // Symbolic links and ".." are resolved first: what counts is where the file really is.
  const fs::path real = fs::weakly_canonical(candidate, error);
  if (error || !fs::exists(real, error)) return std::nullopt;
  const fs::path inside = real.lexically_relative(root);
  // An empty relative path means no common root, and "." means the folder itself; neither is a
  // file inside it.
  if (inside.empty() || *inside.begin() == ".." || inside == ".") return std::nullopt;
  return real.string();
}

bool NavigationFilter::IsExternalAddress(std::string_view url) {
  if (url.size() > kMaxLinkLength) return false;
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return (StartsWithIgnoreAsciiCase(url, "http://") && url.size() > 7) ||
         (StartsWithIgnoreAsciiCase(url, "https://") && url.size() > 8) ||
         (StartsWithIgnoreAsciiCase(url, "mailto:") && url.size() > 7);
}

bool NavigationFilter::FromPublication(const std::string& source_url, bool from_shell) const {
  if (from_shell) return true;
  const std::string base = services_.publication_base_url ? services_.publication_base_url() : std::string();
  return IsPublicationPage(source_url, base);
}

// A configured folder wins; otherwise the folder holding the publication file is used.
std::string NavigationFilter::ExecutableFolder() const {
  if (!services_.executable_folder.empty()) return services_.executable_folder;
  return fs::path(services_.host.PublicationFile()).parent_path().string();
}

bool NavigationFilter::BeforeBrowse(const engine::NavigationInfo& navigation) {
  services_.application.main_thread().Require();
  WindowHost& host = services_.host;
  // With the publication variable "cefdisablebackspace" set to "1", back and forward navigations
  // return true before anything else, even while closing.
  if ((navigation.transition & engine::kTransitionForwardBackFlag) != 0 &&
      host.Variables().GetPubVariable("cefdisablebackspace", "0") == "1")
    return true;
  // While the publication closes, links are not acted on and nothing is asked of scripts.
  if (host.Closing()) return false;

  const std::string& url = navigation.url;
  const bool script_link = StartsWith(url, kScriptUrlScheme);
  const bool open_it = StartsWith(url, kOpenIt);
  const bool open_ext = StartsWith(url, kOpenExt);
  const bool external = StartsWith(url, kExternal);
  // The four link schemes pass the same checks in this order, and each refusal still returns true.
  // The checks are length (silently), a window another origin opened, a source page outside the
  // publication, then frames of other origins unless the shell made the request or the click was
  // in a shell frame. Each logged refusal logs at most 200 characters of the link.
  if (script_link || open_it || open_ext || external) {
    if (url.size() > kMaxLinkLength) return true;
    if (navigation.foreign_window && !navigation.from_shell) {
      host.WriteDebugLog("Link in a window opened by another origin ignored: " + url.substr(0, 200));
      return true;
    }
    if (!FromPublication(navigation.source_url, navigation.from_shell)) {
      host.WriteDebugLog("Link from a page outside the publication ignored: " + url.substr(0, 200));
      return true;
    }
    if (!navigation.from_shell && !navigation.shell_frame_click && navigation.foreign_frames) {
      host.WriteDebugLog(
          "Link not clicked in a publication frame ignored, the page or a window of its own shows another origin: " +
          url.substr(0, 200));
      return true;
    }
    if (script_link) {
      if (services_.run_script_link) {
        // The script link runs later on the main thread, not inside the engine's event; the runner
        // and the URL are captured by value.
        Post([run = services_.run_script_link, url] { run(url); });
      }
    } else if (open_it) {
      std::string path = LinkTarget(url, kOpenIt);
      // Slashes become backslashes before the package lookup; keep_name is false here and true for
      // the popup target.
      ReplaceChar('/', '\\', path);
      OpenPackageFile(path, false);
    } else if (open_ext) {
      // A failure box is asked for only when the shell made the navigation or the click was in a
      // shell frame.
      OpenBesideExecutable(LinkTarget(url, kOpenExt), navigation.from_shell || navigation.shell_frame_click);
    } else {
      OpenExternal(RepairNestedScheme(LinkTarget(url, kExternal)), kMsgCannotExecuteFile);
    }
    return true;
  }

  // Any other address is left to the user unit's OnBeforeNavigate with the URL and frame name; no
  // scripts or a thrown error gives false.
  PublicationScripts* scripts = host.Scripts();
  if (!scripts) return false;
  try {
    return scripts->CallBoolFunc(ScriptUnit::kUser, "OnBeforeNavigate", {url, navigation.frame_name}, false, false);
  } catch (const std::exception& error) {
    host.WriteDebugLog(std::string("OnBeforeNavigate failed: ") + error.what());
    return false;
  }
}

// Returns false only for frame names that are none of the four targets; once one matches, the
// result is true whether the request is acted on or refused.
bool NavigationFilter::HandlePopupTarget(const engine::PopupRequest& request) {
  services_.application.main_thread().Require();
  const std::string& name = request.target_frame_name;
  const bool open_ext = EqualsIgnoreAsciiCase(name, kTargetOpenExt);
  const bool external = EqualsIgnoreAsciiCase(name, kTargetExternalLink);
  const bool open_it = EqualsIgnoreAsciiCase(name, kTargetOpenIt);
  const bool new_instance = EqualsIgnoreAsciiCase(name, kTargetNewInstanceLink);
  if (!open_ext && !external && !open_it && !new_instance) return false;
  WindowHost& host = services_.host;
  if (host.Closing() || request.target_url.size() > kMaxLinkLength) return true;
  if (request.foreign_window) {
    host.WriteDebugLog("Popup target of a window opened by another origin ignored: " + name);
    return true;
  }
  if (!FromPublication(request.source_url, false)) {
    host.WriteDebugLog("Popup target from a page outside the publication ignored: " + name);
    return true;
  }
  // Unlike BeforeBrowse, nothing made by the shell is exempt here: with foreign frames present,
  // only a request from a shell frame passes.
  if (!request.shell_frame && request.foreign_frames) {
    host.WriteDebugLog(
        "Popup target not asked for by a publication frame ignored, the page or a window of its own shows "
        "another origin: " +
        name);
    return true;
  }
  const std::string& url = request.target_url;
  if (open_ext) {
    // The engine resolves the page's text against the page: a publication page address or a
    // file address gives back the path it was made from.
    const std::string base = services_.publication_base_url ? services_.publication_base_url() : std::string();
    std::string path = url;
    if (IsPublicationPage(path, base) && StartsWithIgnoreAsciiCase(path, base)) {
      path = path.substr(base.size());
    } else if (StartsWithIgnoreAsciiCase(path, "file://")) {
      path = path.substr(7);
    }
    DecodePercentEscapes(path);
    OpenBesideExecutable(path, request.shell_frame);
  } else if (external) {
    OpenExternal(url, kMsgCannotExecuteFile);
  } else if (open_it) {
    OpenPackageFile(UrlToPackagePath(url), true);
  } else {
    StartNewInstance(url);
  }
  return true;
}

// Extraction and opening both happen later on the main thread. An empty extraction result or a
// missing launcher throws, and Later turns that into a log line and the kMsgCannotOpenResource
// box.
void NavigationFilter::OpenPackageFile(const std::string& package_path, bool keep_name) {
  WindowHost& host = services_.host;
  UrlLauncher* launcher = services_.launcher;
  Later(
      [&host, launcher, package_path, keep_name] {
        const std::string file = host.ExtractEntryToTempFile(package_path, keep_name);
        if (file.empty()) throw Error("no such package entry: " + package_path);
        if (!launcher) throw Error("no launcher");
        launcher->OpenWithDefaultProgram(file);
      },
      kMsgCannotOpenResource);
}

void NavigationFilter::OpenBesideExecutable(const std::string& relative, bool asked_by_publication_frame) {
  const std::optional<std::string> file = FileInsideFolder(ExecutableFolder(), relative);
  if (!file) {
    services_.host.WriteDebugLog("Not opened, not a file inside the program's folder: " + relative.substr(0, 200));
    // Only a click or call the publication's own frame made gets a box: a request no publication
    // frame is known to have made cannot hold the window behind a modal box.
    if (asked_by_publication_frame) Post([this] { ShowFailure(kMsgCannotExecuteFile); });
    return;
  }
  UrlLauncher* launcher = services_.launcher;
  Later(
      [launcher, path = *file] {
        if (!launcher) throw Error("no launcher");
        launcher->OpenWithDefaultProgram(path);
      },
      kMsgCannotExecuteFile);
}

// An address that is not a web or mail address always gets a failure box, whatever frame asked,
// unlike in OpenBesideExecutable.
void NavigationFilter::OpenExternal(const std::string& address, std::string_view failure_message) {
  if (!IsExternalAddress(address)) {
    services_.host.WriteDebugLog("Not opened, not a web or mail address: " + address.substr(0, 200));
    Post([this, failure_message] { ShowFailure(failure_message); });
    return;
  }
  UrlLauncher* launcher = services_.launcher;
  Later(
      [launcher, address] {
        if (!launcher) throw Error("no launcher");
        launcher->OpenWithDefaultProgram(address);
      },
      failure_message);
}

void NavigationFilter::StartNewInstance(const std::string& url) {
  WindowHost& host = services_.host;
  // A start the gate does not allow at this moment is dropped with only a log line.
  if (!new_instances_.Allow(NewInstanceGate::Clock::now())) {
    host.WriteDebugLog("New instance not started: another one was started moments ago");
    return;
  }
  UrlLauncher* launcher = services_.launcher;
  // Failures here are only logged, with no message box.
  Post([&host, launcher, url] {
    try {
      if (!launcher) throw Error("no launcher");
      // The URL is one argument of its own: nothing in it can add arguments.
      launcher->StartProgram(host.PublicationFile(), {"page", url});
    } catch (const std::exception& error) {
      host.WriteDebugLog(std::string("New instance not started: ") + error.what());
    }
  });
}

// Every launch runs on the main thread's loop; only std::exception errors are caught, logged and
// shown with failure_message.
void NavigationFilter::Later(std::function<void()> launch, std::string_view failure_message) {
  Post([this, launch = std::move(launch), failure_message] {
    try {
      launch();
    } catch (const std::exception& error) {
      services_.host.WriteDebugLog(std::string("Opening failed: ") + error.what());
      ShowFailure(failure_message);
    }
  });
}

// Everything this filter defers, Later included, goes through this one PostFor call on the main
// thread with lifetime_.
void NavigationFilter::Post(std::function<void()> work) {
  services_.application.main_thread().PostFor(lifetime_, std::move(work));
}

// The box takes the host's application title as its caption, with the error kind and a single OK
// button.
void NavigationFilter::ShowFailure(std::string_view message) {
  try {
    services_.application.ShowMessageBox(
        {std::string(message), services_.host.ApplicationTitle(), ui::MessageKind::kError, ui::MessageButtons::kOk});
  } catch (const std::exception&) {
    // A message box that cannot be shown changes nothing: the link stays cancelled.
  }
}

}  // namespace kestrune
