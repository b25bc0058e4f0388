// One browser on WebKitGTK: a WebKitWebView in a host area, its signals turned into the
// BrowserClient's events, and the operations the windows call.
#include <cairo.h>
#include <gdk/gdkkeysyms.h>

#include <algorithm>
#include <utility>

#include "platform/engine/webkit_internal.h"
#include "platform/glib/glib_ptr.h"

namespace kestrune::engine {

namespace {

// Windows virtual-key numbers of the keys the shell's key filter looks at, and of the keys
// that are easy to map.
int VirtualKeyCode(guint keyval) {
  // Maps a GDK key value to a Windows virtual-key number, 0 for any key not listed. Lower- and
  // upper-case letters both map to the upper-case code: GDK_KEY_c gives 2 + 65 = 67, the same as
  // GDK_KEY_C.
  if (keyval >= GDK_KEY_a && keyval <= GDK_KEY_z) return static_cast<int>(keyval - GDK_KEY_a) + 65;
  if (keyval >= GDK_KEY_A && keyval <= GDK_KEY_Z) return static_cast<int>(keyval - GDK_KEY_A) + 65;
  // Digits of the main row map to 48 to 57, so GDK_KEY_7 gives 55.
  if (keyval >= GDK_KEY_0 && keyval <= GDK_KEY_9) return static_cast<int>(keyval - GDK_KEY_0) + 48;
  // F1 to F12 map to 112 to 123; F13 and higher fall through to the switch and get 0.
  if (keyval >= GDK_KEY_F1 && keyval <= GDK_KEY_F12) return static_cast<int>(keyval - GDK_KEY_F1) + 112;
  // Keypad digits with Num Lock on map to 96 to 105, apart from the main-row digits.
  if (keyval >= GDK_KEY_KP_0 && keyval <= GDK_KEY_KP_9) return static_cast<int>(keyval - GDK_KEY_KP_0) + 96;
  switch (keyval) {
    // Keypad 0 with Num Lock off arrives as KP_Insert and still gets 96, the code of keypad 0, not
    // 45, the code of the Insert key.
    case GDK_KEY_KP_Insert:
      return 96;
    case GDK_KEY_KP_Add:
      return 107;
    case GDK_KEY_KP_Subtract:
      return 109;
    case GDK_KEY_KP_Multiply:
      return 106;
    case GDK_KEY_KP_Divide:
      return 111;
    case GDK_KEY_Escape:
      return 27;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
      return 13;
    case GDK_KEY_BackSpace:
      return 8;
    case GDK_KEY_Tab:
      return 9;
    case GDK_KEY_space:
      return 32;
    case GDK_KEY_Delete:
      return 46;
    case GDK_KEY_Insert:
      return 45;
    case GDK_KEY_Left:
      return 37;
    case GDK_KEY_Up:
      return 38;
    case GDK_KEY_Right:
      return 39;
    case GDK_KEY_Down:
      return 40;
    case GDK_KEY_Home:
      return 36;
    case GDK_KEY_End:
      return 35;
    case GDK_KEY_Page_Up:
      return 33;
    case GDK_KEY_Page_Down:
      return 34;
    case GDK_KEY_Print:
      return 44;
    // Unlisted keys, such as punctuation and modifier keys, get 0, which the client has to treat
    // as "no code".
    default:
      return 0;
  }
}

// Only Shift, Control and Alt (GDK's MOD1) are passed on. Every other state bit, such as Super,
// Caps Lock or the mouse buttons, is dropped.
uint32_t Modifiers(guint state) {
  uint32_t flags = 0;
  if (state & GDK_SHIFT_MASK) flags |= kModifierShift;
  if (state & GDK_CONTROL_MASK) flags |= kModifierControl;
  if (state & GDK_MOD1_MASK) flags |= kModifierAlt;
  return flags;
}

// Turns WebKit's navigation type into the client's transition flags. Back and forward count as
// link navigations with the forward-back flag added. Any type not listed, such as "other", is
// reported as typed.
uint32_t Transition(WebKitNavigationType type) {
  switch (type) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED:
      return kTransitionLink;
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED:
      return kTransitionFormSubmit;
    case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD:
      return kTransitionLink | kTransitionForwardBackFlag;
    case WEBKIT_NAVIGATION_TYPE_RELOAD:
      return kTransitionReload;
    default:
      return kTransitionTyped;
  }
}

// Runs once on the main thread, or answers "no" when dropped unanswered. The object's reference
// is held by hand across the post rather than by an owner in the task: it is dropped inside the
// task on the main thread, never where a task dropped at shutdown is destroyed.
template <typename Object>
class MainThreadAnswer {
 public:
  // Takes its own reference to the object at once, so the object outlives the WebKit signal that
  // handed it over until the answer's task runs or Abandon gives it back.
  MainThreadAnswer(ui::Application& application, Object* object, void (*ref)(Object*), void (*unref)(Object*))
      : application_(application), object_(object), unref_(unref) {
    ref(object);
  }
  ~MainThreadAnswer() = default;
  // Runs answer on the main thread once; later calls are ignored.
  void Answer(std::function<void(Object*)> answer) {
    // The atomic exchange lets only the first of several Answer or Abandon calls through, even
    // when they come from different threads.
    if (answered_.exchange(true)) return;
    // The object and the unref function are copied into the task, so the task never reads this
    // object, which may already be destroyed when the task runs.
    Object* object = object_;
    auto unref = unref_;
    application_.Post([object, unref, answer = std::move(answer)] {
      // The answer runs before the reference is dropped, so the object is still alive while it is
      // answered.
      answer(object);
      unref(object);
    });
  }
  bool answered() const { return answered_.load(); }
  // Gives the object back unanswered: the engine answers it itself.
  void Abandon() {
    // Must run on the main thread, since it may drop the last reference right here instead of in a
    // posted task.
    application_.main_thread().Require();
    // Once answered, the posted task owns the reference and will drop it, so dropping it here too
    // would unbalance the count.
    if (answered_.exchange(true)) return;
    unref_(object_);
  }

