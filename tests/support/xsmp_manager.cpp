// An X session manager of the tests' own on libSM's server side, run as a program of its own (ICE
// is not thread-safe, and the client's open waits for the manager). It listens on a Unix socket of
// its own, prints "address <network id>" and then, one line each, what its client does:
// "register", "property <name> <value>", "done <success>", "close", "gone" (the connection broke).
// Lines on its standard input tell it what to send: "checkpoint", "shutdown" (SaveYourself with and
// without the shutdown), "die", "cancel" (ShutdownCancelled); "quit" or the end of the input end it.
// Started with "mute" it never accepts the client.
#include <X11/ICE/ICElib.h>
#include <X11/SM/SMlib.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The library would also listen on TCP on every interface; its own switch turns that off.
extern "C" int _IceTransNoListen(const char* protocol);  // NOLINT(bugprone-reserved-identifier)

namespace {

SmsConn client = nullptr;
IceConn client_connection = nullptr;

void Report(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void Forget() {
  if (client != nullptr) SmsCleanUp(client);
  if (client_connection != nullptr) {
    IceSetShutdownNegotiation(client_connection, False);
    IceCloseConnection(client_connection);
  }
  client = nullptr;
  client_connection = nullptr;
}

Status RegisterClient(SmsConn connection, SmPointer, char* previous_id) {
  std::free(previous_id);  // NOLINT(cppcoreguidelines-no-malloc)
  static char id[] = "1kestrune-test-client";
  SmsRegisterClientReply(connection, id);
  Report("register");
  return 1;
}
void InteractRequest(SmsConn, SmPointer, int) {}
void InteractDone(SmsConn, SmPointer, Bool) {}
void SaveYourselfRequest(SmsConn, SmPointer, int, Bool, int, Bool, Bool) {}
void SaveYourselfPhase2Request(SmsConn, SmPointer) {}
void SaveYourselfDone(SmsConn, SmPointer, Bool success) { Report("done " + std::to_string(success ? 1 : 0)); }
void CloseConnection(SmsConn, SmPointer, int count, char** reasons) {
  SmFreeReasons(count, reasons);
  Report("close");
  Forget();
}
void SetProperties(SmsConn, SmPointer, int count, SmProp** properties) {
  for (int i = 0; i < count; ++i) {
    const SmProp* property = properties[i];
    std::string value;
    if (property->num_vals > 0) {
      const SmPropValue& first = property->vals[0];
      if (std::strcmp(property->type, SmCARD8) == 0 && first.length == 1) {
        value = std::to_string(*static_cast<unsigned char*>(first.value));
      } else {
        value.assign(static_cast<const char*>(first.value), static_cast<size_t>(first.length));
      }
    }
    Report(std::string("property ") + property->name + " " + value);
    SmFreeProperty(properties[i]);
  }
  std::free(static_cast<void*>(properties));  // NOLINT(cppcoreguidelines-no-malloc)
}
void DeleteProperties(SmsConn, SmPointer, int count, char** names) { SmFreeReasons(count, names); }
void GetProperties(SmsConn connection, SmPointer) { SmsReturnProperties(connection, 0, nullptr); }

Status NewClient(SmsConn connection, SmPointer, unsigned long* mask, SmsCallbacks* callbacks, char**) {
  client = connection;
  *callbacks = SmsCallbacks{};
  callbacks->register_client.callback = &RegisterClient;
  callbacks->interact_request.callback = &InteractRequest;
  callbacks->interact_done.callback = &InteractDone;
  callbacks->save_yourself_request.callback = &SaveYourselfRequest;
  callbacks->save_yourself_phase2_request.callback = &SaveYourselfPhase2Request;
  callbacks->save_yourself_done.callback = &SaveYourselfDone;
  callbacks->close_connection.callback = &CloseConnection;
  callbacks->set_properties.callback = &SetProperties;
  callbacks->delete_properties.callback = &DeleteProperties;
  callbacks->get_properties.callback = &GetProperties;
  *mask = SmsRegisterClientProcMask | SmsInteractRequestProcMask | SmsInteractDoneProcMask |
          SmsSaveYourselfRequestProcMask | SmsSaveYourselfP2RequestProcMask | SmsSaveYourselfDoneProcMask |
          SmsCloseConnectionProcMask | SmsSetPropertiesProcMask | SmsDeletePropertiesProcMask |
          SmsGetPropertiesProcMask;
  return 1;
}

// Only this user's own processes reach the socket; any of them may connect.
Bool AnyHost(char*) { return True; }
void IgnoreIoError(IceConn) {}

bool Command(const std::string& line) {
  if (line == "quit") return false;
  if (client == nullptr) return true;
  if (line == "checkpoint") SmsSaveYourself(client, SmSaveLocal, False, SmInteractStyleNone, False);
  if (line == "shutdown") SmsSaveYourself(client, SmSaveGlobal, True, SmInteractStyleAny, False);
  if (line == "die") SmsDie(client);
  if (line == "cancel") SmsShutdownCancelled(client);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool mute = argc > 1 && std::strcmp(argv[1], "mute") == 0;
  IceSetIOErrorHandler(&IgnoreIoError);
  std::vector<char> error(256);
  if (!SmsInitialize("kestrune-test", "1", &NewClient, nullptr, &AnyHost, static_cast<int>(error.size()),
                     error.data())) {
    std::fprintf(stderr, "SmsInitialize: %s\n", error.data());
    return 1;
  }
  for (const char* protocol : {"tcp", "inet", "inet6"}) _IceTransNoListen(protocol);
  int count = 0;
  IceListenObj* listeners = nullptr;
  if (!IceListenForConnections(&count, &listeners, static_cast<int>(error.size()), error.data())) {
    std::fprintf(stderr, "IceListenForConnections: %s\n", error.data());
    return 1;
  }
  IceListenObj unix_listener = nullptr;
  for (int i = 0; i < count; ++i) {
    IceSetHostBasedAuthProc(listeners[i], &AnyHost);
    char* id = IceGetListenConnectionString(listeners[i]);
    if (std::strncmp(id, "unix/", 5) == 0 && unix_listener == nullptr) {
      unix_listener = listeners[i];
      Report(std::string("address ") + id);
    }
    std::free(id);  // NOLINT(cppcoreguidelines-no-malloc)
  }
  if (unix_listener == nullptr) return 1;

  std::string input;
  for (bool running = true; running;) {
    std::vector<pollfd> fds{{0, POLLIN, 0}};
    if (!mute) fds.push_back({IceGetListenConnectionNumber(unix_listener), POLLIN, 0});
    if (client_connection != nullptr) fds.push_back({IceConnectionNumber(client_connection), POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) break;
    if (fds[0].revents != 0) {
      char buffer[256];
      const ssize_t got = read(0, buffer, sizeof buffer);
      if (got <= 0) break;
      input.append(buffer, static_cast<size_t>(got));
      for (size_t end; running && (end = input.find('\n')) != std::string::npos;) {
        running = Command(input.substr(0, end));
        input.erase(0, end + 1);
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      if (!mute && i == 1) {
        IceAcceptStatus status;
        IceConn accepted = IceAcceptConnection(unix_listener, &status);
        if (accepted != nullptr && client_connection == nullptr) client_connection = accepted;
      } else if (client_connection != nullptr &&
                 IceProcessMessages(client_connection, nullptr, nullptr) == IceProcessMessagesIOError) {
        Report("gone");
        Forget();
      }
    }
  }
  Forget();
  IceFreeListenObjs(count, listeners);
  return 0;
}
