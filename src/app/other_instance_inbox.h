// Command lines handed over by later instances, on their way from the single-instance
// listener's thread to the main thread. Lines that arrive while the publication still starts
// are kept and handled, in order, once the main loop runs.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/single_instance.h"

namespace kestrune {

class TZVPubManager;
class PublicationScripts;

class OtherInstanceInbox {
 public:
  using Poster = std::function<void(std::function<void()>)>;
  using Handler = std::function<void(const std::string& command_line)>;

  OtherInstanceInbox();

  // The listener's handler: takes one line (any thread).
  void Receive(std::string command_line);
  // From now on every line, those kept first, is posted with post and handled by handle on the
  // main thread.
  void Open(Poster post, Handler handle);
  // Lines that arrive or wait from now on are dropped (the process is closing).
  void Close();

 private:
  struct State {
    std::mutex mutex;
    std::deque<std::string> waiting;
    Poster post;
    Handler handle;
    bool closed = false;
  };
  static void Dispatch(const std::shared_ptr<State>& state, std::string command_line);

  std::shared_ptr<State> state_;
};

// The first instance's hooks: "OnStartOtherInstance" in the main, then the user script engine
// of scripts() (not forced; nothing without scripts; an error of one goes to show_error and the
// other still runs), then bring_to_front.
OtherInstanceHooks ScriptOtherInstanceHooks(std::function<PublicationScripts*()> scripts,
                                            std::function<void(const std::string&)> show_error,
                                            std::function<void()> bring_to_front);
// The same over the manager's scripts and exception display.
OtherInstanceHooks PublicationOtherInstanceHooks(TZVPubManager& manager, std::function<void()> bring_to_front);

}  // namespace kestrune