 private:
  ui::Application& application_;
  Object* object_;
  void (*unref_)(Object*);
  std::atomic<bool> answered_{false};
};

void RefObject(GObject* object) { g_object_ref(object); }
void UnrefObject(GObject* object) { g_object_unref(object); }

class DialogAnswer final : public JsDialogCallback {
 public:
  // webkit_script_dialog_ref returns the dialog, so a capture-less lambda wraps it to fit the
  // void(Object*) signature that MainThreadAnswer expects.
  DialogAnswer(ui::Application& application, WebKitScriptDialog* dialog)
      : answer_(
            application, dialog, [](WebKitScriptDialog* d) { webkit_script_dialog_ref(d); },
            &webkit_script_dialog_unref) {}
  // A dialog callback dropped without an answer closes the dialog as cancelled. If an answer was
  // already given or the dialog was abandoned, this call is ignored.
  ~DialogAnswer() override { Continue(false, ""); }
  // The dialog is left to the engine: dropping this answer no longer touches it.
  void Abandon() { answer_.Abandon(); }
  // ok and user_input are copied into the task because the caller's values may be gone by the time
  // the task runs.
  void Continue(bool ok, const std::string& user_input) override {
    answer_.Answer([ok, user_input](WebKitScriptDialog* dialog) {
      switch (webkit_script_dialog_get_dialog_type(dialog)) {
        case WEBKIT_SCRIPT_DIALOG_CONFIRM:
        // The engine's own before-unload dialogs never reach here (ScriptDialog returns FALSE for
        // them); the case only keeps the switch complete.
        case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
          webkit_script_dialog_confirm_set_confirmed(dialog, ok);
          break;
        case WEBKIT_SCRIPT_DIALOG_PROMPT:
          // A prompt answered with "no" keeps its text untouched. Closing the dialog without text
          // then makes the prompt return null to the page.
          if (ok) webkit_script_dialog_prompt_set_text(dialog, user_input.c_str());
          break;
        default:
          // Alerts need nothing but closing.
          break;
      }
      // Closing is always last, after the confirm flag or prompt text is set, since the page reads
      // them when the dialog closes.
      webkit_script_dialog_close(dialog);
    });
  }

 private:
  MainThreadAnswer<WebKitScriptDialog> answer_;
};

class AuthAnswer final : public AuthCallback {
 public:
  AuthAnswer(ui::Application& application, WebKitAuthenticationRequest* request)
      : answer_(application, G_OBJECT(request), &RefObject, &UnrefObject) {}
  // An authentication callback dropped unanswered cancels the request, so the page's load does not
  // wait for ever.
  ~AuthAnswer() override { Cancel(); }
  void Continue(const std::string& user, const std::string& password) override {
    answer_.Answer([user, password](GObject* object) {
      // The credential lasts for the session only; it is never stored.
      g_autoptr(WebKitCredential) credential =
          webkit_credential_new(user.c_str(), password.c_str(), WEBKIT_CREDENTIAL_PERSISTENCE_FOR_SESSION);
      webkit_authentication_request_authenticate(WEBKIT_AUTHENTICATION_REQUEST(object), credential);
    });
  }
  void Cancel() override {
    answer_.Answer(
        [](GObject* object) { webkit_authentication_request_cancel(WEBKIT_AUTHENTICATION_REQUEST(object)); });
  }

 private:
  MainThreadAnswer<GObject> answer_;
};

class PermissionAnswer final : public PermissionCallback {
 public:
  PermissionAnswer(ui::Application& application, WebKitPermissionRequest* request, uint32_t asked)
      : answer_(application, G_OBJECT(request), &RefObject, &UnrefObject), asked_(asked) {}
  // A permission callback dropped unanswered denies the request.
  ~PermissionAnswer() override { Continue(0); }
  void Continue(uint32_t granted) override {
    // Allowed only when every asked bit is granted. With audio and video asked and only audio
    // granted, (granted & asked) is audio, which differs from asked, so the whole request is
    // denied. A request that asks for nothing (asked 0) is always denied.
    bool allow = asked_ != 0 && (granted & asked_) == asked_;
    answer_.Answer([allow](GObject* object) {
      if (allow) {
        webkit_permission_request_allow(WEBKIT_PERMISSION_REQUEST(object));
      } else {
        webkit_permission_request_deny(WEBKIT_PERMISSION_REQUEST(object));
      }
    });
  }

 private:
  MainThreadAnswer<GObject> answer_;
  uint32_t asked_;
};

class DownloadAnswer final : public DownloadCallback {
 public:
  DownloadAnswer(ui::Application& application, WebKitDownload* download)
      : answer_(application, G_OBJECT(download), &RefObject, &UnrefObject) {}
  // A download callback dropped unanswered cancels the download.
  ~DownloadAnswer() override { Cancel(); }
  void Continue(const std::string& path, bool ask_user) override {
    answer_.Answer([path, ask_user](GObject* object) {
      auto* download = WEBKIT_DOWNLOAD(object);
      std::string target = path;
      // The save dialog runs modally inside the posted task, which is on the main thread, and
      // blocks that task until the user answers.
      if (ask_user) {
        GtkWidget* chooser = gtk_file_chooser_dialog_new("Save", nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                                         GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
        gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
        // The dialog opens at the given path with its file name filled in; path is only the
        // suggestion here.
        gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), path.c_str());
        g_autofree gchar* name = g_path_get_basename(path.c_str());
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), name);
        // From here the caller's path no longer counts: only a file accepted in the dialog becomes
        // the destination, and cancelling leaves target empty.
        target.clear();
        if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
          g_autofree gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
          if (chosen) target = chosen;
        }
        gtk_widget_destroy(chooser);
      }
      // An empty target, whether from the caller or from a cancelled dialog, cancels the download
      // rather than leaving it waiting.
      if (target.empty()) {
        webkit_download_cancel(download);
        return;
      }
      g_autofree gchar* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
      if (!uri) {
        // Not an absolute path: without a destination the download would wait for ever.
        g_debug("download cancelled: no file URI for %s", target.c_str());
        webkit_download_cancel(download);
        return;
      }
      // The path was chosen by the caller or confirmed in the dialog: an existing file there
      // is replaced (WebKit would otherwise fail the download).
      webkit_download_set_allow_overwrite(download, TRUE);
      webkit_download_set_destination(download, uri);
    });
  }
  void Cancel() override {
    answer_.Answer([](GObject* object) { webkit_download_cancel(WEBKIT_DOWNLOAD(object)); });
  }

 private:
  MainThreadAnswer<GObject> answer_;
};

}  // namespace

