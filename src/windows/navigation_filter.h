// The one navigation filter of the shell's browsers (main window, popups, HTML dialog): the link
// schemes "dodudizu://" (a script routine), "zvopenit://" (a package file in the user's program
// for it), "zvopenext://" (a file beside the executable), "zvexternal://" (a web or mail address
// in the user's program), the popup targets "_zvopenext", "_zvexternal", "_zvopenit" and
// "_zvnewinstance", and the script event "OnBeforeNavigate" for every other navigation.
// A link scheme or popup target counts only from the publication's pages, never in a window that a
// frame or page of another origin opened; while the page, or a window opened from or opening it,
// shows another origin, only when a frame of the publication's asked for it (its click or its
// window.open, as the web process reports). New instances start at most once a burst and a few
// times a minute.
// It decides on the main thread (and checks that it does); what it starts runs later from the
// loop, the navigation is answered at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/engine/browser_events.h"
#include "platform/ui/ui.h"
#include "windows/new_instance_gate.h"
#include "windows/url_launcher.h"

namespace kestrune {

class WindowHost;

inline constexpr std::string_view kMsgCannotOpenResource =
    "Unable to find or execute the required application in order to open the selected resource.";
inline constexpr std::string_view kMsgCannotExecuteFile = "Unable to execute the requested file.";

struct NavigationFilterServices {
  ui::Application& application;
  WindowHost& host;
  // Opens files and addresses; null: every opening fails with its message.
  UrlLauncher* launcher = nullptr;
  // Runs a script link as the main window's browser would (the main window's ExecuteScriptForm).
  std::function<void(const std::string& url)> run_script_link;
  // The publication's own pages start with this ("http://<internal host>/"); the private scheme
  // "tzv://" is always the publication's own.
  std::function<std::string()> publication_base_url;
  // The folder "zvopenext" files are opened from; empty: the folder of the publication's file.
  std::string executable_folder;
};

class NavigationFilter {
 public:
  explicit NavigationFilter(NavigationFilterServices services);

  // The before-browse decision for any browser of the shell: true cancels the navigation.
  bool BeforeBrowse(const engine::NavigationInfo& navigation);
  // A popup whose target is one of the shell's ("_zvopenext", ...): acted on and true (the popup
  // is cancelled). false: an ordinary popup.
  bool HandlePopupTarget(const engine::PopupRequest& request);

  // Whether url is a page of the publication (its internal base URL, or the private scheme).
  static bool IsPublicationPage(std::string_view url, std::string_view base_url);
  // The real file that `relative` names inside folder (separators "/" or "\", percent escapes
  // decoded by the caller), or none when it would leave the folder.
  static std::optional<std::string> FileInsideFolder(const std::string& folder, const std::string& relative);
  // Whether an address may go to the user's program: http, https and mailto only.
  static bool IsExternalAddress(std::string_view url);

 private:
  bool FromPublication(const std::string& source_url, bool from_shell) const;
  void OpenPackageFile(const std::string& package_path, bool keep_name);
  void OpenBesideExecutable(const std::string& relative, bool asked_by_publication_frame);
  void OpenExternal(const std::string& address, std::string_view failure_message);
  void StartNewInstance(const std::string& url);
  // Starts the launch from the loop, showing failure_message when it fails.
  void Later(std::function<void()> launch, std::string_view failure_message);
  void ShowFailure(std::string_view message);
  std::string ExecutableFolder() const;
  // Posts work that runs only while this filter exists.
  void Post(std::function<void()> work);

  NavigationFilterServices services_;
  NewInstanceGate new_instances_;
  ui::Lifetime lifetime_;
};

}  // namespace kestrune
