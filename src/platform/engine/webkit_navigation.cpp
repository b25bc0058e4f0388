// What a navigation's policy decision does not say on its own: the page it starts from and
// whether the shell asked for it, and the window name of a popup.
#include "platform/engine/webkit_internal.h"

#include <cstring>

namespace kestrune::engine {

namespace {

constexpr const char* kWindowTargetHandler = "kestruneWindowTarget";
constexpr size_t kMaxWindowTargetText = 64 * 1024;

// In every frame, before the page's own scripts: window.open with a shell window name hands the
// address (resolved against the document, as the engine would) and the name to the shell.
constexpr const char* kWindowTargetScript = R"JS((function () {
  var open = window.open;
  var names = /^_zv(openext|external|openit|newinstance)$/i;
  window.open = function (url, name) {
    if (typeof name === 'string' && names.test(name)) {
      var text = url === undefined ? '' : String(url);
      var href = text;
      try { href = new URL(text, document.baseURI).href; } catch (e) {}
      window.webkit.messageHandlers.kestruneWindowTarget.postMessage([href, name]);
      return null;
    }
    return open.apply(this, arguments);
  };
})();)JS";

std::string StringAt(JSCValue* array, guint index) {
  g_autoptr(JSCValue) item = jsc_value_object_get_property_at_index(array, index);
  if (!item || !jsc_value_is_string(item)) return {};
  g_autofree gchar* text = jsc_value_to_string(item);
  return text && std::strlen(text) <= kMaxWindowTargetText ? text : "";
}

}  // namespace

void WebKitBrowser::WatchWindowTargets() {
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view_.get());
  g_signal_connect(manager, "script-message-received::kestruneWindowTarget",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
                     auto* self = static_cast<WebKitBrowser*>(data);
                     JSCValue* value = webkit_javascript_result_get_js_value(result);
                     if (!self->alive_ || !value || !jsc_value_is_array(value)) return;
                     PopupRequest request;
                     request.target_url = StringAt(value, 0);
                     request.target_frame_name = StringAt(value, 1);
                     request.source_url = self->Url();
                     if (request.target_frame_name.empty()) return;
                     // The client acts on the name and cancels; no window is made here.
                     self->client_.OnBeforePopup(*self, request);
                   }),
                   this);
  webkit_user_content_manager_register_script_message_handler(manager, kWindowTargetHandler);
  g_autoptr(WebKitUserScript) script =
      webkit_user_script_new(kWindowTargetScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
}

void WebKitBrowser::FillNavigationSource(NavigationInfo& info) {
  // The first navigation after LoadUrl is the shell's own; WebKit reports it as "other".
  if (shell_load_pending_) {
    shell_load_pending_ = false;
    info.from_shell = info.transition == kTransitionTyped && !info.user_gesture;
  }
  std::string current = Url();
  if (current.empty() || current == "about:blank") current = opener_url_;
  info.source_url = current;
}

std::string PopupFrameName(WebKitNavigationAction* action) {
  const char* name = action ? webkit_navigation_action_get_frame_name(action) : nullptr;
  return name ? name : "";
}

}  // namespace kestrune::engine