// The view's signal handlers; each forwards to the browser's client.
struct BrowserSignals {
  // For a new-window action, this only records which window name the page asked for under the
  // target address and lets WebKit go on. The create signal that follows picks the name up again
  // with TakePopupName.
  static gboolean DecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer data) {
    auto* self = static_cast<WebKitBrowser*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* frame = webkit_navigation_action_get_frame_name(action);
      self->NotePopupName(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)), frame ? frame : "");
      return FALSE;
    }
    // Response decisions and every other type are left to WebKit unchanged.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    NavigationInfo info;
    info.url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const char* frame = webkit_navigation_action_get_frame_name(action);
    info.frame_name = frame ? frame : "";
    info.transition = Transition(webkit_navigation_action_get_navigation_type(action));
    info.user_gesture = webkit_navigation_action_is_user_gesture(action);
    info.is_redirect = webkit_navigation_action_is_redirect(action);
    // Adds what the browser knows about the frame that started the navigation, before the client
    // decides.
    self->FillNavigationSource(info);
    // A client that returns true cancels the navigation; returning TRUE tells WebKit the decision
    // has been made.
    if (self->client_.OnBeforeBrowse(*self, info)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  // Connected only to popups made in Create, so data is the popup's own browser.
  static void ReadyToShow(WebKitWebView* view, gpointer data) {
    auto* popup = static_cast<WebKitBrowser*>(data);
    GdkRectangle geometry{0, 0, 0, 0};
    webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(view), &geometry);
    PopupFeatures& features = popup->features_;
    features.is_popup = true;
    features.x = geometry.x;
    features.y = geometry.y;
    features.width = geometry.width;
    features.height = geometry.height;
    // A coordinate of 0 counts as not given, so a window asked to open at x = 0 is placed as if x
    // had not been named.
    features.x_set = geometry.x != 0;
    features.y_set = geometry.y != 0;
    features.width_set = geometry.width > 0;
    features.height_set = geometry.height > 0;
    // The popup's features are filled in before the client learns of the new browser, so
    // OnAfterCreated can read them.
    popup->client_.OnAfterCreated(*popup);
  }

  static GtkWidget* Create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<WebKitBrowser*>(data);
    PopupRequest request;
    request.target_url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // The name recorded in DecidePolicy is taken out under the same address. When none was
    // recorded for it, the name comes from the action itself.
    request.target_frame_name = self->TakePopupName(request.target_url);
    request.user_gesture = webkit_navigation_action_is_user_gesture(action);
    if (request.target_frame_name.empty()) request.target_frame_name = PopupFrameName(action);
    request.source_url = self->Url();
    // Tells whether this open came from a frame of the shell's own pages, matched by target
    // address.
    request.shell_frame = self->TakeShellFrameClick(request.target_url);
    request.foreign_frames = self->engine_.GroupShowsOtherOrigin(self->group_);
    request.foreign_window = self->foreign_window_;
    // A frame of the publication's tells the shell of each window it opens; any other window
    // this page opens was opened by a frame of another origin (WebKit does not say which frame
    // asked), or by a page of another origin.
    const bool foreign_window = self->foreign_window_ || (self->ShowsOtherOrigin() && !request.shell_frame);
    PopupPlacement placement = self->client_.OnBeforePopup(*self, request);
    // A placement without a host area refuses the window; returning null tells WebKit to create
    // none.
    if (!placement.host) return nullptr;
    WebKitBrowser* popup =
        self->engine_.CreatePopup(*self, *placement.host, placement.client ? *placement.client : self->client_);
    if (!popup) return nullptr;
    popup->popup_ = true;
    popup->opener_url_ = request.source_url;
    // Set before the popup's view is returned, so the mark is already in place when its first page
    // loads.
    popup->foreign_window_ = foreign_window;
    if (foreign_window)
      g_debug("A window opened by another origin: its shell links and window names are refused (%s)",
              request.target_url.c_str());
    // ReadyToShow runs later, once WebKit has set the window's properties, such as its geometry.
    g_signal_connect(popup->view_.get(), "ready-to-show", G_CALLBACK(&BrowserSignals::ReadyToShow), popup);
    // The popup's view is created by the engine as related to this one, which is what WebKit
    // requires of a view returned from create.
    return GTK_WIDGET(popup->view_.get());
  }

  static void LoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<WebKitBrowser*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
      // The flag is cleared at each start, so a failure of an earlier load does not hide the end
      // of this one.
      self->load_failed_ = false;
      self->client_.OnLoadStart(*self, true, kTransitionLink);
    } else if (event == WEBKIT_LOAD_COMMITTED) {
      // At commit the new document replaces the old, so frames remembered from the old document
      // are dropped.
      self->ForgetFrames();
    } else if (event == WEBKIT_LOAD_FINISHED && !self->load_failed_) {
      // Status 0 when there is no main resource or no response, as for some local or failed
      // documents.
      int status = 0;
      if (WebKitWebResource* resource = webkit_web_view_get_main_resource(view)) {
        if (WebKitURIResponse* response = webkit_web_resource_get_response(resource)) {
          status = static_cast<int>(webkit_uri_response_get_status_code(response));
        }
      }
      const char* uri = webkit_web_view_get_uri(view);
      self->client_.OnLoadEnd(*self, true, status, uri ? uri : "");
    }
  }

  static gboolean LoadFailed(WebKitWebView*, WebKitLoadEvent, const gchar* uri, GError* error, gpointer data) {
    auto* self = static_cast<WebKitBrowser*>(data);
    // Set first, so the finished event that follows is not reported as a load end.
    self->load_failed_ = true;
    self->client_.OnLoadError(*self, true,
                              LoadError{error ? error->code : 0, error ? error->message : "", uri ? uri : ""});
    // FALSE lets WebKit's own handling of the failure go on.
    return FALSE;
  }

  static gboolean TlsError(WebKitWebView*, const gchar* uri, GTlsCertificate*, GTlsCertificateFlags errors,
                           gpointer data) {
    auto* self = static_cast<WebKitBrowser*>(data);
    // The TLS flags are passed as their number only; the certificate itself is not passed on.
    self->client_.OnCertificateError(*self, uri ? uri : "", "certificate error " + std::to_string(errors));
    return FALSE;  // the load fails
  }

  static void TitleChanged(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<WebKitBrowser*>(data);
    self->client_.OnTitleChange(*self, self->Title());
  }
  static void UriChanged(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<WebKitBrowser*>(data);
    self->client_.OnAddressChange(*self, self->Url());
  }
  static void MouseTarget(WebKitWebView*, WebKitHitTestResult* hit, guint, gpointer data) {
    auto* self = static_cast<WebKitBrowser*>(data);
    // Only links give a status text. Moving off a link sends an empty text, which clears the
    // status.
    const char* link = webkit_hit_test_result_context_is_link(hit) ? webkit_hit_test_result_get_link_uri(hit) : nullptr;
    self->client_.OnStatusMessage(*self, link ? link : "");
  }
  static gboolean EnterFullscreen(WebKitWebView*, gpointer data) {
    auto* self = static_cast<WebKitBrowser*>(data);
    self->client_.OnFullscreenModeChange(*self, true);
    // Returning TRUE keeps WebKit from making the window fullscreen itself.
    return TRUE;  // the window arranges itself
  }
  static gboolean LeaveFullscreen(WebKitWebView*, gpointer data) {
    auto* self = static_cast<WebKitBrowser*>(data);
    self->client_.OnFullscreenModeChange(*self, false);
    return TRUE;
  }
  // Handles both key presses and releases. The client's key filter sees each event first and can
  // consume it; the browser's own shortcuts are tried only for presses that the filter let
  // through.
  static gboolean Key(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* self = static_cast<WebKitBrowser*>(data);
    KeyEvent key;
    // Presses are reported as raw key-downs; no separate character event is sent.
    key.kind = event->type == GDK_KEY_RELEASE ? KeyEventKind::kKeyUp : KeyEventKind::kRawKeyDown;
    key.modifiers = Modifiers(event->state);
    key.key_code = VirtualKeyCode(event->keyval);
    key.focus_on_editable_field = self->FocusInEditableField();
    // TRUE stops the event here, so the page never sees it.
    if (self->client_.OnPreKeyEvent(*self, key)) return TRUE;
    return event->type == GDK_KEY_PRESS && self->RunShortcut(event->keyval, event->state);
  }
  static gboolean ContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent* event, WebKitHitTestResult* hit,
                              gpointer data) {
    auto* self = static_cast<WebKitBrowser*>(data);
    ContextMenuInfo info;
    gdouble x = 0, y = 0;
    // A menu opened from the keyboard may come without an event; its position is then 0, 0.
    if (event) gdk_event_get_coords(event, &x, &y);
    info.x = static_cast<int>(x);
    info.y = static_cast<int>(y);
    if (hit && webkit_hit_test_result_context_is_link(hit)) info.link_url = webkit_hit_test_result_get_link_uri(hit);
    // TRUE from the client suppresses WebKit's menu; FALSE shows it.
    return self->client_.OnBeforeContextMenu(*self, info);
  }
  static gboolean ScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto* self = static_cast<WebKitBrowser*>(data);
    JsDialogRequest request;
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
      case WEBKIT_SCRIPT_DIALOG_ALERT:
        request.type = JsDialogType::kAlert;
        break;
      case WEBKIT_SCRIPT_DIALOG_CONFIRM:
        request.type = JsDialogType::kConfirm;
        break;
      case WEBKIT_SCRIPT_DIALOG_PROMPT:
        request.type = JsDialogType::kPrompt;
        request.default_prompt_text = webkit_script_dialog_prompt_get_default_text(dialog);
        break;
      default:
        // Returning FALSE before a callback is made leaves the dialog wholly to WebKit.
        return FALSE;  // before-unload: the engine's own dialog
    }
    request.message = webkit_script_dialog_get_message(dialog);
    request.origin_url = self->Url();
    // Held shared so the client may keep it and answer later. If the client keeps no copy, the
    // callback's destructor answers with "no" when this function returns.
    auto callback = std::make_shared<DialogAnswer>(self->engine_.ui(), dialog);
    switch (self->client_.OnJsDialog(*self, request, callback)) {
      case JsDialogHandling::kDefault:
        // The engine's own dialog answers; a dropped callback would close it with "no".
        callback->Abandon();
        return FALSE;
      case JsDialogHandling::kSuppress:
        callback->Abandon();
        // A suppressed confirm answers false; alerts and prompts are answered by returning TRUE
        // alone.
        if (request.type == JsDialogType::kConfirm) webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
        return TRUE;
      case JsDialogHandling::kHandled:
        // The client holds the callback and answers through it, possibly later; TRUE keeps
        // WebKit's dialog from showing meanwhile.
        return TRUE;
    }
    return FALSE;
  }
  static gboolean Authenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer data) {
    auto* self = static_cast<WebKitBrowser*>(data);
    // Proxy challenges the engine can answer itself never reach the client.
    if (self->engine_.AnswerProxyChallenge(request)) return TRUE;
    AuthRequest info;
    info.is_proxy = webkit_authentication_request_is_for_proxy(request);
    const char* host = webkit_authentication_request_get_host(request);
    info.host = host ? host : "";
    // The port is passed as WebKit reports it.
    info.port = static_cast<int>(webkit_authentication_request_get_port(request));
    const char* realm = webkit_authentication_request_get_realm(request);
    info.realm = realm ? realm : "";
    info.origin_url = self->Url();
    auto callback = std::make_shared<AuthAnswer>(self->engine_.ui(), request);
    // A client that declines cancels the request at once. TRUE is returned either way, since the
    // request is always answered through the callback.
    if (!self->client_.OnAuthCredentials(*self, info, callback)) callback->Cancel();
    return TRUE;
  }
  static gboolean Permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
    auto* self = static_cast<WebKitBrowser*>(data);
    PermissionRequest info;
    info.origin = self->Url();
    // A media request for neither audio nor video, such as a screen capture, is reported as
    // "other".
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
      auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
      info.is_media_access = true;
      if (webkit_user_media_permission_is_for_audio_device(media)) info.permissions |= kPermissionAudioCapture;
      if (webkit_user_media_permission_is_for_video_device(media)) info.permissions |= kPermissionVideoCapture;
      if (info.permissions == 0) info.permissions = kPermissionOther;
    } else if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) {
      info.permissions = kPermissionGeolocation;
    } else if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
      info.permissions = kPermissionNotifications;
    } else {
      info.permissions = kPermissionOther;
    }
    // The asked bits go to the callback too, so Continue can check the grant against exactly what
    // was asked.
    auto callback = std::make_shared<PermissionAnswer>(self->engine_.ui(), request, info.permissions);
    // A client that declines denies at once; otherwise the request waits for the callback.
    if (!self->client_.OnPermissionRequest(*self, info, callback)) callback->Continue(0);
    return TRUE;
  }
  static gboolean UserMessage(WebKitWebView*, WebKitUserMessage* user_message, gpointer data) {
    // Every user message from the page's web process goes to ReceivePageMessage, whose result
    // tells WebKit whether it was handled.
    return ReceivePageMessage(*static_cast<WebKitBrowser*>(data), user_message);
  }
  // The close signal goes through the same sequence as a forced close.
  static void CloseSignal(WebKitWebView*, gpointer data) { static_cast<WebKitBrowser*>(data)->RunCloseSequence(); }
};

