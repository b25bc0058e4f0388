// Handing command lines of later instances to the main thread and to the scripts.
#include "app/other_instance_inbox.h"

#include <exception>

#include "publication/pub_manager.h"
#include "publication/publication_scripts.h"

namespace kestrune {

// Tasks posted to the main thread hold only a weak reference to this shared state, so a task that
// runs after the inbox is destroyed finds the state gone and does nothing.
OtherInstanceInbox::OtherInstanceInbox() : state_(std::make_shared<State>()) {}

// Called with the state's mutex held; the posted task locks that mutex again, so post must queue
// the task to run later rather than run it at once.
void OtherInstanceInbox::Dispatch(const std::shared_ptr<State>& state, std::string command_line) {
  std::weak_ptr<State> weak = state;
  state->post([weak, line = std::move(command_line)] {
    auto alive = weak.lock();
    if (!alive) return;
    Handler handle;
    {
      std::lock_guard lock(alive->mutex);
      // A line posted before Close but run after it is dropped here.
      if (alive->closed) return;
      handle = alive->handle;
    }
    handle(line);
  });
}

void OtherInstanceInbox::Receive(std::string command_line) {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return;
  // Before Open there is no poster, so lines wait here in the order they arrived.
  if (!state_->post) {
    state_->waiting.push_back(std::move(command_line));
    return;
  }
  Dispatch(state_, std::move(command_line));
}

void OtherInstanceInbox::Open(Poster post, Handler handle) {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return;
  state_->post = std::move(post);
  state_->handle = std::move(handle);
  while (!state_->waiting.empty()) {
    Dispatch(state_, std::move(state_->waiting.front()));
    state_->waiting.pop_front();
  }
}

// Open checks closed first, so once closed the inbox never opens again.
void OtherInstanceInbox::Close() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  state_->waiting.clear();
  state_->post = nullptr;
  state_->handle = nullptr;
}

OtherInstanceHooks ScriptOtherInstanceHooks(std::function<PublicationScripts*()> scripts,
                                            std::function<void(const std::string&)> show_error,
                                            std::function<void()> bring_to_front) {
  OtherInstanceHooks hooks;
  hooks.raise_event = [scripts = std::move(scripts), show_error = std::move(show_error)](const std::string& line) {
    PublicationScripts* engines = scripts ? scripts() : nullptr;
    if (engines == nullptr) return;
    // Each unit has its own try, so an exception from the main unit still lets the user unit run.
    for (ScriptUnit unit : {ScriptUnit::kMain, ScriptUnit::kUser}) {
      try {
        engines->CallProc(unit, "OnStartOtherInstance", {line}, false);
      } catch (const std::exception& error) {
        if (show_error) show_error(error.what());
      }
    }
  };
  hooks.bring_to_front = std::move(bring_to_front);
  return hooks;
}

OtherInstanceHooks PublicationOtherInstanceHooks(TZVPubManager& manager, std::function<void()> bring_to_front) {
  return ScriptOtherInstanceHooks([&manager] { return manager.Scripts(); },
                                  [&manager](const std::string& message) { manager.ui().ShowException(message); },
                                  std::move(bring_to_front));
}

}  // namespace kestrune
