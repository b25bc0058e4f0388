// The X session management protocol's client side over libSM: the program registers with the
// manager named by SESSION_MANAGER; a SaveYourself that announces the shutdown is the query, Die
// the end, ShutdownCancelled the call-off. A SaveYourself without shutdown (a checkpoint, such as
// the one every new client gets) asks nothing of the shell and is answered at once.
//
// ICE's default error handlers end the process; they are replaced by ones that only mark the
// connection as failed, which then closes quietly. ICE is not thread-safe, so one connection is
// open at a time in the process.
#include <X11/ICE/ICElib.h>
#include <X11/SM/SMlib.h>
#include <glib-unix.h>
#include <glib.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/glib/glib_ptr.h"
#include "platform/os/desktop/session_end.h"

namespace kestrune::os {
namespace {

constexpr size_t kMaxAddressBytes = 4096;
constexpr auto kOpenTimeout = std::chrono::seconds(2);

// Whether an XSMP connection (or an open) is in the process now; an abandoned open keeps it.
std::atomic<bool> connection_in_use{false};
// Set by the error handlers; the open connection closes when it sees it.
std::atomic<bool> connection_failed{false};

void IoError(IceConn) { connection_failed = true; }
void IceError(IceConn, Bool, int, unsigned long, int, int severity, IcePointer) {
  if (severity != IceCanContinue) connection_failed = true;
}
void SmcError(SmcConn, Bool, int, unsigned long, int, int severity, SmPointer) {
  if (severity != IceCanContinue) connection_failed = true;
}

void InstallErrorHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    IceSetIOErrorHandler(&IoError);
    IceSetErrorHandler(&IceError);
    SmcSetErrorHandler(&SmcError);
  });
}

std::string ProgramPath() {
  std::string path(PATH_MAX, '\0');
  const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
  if (length <= 0) return "kestrune";
  path.resize(static_cast<size_t>(length));
  return path;
}

std::string UserName() {
  if (const passwd* user = getpwuid(getuid()); user != nullptr && user->pw_name != nullptr) return user->pw_name;
  return std::to_string(getuid());
}

// The properties every client gives; the session is never to start the shell again by itself.
void SetProperties(SmcConn connection) {
  std::string program = ProgramPath();
  std::string user = UserName();
  char restart_never = SmRestartNever;
  SmPropValue program_value{static_cast<int>(program.size()), program.data()};
  SmPropValue user_value{static_cast<int>(user.size()), user.data()};
  SmPropValue hint_value{1, &restart_never};
  std::array<std::string, 5> names = {SmProgram, SmUserID, SmRestartCommand, SmCloneCommand, SmRestartStyleHint};
  std::array<std::string, 5> types = {SmARRAY8, SmARRAY8, SmLISTofARRAY8, SmLISTofARRAY8, SmCARD8};
  const std::array<SmPropValue*, 5> values = {&program_value, &user_value, &program_value, &program_value, &hint_value};
  std::array<SmProp, 5> properties{};
  std::array<SmProp*, 5> list{};
  for (size_t i = 0; i < properties.size(); ++i) {
    properties[i] = SmProp{names[i].data(), types[i].data(), 1, values[i]};
    list[i] = &properties[i];
  }
  SmcSetProperties(connection, static_cast<int>(list.size()), list.data());
}