WebKitBrowser::WebKitBrowser(WebKitEngine& engine, int id, GtkWidget* container, BrowserClient& client,
                             WebKitWebView* related, BrowserSettings settings)
    : engine_(engine), id_(id), client_(client), settings_(std::move(settings)), group_(id) {
  // The view's settings come from the engine's settings combined with this browser's own.
  g_autoptr(WebKitSettings) web_settings = NewViewSettings(engine.Settings(), settings_);
  // A content manager of its own: its script messages tell which view sent them.
  g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
  // The new view's reference is floating until it is sunk here: the browser owns it, the
  // container only adds its own.
  if (related) {
    // A related view shares the related one's web process and, with it, its web context, so no
    // context is named here.
    view_ = platform::GObjectPtr<WebKitWebView>::RefSink(
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings", web_settings,
                                     "website-policies", engine.policies(), "user-content-manager", content, nullptr)));
  } else {
    // A first view is placed in the engine's web context.
    view_ = platform::GObjectPtr<WebKitWebView>::RefSink(
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", engine.context(), "settings", web_settings,
                                     "website-policies", engine.policies(), "user-content-manager", content, nullptr)));
  }
  webkit_web_view_set_is_muted(view_.get(), engine.Settings().mute_audio);
  ApplyViewBackground(view_.get(), settings_);
  // Signals are connected before the view is packed and shown, so no early event is missed.
  Connect();
  // Packing makes the container take its own reference; the browser's reference from RefSink
  // stays.
  gtk_box_pack_start(GTK_BOX(container), GTK_WIDGET(view_.get()), TRUE, TRUE, 0);
  gtk_widget_show(GTK_WIDGET(view_.get()));
}

