// StartHTTPServer and StopHTTPServer from a script: the setting "hpserve", one server at a time,
// a port in use shown in a warning box, and the server answering until it is stopped.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include "http_client.h"
#include "script/script_calls.h"
#include "script/script_engines.h"
#include "script/zv_library.h"
#include "support/fake_script_publication.h"
#include "support/package_fixture.h"
#include "support/platform/ui/fake_ui.h"
#include "support/zv_host_publication.h"

namespace kestrune {
namespace {

using scripter::Engine;
using scripter::Variant;

// Collects everything the script's Out calls and NoPublication::ShowException write, each piece
// ending in "|"; Start clears it first, so its result holds one call's output, such as "started|".
std::string g_out;

// A publication with no package entries and no main form; script exceptions are added to g_out, so
// a failed Run's assertion message shows them.
class NoPublication final : public testing::FakeScriptPublication {
 public:
  std::string ExtractPackageEntry(const std::string&) override { return {}; }
  std::shared_ptr<scripter::FormObject> MainForm() override { return nullptr; }
  void ShowException(const std::string& message) override { g_out += "exception:" + message + "|"; }
};

// A port nothing listens on, kept by a listener of the test when `hold` is set.
int TakePort(int* held_fd = nullptr) {
  // Binding to port 0, from the zeroed address, lets the kernel pick a free loopback port, and
  // getsockname then reads that port back.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  // A listening socket keeps the port busy, so a server start on it fails; without a holder the
  // socket is closed and the port is free for the server.
  if (held_fd) {
    ::listen(fd, 1);
    *held_fd = fd;
  } else {
    ::close(fd);
  }
  return ntohs(address.sin_port);
}

class StartHttpServerTest : public ::testing::Test {
 protected:
  // Must come before Run, which does nothing while engines_ is null; the library is registered
  // before ScriptEngines is built so the engines get Out and the server methods.
  void Open(bool serve) {
    testing::TestPackage package;
    package.settings = std::string("<zvpub><general><PubID>T1</PubID><hpserve>") + (serve ? "1" : "0") +
                       "</hpserve><hpservea>1</hpservea></general><local><x>1</x></local></zvpub>";
    package.site = {{"index.htm", "<p>served</p>"}};
    manager_ = std::make_unique<TZVPubManager>(fakes_.Make());
    manager_->OpenPackage(testing::WriteTestPublication(fakes_, package));
    testing::HostZvPublication(manager_.get());
    TheZvHost().application = &application_;
    RegisterShellScriptLibraries();
    scripter::LibraryRegistry::Default().Register("ZV", [](Engine& e) {
      InstallZvServerMethods(e);
      e.AddFunction("Out", 1, 1, [](scripter::CallContext&, scripter::Args& a) {
        g_out += a[0].ToUtf8() + "|";
        return Variant();
      });
    });
    engines_ = std::make_unique<ScriptEngines>(publication_);
  }
  // Stops any server a test left running, then puts back InstallZvLibrary as the "ZV" library so
  // later tests get the usual methods.
  void TearDown() override {
    Run("StopHTTPServer;");
    engines_.reset();
    TheZvHost() = {};
    scripter::LibraryRegistry::Default().Register("ZV", InstallZvLibrary);
  }
  void Run(const std::string& statements) {
    if (engines_) {
      ASSERT_TRUE(engines_->RunScriptText("begin " + statements + " end.", false)) << g_out;
    }
  }
  std::string Start(int port) {
    g_out.clear();
    // Turns the boolean from StartHTTPServer into output, so a refusal is "refused|" rather than a
    // failed script.
    Run("if StartHTTPServer(" + std::to_string(port) + ") then Out('started') else Out('refused');");
    return g_out;
  }

  testing::FakeServices fakes_;
  ui::FakeApplication application_;
  std::unique_ptr<TZVPubManager> manager_;
  NoPublication publication_;
  std::unique_ptr<ScriptEngines> engines_;
};

TEST_F(StartHttpServerTest, ServesUntilStoppedAndOnlyOneServerAtATime) {
  Open(true);
  const int port = TakePort();
  EXPECT_EQ(Start(port), "started|");
  EXPECT_EQ(test::Get(port, "/index.htm").body, "<p>served</p>");
  // A second start, even on another free port, is refused while the first server runs.
  EXPECT_EQ(Start(TakePort()), "refused|");
  Run("StopHTTPServer;");
  // A negative result means the connection failed, so nothing listens on the port after the stop.
  EXPECT_LT(test::ConnectLoopback(port), 0);
  // Stopping with no server running must not show a message box.
  Run("StopHTTPServer;");
  EXPECT_TRUE(application_.message_boxes().empty());
}

TEST_F(StartHttpServerTest, StartsNothingWithoutTheSetting) {
  Open(false);
  const int port = TakePort();
  EXPECT_EQ(Start(port), "refused|");
  EXPECT_LT(test::ConnectLoopback(port), 0);
}

TEST_F(StartHttpServerTest, APortInUseIsShownAndReturnsFalse) {
  Open(true);
  int held = -1;
  const int port = TakePort(&held);
  EXPECT_EQ(Start(port), "refused|");
  ::close(held);
  ASSERT_EQ(application_.message_boxes().size(), 1u);
  EXPECT_EQ(application_.message_boxes()[0].kind, ui::MessageKind::kWarning);
  // The warning's text must contain the refused port's number.
  EXPECT_NE(application_.message_boxes()[0].text.find(std::to_string(port)), std::string::npos);
  EXPECT_EQ(Start(port), "started|");
}

}  // namespace
}  // namespace kestrune
