// The records that travel with the browser events: navigation, popups, dialogs, downloads,
// permissions, keys and process messages.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace kestrune::ui {
class HostArea;
}

namespace kestrune::engine {

class BrowserClient;

// Transition flags of a navigation, in the shell's numbering.
inline constexpr uint32_t kTransitionLink = 0;
inline constexpr uint32_t kTransitionTyped = 1;
inline constexpr uint32_t kTransitionAutoSubframe = 3;
inline constexpr uint32_t kTransitionFormSubmit = 7;
inline constexpr uint32_t kTransitionReload = 8;
inline constexpr uint32_t kTransitionForwardBackFlag = 0x01000000;

struct NavigationInfo {
  std::string url;
  std::string frame_name;  // target frame name where the engine tells it
  uint32_t transition = kTransitionLink;
  bool user_gesture = false;
  bool is_redirect = false;
  bool main_frame = true;
  // The page the navigation starts from: the browser's current page (for a popup's first
  // navigation, its opener's page); empty when the engine cannot tell.
  std::string source_url;
  // The shell itself asked for it (Browser::LoadUrl), not the page.
  bool from_shell = false;
  // A frame showing one of the shell's own pages clicked a link to exactly this address just
  // before (the web process tells it; no frame of another origin can).
  bool shell_frame_click = false;
  // The page has shown a frame of another origin that ran script since its document began, or a
  // window related to it (its opener, the windows opened from it) shows a page of another origin
  // or such a frame: any of those may navigate this window by name or reference.
  bool foreign_frames = false;
  // The window was opened by a frame of another origin, or by a window that was: it is of that
  // origin whatever it shows.
  bool foreign_window = false;
};

struct PopupFeatures {
  int x = 0, y = 0, width = 0, height = 0;
  bool x_set = false, y_set = false, width_set = false, height_set = false;
  bool is_popup = false;
};

struct PopupRequest {
  std::string target_url;
  std::string target_frame_name;  // empty when the engine cannot tell (window.open)
  bool user_gesture = false;
  std::string source_url;  // the opener's page
  // A frame showing one of the shell's own pages asked for it (its window.open, or a click on
  // its link just before); source_url is then that frame's address.
  bool shell_frame = false;
  // As NavigationInfo's: of the page asking, and of the windows related to it.
  bool foreign_frames = false;
  // The window asking was opened by a frame of another origin (NavigationInfo::foreign_window).
  bool foreign_window = false;
};

// The answer to a popup: where the new browser goes and which client hears its events; a null
// host cancels the popup.
struct PopupPlacement {
  ui::HostArea* host = nullptr;
  BrowserClient* client = nullptr;
};

enum class JsDialogType { kAlert = 0, kConfirm = 1, kPrompt = 2 };

struct JsDialogRequest {
  JsDialogType type = JsDialogType::kAlert;
  std::string origin_url;
  std::string message;
  std::string default_prompt_text;
};

// Answers a page's dialog once, from any thread; dropping it unanswered answers "cancel".
class JsDialogCallback {
 public:
  virtual ~JsDialogCallback() = default;
  virtual void Continue(bool ok, const std::string& user_input) = 0;
};

enum class JsDialogHandling {
  kSuppress,  // the page gets the default answer at once (alert returns, confirm is false)
  kHandled,   // the client answers through the callback later
  kDefault,   // the engine shows its own dialog
};

struct AuthRequest {
  std::string origin_url;
  bool is_proxy = false;
  std::string host;
  int port = 0;
  std::string realm;
  std::string scheme;
};

class AuthCallback {
 public:
  virtual ~AuthCallback() = default;
  virtual void Continue(const std::string& user, const std::string& password) = 0;
  virtual void Cancel() = 0;
};

struct DownloadItem {
  uint32_t id = 0;
  std::string url;
  std::string mime_type;
  std::string suggested_name;
  std::string full_path;  // the destination, once chosen
  int percent = -1;       // -1 while unknown
  uint64_t received_bytes = 0;
  bool in_progress = true;
  bool complete = false;
  bool failed = false;
};

class DownloadCallback {
 public:
  virtual ~DownloadCallback() = default;
  // Saves into path; with ask_user, a save dialog proposes it first.
  virtual void Continue(const std::string& path, bool ask_user) = 0;
  virtual void Cancel() = 0;
};

// Permission bits as the engine reports them to scripts.
inline constexpr uint32_t kPermissionAudioCapture = 0x1;
inline constexpr uint32_t kPermissionVideoCapture = 0x2;
inline constexpr uint32_t kPermissionGeolocation = 0x100;
inline constexpr uint32_t kPermissionNotifications = 0x200;
inline constexpr uint32_t kPermissionOther = 0x80000000;

struct PermissionRequest {
  std::string origin;
  uint32_t permissions = 0;
  bool is_media_access = false;
};

class PermissionCallback {
 public:
  virtual ~PermissionCallback() = default;
  // Grants the given bits (0 denies); dropping the callback unanswered denies.
  virtual void Continue(uint32_t granted) = 0;
};

enum class KeyEventKind { kRawKeyDown = 0, kKeyDown = 1, kKeyUp = 2, kChar = 3 };
inline constexpr uint32_t kModifierShift = 2;
inline constexpr uint32_t kModifierControl = 4;
inline constexpr uint32_t kModifierAlt = 8;

struct KeyEvent {
  KeyEventKind kind = KeyEventKind::kRawKeyDown;
  uint32_t modifiers = 0;
  int key_code = 0;  // Windows virtual-key numbering (F11 = 122, numeric-pad plus = 107, ...)
  bool focus_on_editable_field = false;
};

struct ContextMenuInfo {
  int x = 0, y = 0;
  std::string link_url;
};

// A message between the page and the shell: a name and a list of strings, integers and booleans.
using ProcessValue = std::variant<std::string, int32_t, bool>;
struct ProcessMessage {
  std::string name;
  std::vector<ProcessValue> arguments;
  // From the page: its request's own id; to the page: the id of the request answered (0: none).
  uint64_t request_id = 0;
  // From the page: the address of the frame that sent it, as the engine reports it (only the
  // shell's own pages reach the client).
  std::string frame_url = {};
  bool operator==(const ProcessMessage&) const = default;
};

struct LoadError {
  int code = 0;
  std::string text;
  std::string url;
};

enum class CloseAction { kClose, kDelay, kCancel };

// Commands the engine runs on its own (its shortcuts and the page's window.print()), numbered as
// the shell's command filter knows them. BrowserClient::OnBrowserCommand may stop each one.
inline constexpr int kCommandBack = 33000;
inline constexpr int kCommandForward = 33001;
inline constexpr int kCommandReload = 33002;
inline constexpr int kCommandReloadIgnoringCache = 33006;
inline constexpr int kCommandPrint = 35003;
inline constexpr int kCommandCut = 36000;
inline constexpr int kCommandCopy = 36001;
inline constexpr int kCommandPaste = 36003;
inline constexpr int kCommandFind = 37000;
inline constexpr int kCommandFindNext = 37001;
inline constexpr int kCommandFindPrevious = 37002;
inline constexpr int kCommandZoomIn = 38001;
inline constexpr int kCommandZoomReset = 38002;
inline constexpr int kCommandZoomOut = 38003;
inline constexpr int kCommandDevTools = 40004;

// What a drag entering a view carries. Operations use the shell's bits (copy, link, move).
inline constexpr uint32_t kDragOperationCopy = 1;
inline constexpr uint32_t kDragOperationLink = 2;
inline constexpr uint32_t kDragOperationMove = 16;
struct DragInfo {
  uint32_t operations = 0;
  bool is_file = false;
  bool is_link = false;
};

}  // namespace kestrune::engine