WebKitBrowser::~WebKitBrowser() {
  // Every handler that carries this browser as its data is removed, so no signal reaches the
  // browser once it is destroyed.
  g_signal_handlers_disconnect_by_data(view_.get(), this);
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_.get()), this);
  // Only a browser that has a developer-tools container connected handlers to the inspector.
  if (devtools_container_) g_signal_handlers_disconnect_by_data(webkit_web_view_get_inspector(view_.get()), this);
  // Taken out first: a cancel that reaches ForgetDownload finds nothing left to drop.
  std::vector<platform::GObjectPtr<WebKitDownload>> downloads = std::move(downloads_);
  // The moved-from vector is cleared explicitly, since a moved-from vector is only valid, not
  // empty.
  downloads_.clear();
  for (auto& download : downloads) {
    // The watch's handlers are taken off before the cancel, so failed and finished do not reach a
    // browser that is being destroyed.
    g_signal_handlers_disconnect_by_data(download.get(), g_object_get_data(G_OBJECT(download.get()), "kestrune-watch"));
    webkit_download_cancel(download.get());
    download.reset();
  }
}

// Drops the browser's reference to a download it holds and stops its watch; a download it does not
// hold is left alone.
void WebKitBrowser::ForgetDownload(WebKitDownload* download) {
  const auto found = std::find_if(downloads_.begin(), downloads_.end(),
                                  [download](const auto& held) { return held.get() == download; });
  if (found == downloads_.end()) return;
  // Disconnects the handlers connected with the watch as data; the watch itself is freed with the
  // download's object data.
  g_signal_handlers_disconnect_by_data(download, g_object_get_data(G_OBJECT(download), "kestrune-watch"));
  // The last reference may go here: nothing touches the download after it.
  downloads_.erase(found);
}

void WebKitBrowser::Connect() {
  // Each handler gets this browser as data, which is what the destructor's disconnect relies on.
  g_signal_connect(view_.get(), "decide-policy", G_CALLBACK(&BrowserSignals::DecidePolicy), this);
  g_signal_connect(view_.get(), "create", G_CALLBACK(&BrowserSignals::Create), this);
  g_signal_connect(view_.get(), "load-changed", G_CALLBACK(&BrowserSignals::LoadChanged), this);
  g_signal_connect(view_.get(), "load-failed", G_CALLBACK(&BrowserSignals::LoadFailed), this);
  g_signal_connect(view_.get(), "load-failed-with-tls-errors", G_CALLBACK(&BrowserSignals::TlsError), this);
  g_signal_connect(view_.get(), "notify::title", G_CALLBACK(&BrowserSignals::TitleChanged), this);
  g_signal_connect(view_.get(), "notify::uri", G_CALLBACK(&BrowserSignals::UriChanged), this);
  g_signal_connect(view_.get(), "mouse-target-changed", G_CALLBACK(&BrowserSignals::MouseTarget), this);
  g_signal_connect(view_.get(), "enter-fullscreen", G_CALLBACK(&BrowserSignals::EnterFullscreen), this);
  g_signal_connect(view_.get(), "leave-fullscreen", G_CALLBACK(&BrowserSignals::LeaveFullscreen), this);
  g_signal_connect(view_.get(), "key-press-event", G_CALLBACK(&BrowserSignals::Key), this);
  g_signal_connect(view_.get(), "key-release-event", G_CALLBACK(&BrowserSignals::Key), this);
  g_signal_connect(view_.get(), "context-menu", G_CALLBACK(&BrowserSignals::ContextMenu), this);
  g_signal_connect(view_.get(), "script-dialog", G_CALLBACK(&BrowserSignals::ScriptDialog), this);
  g_signal_connect(view_.get(), "authenticate", G_CALLBACK(&BrowserSignals::Authenticate), this);
  g_signal_connect(view_.get(), "permission-request", G_CALLBACK(&BrowserSignals::Permission), this);
  g_signal_connect(view_.get(), "user-message-received", G_CALLBACK(&BrowserSignals::UserMessage), this);
  g_signal_connect(view_.get(), "close", G_CALLBACK(&BrowserSignals::CloseSignal), this);
  // GTK's destroy of the widget starts the browser's own teardown in OnDestroy.
  g_signal_connect(view_.get(), "destroy", G_CALLBACK(&WebKitBrowser::OnDestroy), this);
  // Keyboard commands are connected in ConnectCommands.
  ConnectCommands();
}

void WebKitBrowser::OnDestroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<WebKitBrowser*>(data);
  // GTK may emit destroy more than once; the flag makes OnBeforeClose run once.
  if (!self->alive_) return;
  self->alive_ = false;
  self->client_.OnBeforeClose(*self);
  // Freed from the loop, never inside GTK's destruction of its widget.
  int id = self->id_;
  // The engine drops the browser in a later turn of the loop, and only if the engine still exists
  // then.
  self->engine_.PostIfAlive([id](WebKitEngine& engine) { engine.Forget(id); });
}