class XsmpSessionEndWatch final : public SessionEndWatch {
 public:
  XsmpSessionEndWatch(SmcConn connection, std::string client_id, SessionEndEvents events)
      : connection_(connection), client_id_(std::move(client_id)), events_(std::move(events)) {
    SmcCallbacks callbacks = Callbacks(this);
    SmcModifyCallbacks(connection_, kCallbackMask, &callbacks);
    SetProperties(connection_);
    source_.reset(g_unix_fd_source_new(IceConnectionNumber(SmcGetIceConnection(connection_)),
                                       static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR)));
    GUnixFDSourceFunc readable = [](gint, GIOCondition, gpointer data) {
      return static_cast<XsmpSessionEndWatch*>(data)->Readable();
    };
    g_source_set_callback(source_.get(), G_SOURCE_FUNC(readable), this, nullptr);
    g_source_attach(source_.get(), g_main_context_get_thread_default());
  }
  ~XsmpSessionEndWatch() override {
    Close();
    connection_in_use = false;
  }

  std::string ClientPath() const override { return client_id_; }

  // The callbacks on self; while the connection opens there is no watch (null): a checkpoint is
  // answered then and nothing else is done.
  static SmcCallbacks Callbacks(XsmpSessionEndWatch* self) {
    SmcCallbacks callbacks{};
    callbacks.save_yourself = {&SaveYourself, self};
    callbacks.die = {&Die, self};
    callbacks.save_complete = {&SaveComplete, self};
    callbacks.shutdown_cancelled = {&ShutdownCancelled, self};
    return callbacks;
  }
  static constexpr unsigned long kCallbackMask =
      SmcSaveYourselfProcMask | SmcDieProcMask | SmcSaveCompleteProcMask | SmcShutdownCancelledProcMask;

 private:
  static void SaveYourself(SmcConn connection, SmPointer data, int, Bool shutdown, int, Bool) {
    auto* self = static_cast<XsmpSessionEndWatch*>(data);
    if (self != nullptr && shutdown && self->events_.query_end) self->events_.query_end();
    // The shell keeps nothing the session could restore: its answer is always "done".
    SmcSaveYourselfDone(connection, True);
  }
  static void Die(SmcConn, SmPointer data) {
    auto* self = static_cast<XsmpSessionEndWatch*>(data);
    if (self == nullptr) return;
    self->died_ = true;
    if (self->events_.end) self->events_.end();
  }
  static void SaveComplete(SmcConn, SmPointer) {}
  static void ShutdownCancelled(SmcConn, SmPointer data) {
    auto* self = static_cast<XsmpSessionEndWatch*>(data);
    if (self != nullptr && self->events_.cancelled) self->events_.cancelled();
  }

  gboolean Readable() {
    const IceProcessMessagesStatus status = IceProcessMessages(SmcGetIceConnection(connection_), nullptr, nullptr);
    if (status == IceProcessMessagesConnectionClosed) {
      connection_ = nullptr;  // ICE has freed it
    } else if (status == IceProcessMessagesSuccess && !died_ && !connection_failed) {
      return G_SOURCE_CONTINUE;
    } else if (status != IceProcessMessagesSuccess || connection_failed) {
      g_debug("the session manager's connection failed; the session's end is no longer heard");
    }
    // After Die the program leaves the session; the connection closes once ICE is done with it.
    Close();
    return G_SOURCE_REMOVE;
  }

  void Close() {
    if (source_) {
      g_source_destroy(source_.get());
      source_.reset();
    }
    if (connection_ != nullptr) {
      SmcCloseConnection(connection_, 0, nullptr);
      connection_ = nullptr;
    }
  }

  SmcConn connection_;
  std::string client_id_;
  SessionEndEvents events_;
  platform::GLibPtr<GSource, g_source_unref> source_;
  bool died_ = false;
};

// The open as it stands between the thread that makes it and the caller who may stop waiting.
struct PendingOpen {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  bool abandoned = false;
  SmcConn connection = nullptr;
  std::string client_id;
};

void Open(const std::shared_ptr<PendingOpen>& pending, const std::string& address) {
  std::vector<char> ids(address.begin(), address.end());
  ids.push_back('\0');
  char* client_id = nullptr;
  std::array<char, 256> error{};
  SmcCallbacks callbacks = XsmpSessionEndWatch::Callbacks(nullptr);
  SmcConn connection =
      SmcOpenConnection(ids.data(), nullptr, SmProtoMajor, SmProtoMinor, XsmpSessionEndWatch::kCallbackMask, &callbacks,
                        nullptr, &client_id, static_cast<int>(error.size()), error.data());
  if (connection == nullptr) g_debug("not registered with the X session manager: %s", error.data());
  std::lock_guard lock(pending->mutex);
  pending->done = true;
  if (pending->abandoned) {
    // Nobody waits any more: leave the session again (this thread is ICE's only user now).
    if (connection != nullptr) SmcCloseConnection(connection, 0, nullptr);
  } else {
    pending->connection = connection;
    if (client_id != nullptr) pending->client_id = client_id;
  }
  free(client_id);  // NOLINT(cppcoreguidelines-no-malloc): the library's allocation
  pending->done_changed.notify_all();
}

}  // namespace

std::unique_ptr<SessionEndWatch> WatchXsmpSessionEnd(SessionEndEvents events,
                                                     const std::optional<std::string>& manager_address) {
  std::string address;
  if (manager_address) {
    address = *manager_address;
  } else if (const char* variable = std::getenv("SESSION_MANAGER")) {
    address = variable;
  }
  if (address.empty() || address.size() > kMaxAddressBytes) return nullptr;
  if (connection_in_use.exchange(true)) {
    g_debug("an X session manager connection is open already");
    return nullptr;
  }
  InstallErrorHandlers();
  connection_failed = false;
  // The library's open waits for the manager without a bound: it runs on a thread of its own,
  // and a manager that does not answer in time is given up (that thread then ends by itself).
  auto pending = std::make_shared<PendingOpen>();
  std::thread opener(&Open, pending, address);
  std::unique_lock lock(pending->mutex);
  if (!pending->done_changed.wait_for(lock, kOpenTimeout, [&] { return pending->done; })) {
    pending->abandoned = true;
    lock.unlock();
    opener.detach();
    g_debug("the X session manager did not answer; the session's end is not heard");
    return nullptr;  // connection_in_use stays set: the abandoned open still uses ICE
  }
  lock.unlock();
  opener.join();
  if (pending->connection == nullptr) {
    connection_in_use = false;
    return nullptr;
  }
  return std::make_unique<XsmpSessionEndWatch>(pending->connection, pending->client_id, std::move(events));
}

}  // namespace kestrune::os
