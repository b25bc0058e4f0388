// The main window's answers to what a page asks of the user: JavaScript dialogs (one pending
// record, pending_js_dialog.h, shown from the loop), HTTP authentication, and permissions the
// publication's script decides (the browser's client itself refuses certificate errors and keeps
// the publication's switch for JavaScript dialogs). Nothing here makes the engine wait: every
// request is taken with its callback and answered later from the main loop.
#include <charconv>
#include <exception>

#include "base/internal_host.h"
#include "windows/main_window/main_window.h"
#include "windows/page_dialog_text.h"
#include "windows/window_host.h"

namespace kestrune {

namespace {

// A script's integer answer; text that is not a whole number counts as "no answer".
int ScriptInteger(const std::string& text, int fallback) {
  int value = fallback;
  const char* begin = text.data();
  const char* end = begin + text.size();
  while (begin < end && *begin == ' ') ++begin;
  auto [rest, error] = std::from_chars(begin, end, value);
  if (error != std::errc() || rest != end) return fallback;
  return value;
}

}  // namespace

bool Tfview::ShowJsDialog(const engine::JsDialogRequest& request, std::shared_ptr<engine::JsDialogCallback> callback) {
  if (!js_dialog_.Offer(request, std::move(callback))) return false;
  form_->PostMessage(ui::kMsgShowPendingJsDialog);
  return true;
}

std::string Tfview::PageDialogCaption(const std::string& caption, const std::string& origin_url) const {
  return PageDialogTitle(caption, origin_url, kInternalHost);
}

void Tfview::ShowPendingJSDialog() {
  application_.main_thread().Require();
  form_->BringToFront();
  if (!js_dialog_.Show(application_, *form_)) return;
  if (!closed_ && crm_) crm_->SetFocus();
}

bool Tfview::AskCredentials(const engine::AuthRequest& request, std::shared_ptr<engine::AuthCallback> callback) {
  if (needs_to_be_closed_) return false;
  std::string origin = request.origin_url.empty() ? "http://" + request.host + "/" : request.origin_url;
  application_.Post([this, alive = lifetime_.watch(), origin, callback = std::move(callback)] {
    if (!alive.Alive() || closed_) {
      callback->Cancel();
      return;
    }
    ui::TextPromptRequest prompt;
    prompt.title = PageDialogCaption(host_.GetLocalString("SAuthenticationRequired"), origin);
    prompt.fields.push_back({host_.GetLocalString("SEnterUsername"), "", false});
    prompt.fields.push_back({host_.GetLocalString("SEnterPassword"), "", true});
    ui::TextPromptAnswer answer = application_.AskForText(prompt, form_.get());
    if (answer && answer->size() == 2) {
      callback->Continue((*answer)[0], (*answer)[1]);
    } else {
      callback->Cancel();
    }
  });
  return true;
}

bool Tfview::AskPermission(const engine::PermissionRequest& request,
                           std::shared_ptr<engine::PermissionCallback> callback) {
  if (needs_to_be_closed_) return false;
  application_.main_thread().PostFor(lifetime_, [this, request, callback = std::move(callback)] {
    if (closed_) return;  // the dropped callback denies
    callback->Continue(PermissionAnswer(request));
  });
  return true;
}

uint32_t Tfview::PermissionAnswer(const engine::PermissionRequest& request) {
  PublicationScripts* scripts = Scripts();
  if (!scripts) return 0;
  const std::string event = request.is_media_access ? "OnRequestMediaAccessPermission" : "OnShowPermissionPrompt";
  int result = -1;
  try {
    result = ScriptInteger(
        scripts->CallFunc(ScriptUnit::kUser, event,
                          {request.origin, std::to_string(static_cast<int32_t>(request.permissions))}, false, "-1"),
        -1);
  } catch (const std::exception& error) {
    host_.WriteDebugLog(std::string(event) + ": " + error.what());
    return 0;
  }
  // Below 0: no decision, and the shell's default is to deny.
  if (result < 0) return 0;
  // Media access answers with the granted devices; a prompt with a result code, 0 accepting.
  if (request.is_media_access) return static_cast<uint32_t>(result);
  return result == 0 ? request.permissions : 0;
}

}  // namespace kestrune