void WebKitBrowser::RunCloseSequence() {
  // A browser already destroyed ignores further close requests.
  if (!alive_) return;
  switch (client_.OnClose(*this)) {
    case CloseAction::kClose:
      gtk_widget_destroy(GTK_WIDGET(view_.get()));
      break;
    // A delayed close does nothing here: the view goes when its host area is destroyed.
    case CloseAction::kDelay:   // goes when its host area is freed
    case CloseAction::kCancel:  // stays
      break;
  }
}

void WebKitBrowser::Close(bool force) {
  if (!alive_) return;
  if (force) {
    // A forced close skips the page's unload handlers and asks the client at once.
    RunCloseSequence();
  } else {
    // WebKit may refuse the close if an unload handler asks the user, and then no close signal
    // follows.
    webkit_web_view_try_close(view_.get());  // unload handlers first, then the close signal
  }
}

void WebKitBrowser::LoadUrl(const std::string& url) {
  // Raised before the load starts, so it is already set when the first signals of this load
  // arrive.
  shell_load_pending_ = true;
  webkit_web_view_load_uri(view_.get(), url.c_str());
}
std::string WebKitBrowser::Url() const {
  const char* uri = webkit_web_view_get_uri(view_.get());
  // A view with no document yet gives an empty address.
  return uri ? uri : "";
}
std::string WebKitBrowser::Title() const {
  const char* title = webkit_web_view_get_title(view_.get());
  return title ? title : "";
}
bool WebKitBrowser::IsLoading() const { return webkit_web_view_is_loading(view_.get()); }
bool WebKitBrowser::CanGoBack() const { return webkit_web_view_can_go_back(view_.get()); }
bool WebKitBrowser::CanGoForward() const { return webkit_web_view_can_go_forward(view_.get()); }
void WebKitBrowser::GoBack() { webkit_web_view_go_back(view_.get()); }
void WebKitBrowser::GoForward() { webkit_web_view_go_forward(view_.get()); }
void WebKitBrowser::Reload() { webkit_web_view_reload(view_.get()); }
void WebKitBrowser::StopLoad() { webkit_web_view_stop_loading(view_.get()); }
void WebKitBrowser::ApplySettings(const BrowserSettings& settings) {
  settings_ = settings;
  g_autoptr(WebKitSettings) web_settings = NewViewSettings(engine_.Settings(), settings_);
  // The view gets a fresh settings object built from the engine's and the new browser settings.
  webkit_web_view_set_settings(view_.get(), web_settings);
  ApplyViewBackground(view_.get(), settings_);
}

void WebKitBrowser::SetZoomLevel(double level) { webkit_web_view_set_zoom_level(view_.get(), level); }
double WebKitBrowser::ZoomLevel() const { return webkit_web_view_get_zoom_level(view_.get()); }

void WebKitBrowser::Find(const std::string& text, const FindOptions& options) {
  WebKitFindController* finder = webkit_web_view_get_find_controller(view_.get());
  // A "find next" with the same text steps through the current matches. Different text, or a first
  // search, starts a new search.
  if (options.find_next && text == last_find_) {
    if (options.forward) {
      webkit_find_controller_search_next(finder);
    } else {
      webkit_find_controller_search_previous(finder);
    }
    return;
  }
  // Every new search wraps around the document's end.
  guint32 flags = WEBKIT_FIND_OPTIONS_WRAP_AROUND;
  if (!options.match_case) flags |= WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE;
  if (!options.forward) flags |= WEBKIT_FIND_OPTIONS_BACKWARDS;
  last_find_ = text;
  // G_MAXUINT lets the controller count every match.
  webkit_find_controller_search(finder, text.c_str(), flags, G_MAXUINT);
}

void WebKitBrowser::StopFinding(bool clear_selection) {
  webkit_find_controller_search_finish(webkit_web_view_get_find_controller(view_.get()));
  // Cleared so the next Find starts a fresh search even with the same text.
  last_find_.clear();
  // The selection is cleared by a script in the page; "about:blank" is only the script's reported
  // address.
  if (clear_selection) ExecuteJavaScript("window.getSelection().removeAllRanges();", "about:blank", 0);
}

void WebKitBrowser::Copy() { webkit_web_view_execute_editing_command(view_.get(), WEBKIT_EDITING_COMMAND_COPY); }
void WebKitBrowser::Cut() { webkit_web_view_execute_editing_command(view_.get(), WEBKIT_EDITING_COMMAND_CUT); }
void WebKitBrowser::Paste() { webkit_web_view_execute_editing_command(view_.get(), WEBKIT_EDITING_COMMAND_PASTE); }
void WebKitBrowser::SelectAll() {
  webkit_web_view_execute_editing_command(view_.get(), WEBKIT_EDITING_COMMAND_SELECT_ALL);
}

void WebKitBrowser::Print() {
  g_autoptr(WebKitPrintOperation) operation = webkit_print_operation_new(view_.get());
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view_.get()));
  // The dialog is made modal for the view's window when the view sits in one; otherwise it has no
  // parent.
  webkit_print_operation_run_dialog(operation, GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr);
}

void WebKitBrowser::PrintWithoutDialog(int copies) {
  g_autoptr(WebKitPrintOperation) operation = webkit_print_operation_new(view_.get());
  // Settings without a printer name: the operation sends the job to the default printer.
  g_autoptr(GtkPrintSettings) settings = gtk_print_settings_new();
  gtk_print_settings_set_n_copies(settings, copies);
  webkit_print_operation_set_print_settings(operation, settings);
  webkit_print_operation_print(operation);
}

