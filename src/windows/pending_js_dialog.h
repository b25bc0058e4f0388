// The one JavaScript dialog a page may have waiting: the engine hands it over inside its event,
// the loop shows it later. A second request while one waits is refused, so a page cannot stack
// dialogs. The record is guarded by its own mutex; showing it checks for the main thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/engine/browser_events.h"
#include "platform/ui/ui.h"

namespace kestrune {

class PendingJsDialog {
 public:
  // Takes the request; false when one is already waiting (the new one is left unanswered).
  bool Offer(const engine::JsDialogRequest& request, std::shared_ptr<engine::JsDialogCallback> callback);
  bool Pending() const;
  // Shows the waiting dialog over parent and answers the page; false when none was waiting. No
  // lock is held while the dialog is on screen: a request meanwhile is refused by the waiting
  // record alone, which is forgotten only after the answer.
  bool Show(ui::Application& application, ui::Window& parent);
  // Forgets the waiting dialog; its callback, released, gives the page the default answer.
  void Clear();

 private:
  mutable std::mutex mutex_;
  bool pending_ = false;
  engine::JsDialogRequest request_;
  std::shared_ptr<engine::JsDialogCallback> callback_;
};

}  // namespace kestrune
