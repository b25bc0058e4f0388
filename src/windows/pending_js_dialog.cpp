/*
 * Keeps at most one JavaScript dialog request and its callback under mutex_. Offer stores it from
 * the engine's event; Show later copies it out, displays it on the main thread and answers; Clear
 * drops it. pending_ stays true for the whole display, so Offer refuses until Show has answered.
 */
#include "windows/pending_js_dialog.h"

#include <utility>

#include "base/internal_host.h"
#include "windows/page_dialog_text.h"

namespace kestrune {

bool PendingJsDialog::Offer(const engine::JsDialogRequest& request,
                            std::shared_ptr<engine::JsDialogCallback> callback) {
  std::lock_guard lock(mutex_);
  if (pending_) return false;
  request_ = request;
  callback_ = std::move(callback);
  pending_ = true;
  return true;
}

bool PendingJsDialog::Pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

bool PendingJsDialog::Show(ui::Application& application, ui::Window& parent) {
  application.main_thread().Require();
  engine::JsDialogRequest request;
  std::shared_ptr<engine::JsDialogCallback> callback;
  {
    std::lock_guard lock(mutex_);
    if (!pending_) return false;
    request = request_;
    callback = callback_;
  }
  const std::string title = PageDialogTitle(parent.Title(), request.origin_url, kInternalHost);
  switch (request.type) {
    case engine::JsDialogType::kAlert:
      application.ShowMessageBox({request.message, title, ui::MessageKind::kInformation, ui::MessageButtons::kOk});
      break;
    case engine::JsDialogType::kConfirm: {
      ui::MessageResult result =
          application.ShowMessageBox({request.message, title, ui::MessageKind::kQuestion, ui::MessageButtons::kYesNo});
      if (callback) callback->Continue(result == ui::MessageResult::kYes, "");
      break;
    }
    case engine::JsDialogType::kPrompt: {
      ui::TextPromptRequest prompt;
      prompt.title = title;
      prompt.message = request.message;
      prompt.fields.push_back({"", request.default_prompt_text, false});
      ui::TextPromptAnswer answer = application.AskForText(prompt, &parent);
      if (callback) {
        // A cancelled prompt, or one returning no fields, answers false with empty text; otherwise
        // the first field's text is the answer.
        if (answer && !answer->empty()) {
          callback->Continue(true, answer->front());
        } else {
          callback->Continue(false, "");
        }
      }
      break;
    }
  }
  // Clear drops the stored callback; the local copy keeps it alive until the reset below.
  Clear();
  // An alert's answer is the callback's release: the page's wait ends here.
  callback.reset();
  return true;
}

void PendingJsDialog::Clear() {
  std::shared_ptr<engine::JsDialogCallback> released;
  {
    std::lock_guard lock(mutex_);
    pending_ = false;
    request_ = {};
    // The moved-out callback is released when released leaves scope at the end of Clear, after the
    // lock is already gone.
    released = std::move(callback_);
  }
}

}  // namespace kestrune