// Prints the view to a PDF file at path and calls done with the result on completion. With header
// and footer asked for, the engine prints to the stamp's output first, and the stamp finishes the
// file at path.
void WebKitBrowser::PrintToPdf(const std::string& path, const PdfSettings& settings,
                               std::function<void(bool ok)> done) {
  // The job holds the operation until "finished", which frees the job.
  struct Job {
    platform::GObjectPtr<WebKitPrintOperation> operation;
    std::function<void(bool)> done;
    std::unique_ptr<StampedPdfExport> stamp;  // with header and footer
    bool failed = false;
    // The printed view while it lives (a GObject weak pointer), for the stamp's title.
    WebKitWebView* view = nullptr;
    Job() = default;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    ~Job() {
      // The weak pointer is removed only if the view still lives; once the view is gone GObject
      // has set view to null.
      if (view) g_object_remove_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&view));
    }
  };
  // The operation's reference is later moved into the job, so the operation lives until the job is
  // freed in "finished".
  platform::GObjectPtr<WebKitPrintOperation> operation(webkit_print_operation_new(view_.get()));
  g_autoptr(GtkPrintSettings) print_settings = gtk_print_settings_new();
  GtkPageOrientation orientation = settings.landscape ? GTK_PAGE_ORIENTATION_LANDSCAPE : GTK_PAGE_ORIENTATION_PORTRAIT;
  gtk_print_settings_set_orientation(print_settings, orientation);
  g_autoptr(GtkPageSetup) page_setup = gtk_page_setup_new();
  gtk_page_setup_set_orientation(page_setup, orientation);
  std::unique_ptr<StampedPdfExport> stamp;
  if (settings.header_footer) {
    try {
      // May throw, for example when the stamped export cannot be prepared. The page setup's
      // margins are widened here, before they are set on the operation.
      stamp = StartStampedExport(path, settings, page_setup);
    } catch (const std::exception& error) {
      g_debug("PDF export to %s refused: %s", path.c_str(), error.what());
      // A refusal is reported from the loop, as success is, so done never runs inside PrintToPdf
      // itself.
      engine_.ui().Post([done = std::move(done)] {
        if (done) done(false);
      });
      return;
    }
  }
  const std::string& output = stamp ? stamp->engine_output() : path;
  // GTK's file printer, with the PDF format and an output address, writes the file instead of
  // printing.
  gtk_print_settings_set_printer(print_settings, "Print to File");
  gtk_print_settings_set(print_settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  // A path that has no file address gets an empty output address.
  g_autofree gchar* uri = g_filename_to_uri(output.c_str(), nullptr, nullptr);
  gtk_print_settings_set(print_settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri ? uri : "");
  // Both take references of their own.
  webkit_print_operation_set_print_settings(operation.get(), print_settings);
  webkit_print_operation_set_page_setup(operation.get(), page_setup);
  WebKitPrintOperation* running = operation.get();
  // The job is released to the two signal handlers: "failed" only marks it and "finished" frees
  // it.
  auto owned = std::make_unique<Job>();
  owned->operation = std::move(operation);
  owned->done = std::move(done);
  if (stamp) {
    // Only a stamped export needs the view later, for the page title; the weak pointer nulls it if
    // the view is destroyed first.
    owned->view = view_.get();
    g_object_add_weak_pointer(G_OBJECT(owned->view), reinterpret_cast<gpointer*>(&owned->view));
  }
  owned->stamp = std::move(stamp);
  Job* job = owned.release();
  g_signal_connect(running, "failed", G_CALLBACK(+[](WebKitPrintOperation*, GError* error, gpointer data) {
                     // Failure is only marked here; "finished" follows and reports it.
                     static_cast<Job*>(data)->failed = true;
                     g_debug("PDF export failed: %s", error ? error->message : "");
                   }),
                   job);
  g_signal_connect(running, "finished", G_CALLBACK(+[](WebKitPrintOperation*, gpointer data) {
                     std::unique_ptr<Job> job(static_cast<Job*>(data));
                     // The page's title and address are read at the end, so the stamp gets the
                     // page as it was printed, not as it was when the export started.
                     bool ok = !job->failed;
                     if (ok && job->stamp) {
                       if (job->view) {
                         const char* title = webkit_web_view_get_title(job->view);
                         const char* url = webkit_web_view_get_uri(job->view);
                         job->stamp->SetPage(title ? title : "", url ? url : "");
                       }
                       // An export printed without error can still fail while the stamp finishes
                       // it.
                       ok = job->stamp->Finish();
                     }
                     // The stamp is destroyed before done runs, so the caller never sees it still
                     // open.
                     job->stamp.reset();
                     if (job->done) job->done(ok);
                   }),
                   job);
  webkit_print_operation_print(running);
}

// Prepares the header and footer stamp and widens the page's margins to make room for them.
std::unique_ptr<StampedPdfExport> WebKitBrowser::StartStampedExport(const std::string& path,
                                                                    const PdfSettings& settings,
                                                                    GtkPageSetup* page_setup) const {
  // The lines go into the margins above and below the content: at least a band of their own.
  const double band = std::max({gtk_page_setup_get_top_margin(page_setup, GTK_UNIT_POINTS),
                                gtk_page_setup_get_bottom_margin(page_setup, GTK_UNIT_POINTS), kPageMarkBand});
  gtk_page_setup_set_top_margin(page_setup, band, GTK_UNIT_POINTS);
  gtk_page_setup_set_bottom_margin(page_setup, band, GTK_UNIT_POINTS);
  PdfStampRequest request;
  request.header_template = settings.header_template;
  request.footer_template = settings.footer_template;
  request.title = Title();
  request.url = Url();
  g_autoptr(GDateTime) now = g_date_time_new_now_local();
  // "%x" gives the date in the locale's own form.
  g_autofree gchar* date = g_date_time_format(now, "%x");
  request.date = date ? date : "";
  request.band = band;
  // The stamp's lines start at the left margin, level with the content.
  request.inset = gtk_page_setup_get_left_margin(page_setup, GTK_UNIT_POINTS);
  return std::make_unique<StampedPdfExport>(path, std::move(request));
}

void WebKitBrowser::SaveSnapshot(const std::string& path, std::function<void(bool ok)> done) {
  struct Job {
    std::string path;
    std::function<void(bool)> done;
  };
  // Only the visible region is captured, not the whole page.
  webkit_web_view_get_snapshot(
      view_.get(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // The job is freed when the callback returns, so path and done live exactly as long as the
        // snapshot request.
        std::unique_ptr<Job> job(static_cast<Job*>(data));
        std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr), &cairo_surface_destroy);
        // Fails when the snapshot could not be taken or the PNG could not be written.
        bool ok = surface && cairo_surface_write_to_png(surface.get(), job->path.c_str()) == CAIRO_STATUS_SUCCESS;
        if (job->done) job->done(ok);
      },
      std::make_unique<Job>(Job{path, std::move(done)}).release());
}

// Runs the code in the main frame's default world, fire and forget; the last argument is ignored.
// An empty script address is passed as none.
void WebKitBrowser::ExecuteJavaScript(const std::string& code, const std::string& script_url, int) {
  webkit_web_view_evaluate_javascript(view_.get(), code.c_str(), static_cast<gssize>(code.size()), nullptr,
                                      script_url.empty() ? nullptr : script_url.c_str(), nullptr, nullptr, nullptr);
}

void WebKitBrowser::EvaluateJavaScript(const std::string& code, std::function<void(JsResult)> done) {
  // done is held on the heap until the callback frees it, so it survives this call.
  auto job = std::make_unique<std::function<void(JsResult)>>(std::move(done));
  webkit_web_view_evaluate_javascript(
      view_.get(), code.c_str(), static_cast<gssize>(code.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(JsResult)>> done(static_cast<std::function<void(JsResult)>*>(data));
        g_autoptr(GError) error = nullptr;
        g_autoptr(JSCValue) value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        JsResult answer;
        if (value) {
          answer.ok = true;
          // A script whose result is undefined counts as succeeded with an empty value.
          if (!jsc_value_is_undefined(value)) {
            g_autofree gchar* text = jsc_value_to_string(value);
            answer.value = text ? text : "";
          }
        } else {
          // A failure reports its message as the value, with ok left false.
          answer.value = error ? error->message : "script failed";
        }
        // An empty function is allowed; its result is then dropped.
        if (*done) (*done)(answer);
      },
      job.release());
}

void WebKitBrowser::GetPageSource(std::function<void(std::optional<std::string> bytes)> done) {
  WebKitWebResource* resource = webkit_web_view_get_main_resource(view_.get());
  if (!resource) {
    // Without a main resource done is called at once, on this thread; otherwise it runs when the
    // data arrives.
    done(std::nullopt);
    return;
  }
  using Done = std::function<void(std::optional<std::string>)>;
  auto job = std::make_unique<Done>(std::move(done));
  webkit_web_resource_get_data(
      resource, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> done(static_cast<Done*>(data));
        gsize length = 0;
        g_autoptr(GError) error = nullptr;
        g_autofree guchar* bytes =
            webkit_web_resource_get_data_finish(WEBKIT_WEB_RESOURCE(source), result, &length, &error);
        if (!*done) return;
        if (bytes) {
          (*done)(std::string(reinterpret_cast<const char*>(bytes), length));
        } else {
          (*done)(std::nullopt);
        }
      },
      job.release());
}

// Messages for the page go to the view's web process.
void WebKitBrowser::SendProcessMessage(const ProcessMessage& message) { SendPageMessage(view_.get(), message); }

void WebKitBrowser::SetFocus() { gtk_widget_grab_focus(GTK_WIDGET(view_.get())); }
void WebKitBrowser::ShowDevTools() { webkit_web_inspector_show(webkit_web_view_get_inspector(view_.get())); }
void WebKitBrowser::CloseDevTools() { webkit_web_inspector_close(webkit_web_view_get_inspector(view_.get())); }

void WebKitBrowser::WatchDownload(WebKitDownload* download) {
  struct Watch {
    WebKitBrowser* browser;
    DownloadItem item;
  };
  // Download ids come from one counter shared by every browser, starting at 1.
  static uint32_t next_download = 1;
  auto* watch = new Watch{this, {}};
  watch->item.id = next_download++;
  if (WebKitURIRequest* request = webkit_download_get_request(download))
    watch->item.url = webkit_uri_request_get_uri(request);
  // The watch is owned by the download: its object data frees it when the download is finalized.
  g_object_set_data_full(G_OBJECT(download), "kestrune-watch", watch,
                         [](gpointer data) { delete static_cast<Watch*>(data); });
  // The browser holds its own reference until the download finishes or the browser is destroyed.
  downloads_.push_back(platform::GObjectPtr<WebKitDownload>::Ref(download));
  g_signal_connect(download, "decide-destination",
                   G_CALLBACK(+[](WebKitDownload* download, const gchar* suggested, gpointer data) -> gboolean {
                     auto* watch = static_cast<Watch*>(data);
                     watch->item.suggested_name = suggested ? suggested : "";
                     if (WebKitURIResponse* response = webkit_download_get_response(download)) {
                       const char* mime = webkit_uri_response_get_mime_type(response);
                       watch->item.mime_type = mime ? mime : "";
                     }
                     // The callback answers on the main thread. If the client keeps no copy, its
                     // destructor cancels the download.
                     auto callback = std::make_shared<DownloadAnswer>(watch->browser->engine_.ui(), download);
                     if (!watch->browser->client_.OnBeforeDownload(*watch->browser, watch->item, callback))
                       callback->Cancel();
                     // TRUE tells WebKit the destination is being decided here; the download waits
                     // until the callback sets it or cancels.
                     return TRUE;
                   }),
                   watch);
  g_signal_connect(download, "created-destination", G_CALLBACK(+[](WebKitDownload*, gchar* destination, gpointer data) {
                     auto* watch = static_cast<Watch*>(data);
                     g_autofree gchar* path = g_filename_from_uri(destination, nullptr, nullptr);
                     // The destination arrives as a file address. An address that cannot be turned
                     // into a path is stored as it is.
                     watch->item.full_path = path ? path : destination;
                   }),
                   watch);
  g_signal_connect(download, "received-data", G_CALLBACK(+[](WebKitDownload* download, guint64, gpointer data) {
                     auto* watch = static_cast<Watch*>(data);
                     watch->item.received_bytes = webkit_download_get_received_data_length(download);
                     WebKitURIResponse* response = webkit_download_get_response(download);
                     const bool size_known = response && webkit_uri_response_get_content_length(response) > 0;
                     // The percentage is -1 when the server gave no length, since the estimate
                     // then means nothing.
                     watch->item.percent =
                         size_known ? static_cast<int>(webkit_download_get_estimated_progress(download) * 100.0) : -1;
                     watch->browser->client_.OnDownloadUpdated(*watch->browser, watch->item);
                   }),
                   watch);
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError*, gpointer data) {
                     // Only marked here; "finished" follows a failure and reports it.
                     static_cast<Watch*>(data)->item.failed = true;
                   }),
                   watch);
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* download, gpointer data) {
                     auto* watch = static_cast<Watch*>(data);
                     watch->item.in_progress = false;
                     // A download that failed still arrives here; it ends with complete false.
                     watch->item.complete = !watch->item.failed;
                     if (watch->item.complete) watch->item.percent = 100;
                     WebKitBrowser* browser = watch->browser;
                     browser->client_.OnDownloadUpdated(*browser, watch->item);
                     // Last step: dropping the browser's reference may finalize the download and
                     // free the watch with it.
                     browser->ForgetDownload(download);
                   }),
                   watch);
}

}  // namespace kestrune::engine
