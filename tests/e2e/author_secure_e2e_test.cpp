// A publication with "SecureProtoco" on, built with the shipped tools and run as a user would:
// its pages come over https from the internal host, relative PHP pages and a POST work, the page
// is a secure context with the bridge, and a page of another https site whose certificate no
// authority vouches for is still refused.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/engine/run_certificate.h"
#include "support/packed_shell_test.h"

namespace kestrune {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace)

// An https site on loopback with a self-signed certificate. It counts the TLS handshakes
// clients start, those that finish, and the requests it reads after one.
class UntrustedSite {
 public:
  UntrustedSite() {
    const engine::RunCertificate made = engine::MakeRunCertificate("127.0.0.1");
    const std::string both = made.certificate_pem + made.private_key_pem;
    certificate_ = g_tls_certificate_new_from_pem(both.c_str(), -1, nullptr);
    listener_ = g_socket_listener_new();
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
    GSocketAddress* bound = nullptr;
    if (certificate_ && g_socket_listener_add_address(listener_, address, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP,
                                                      nullptr, &bound, nullptr)) {
      port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
      g_object_unref(bound);
    }
    g_object_unref(address);
    g_object_unref(loopback);
    cancellable_ = g_cancellable_new();
    if (port_ != 0) thread_ = std::thread([this] { Serve(); });
  }
  ~UntrustedSite() {
    g_cancellable_cancel(cancellable_);
    if (thread_.joinable()) thread_.join();
    g_object_unref(cancellable_);
    g_object_unref(listener_);
    if (certificate_) g_object_unref(certificate_);
  }

  int port() const { return port_; }
  // Waits until a handshake a client started has ended.
  bool WaitForHandshake(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return handshakes_ > 0; });
  }
  int handshakes() {
    std::lock_guard lock(mutex_);
    return handshakes_;
  }
  int completed() {
    std::lock_guard lock(mutex_);
    return completed_;
  }
  int requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void Serve() {
    for (;;) {
      GSocketConnection* connection = g_socket_listener_accept(listener_, nullptr, cancellable_, nullptr);
      if (!connection) return;
      g_socket_set_timeout(g_socket_connection_get_socket(connection), 60);
      GIOStream* tls = g_tls_server_connection_new(G_IO_STREAM(connection), certificate_, nullptr);
      const bool finished = tls && g_tls_connection_handshake(G_TLS_CONNECTION(tls), cancellable_, nullptr);
      bool read_request = false;
      if (finished) {
        char buffer[1024];
        read_request =
            g_input_stream_read(g_io_stream_get_input_stream(tls), buffer, sizeof buffer, cancellable_, nullptr) > 0;
        static constexpr char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nserved";
        g_output_stream_write_all(g_io_stream_get_output_stream(tls), kAnswer, sizeof kAnswer - 1, nullptr,
                                  cancellable_, nullptr);
      }
      if (tls) {
        g_io_stream_close(tls, nullptr, nullptr);
        g_object_unref(tls);
      }
      g_object_unref(connection);
      std::lock_guard lock(mutex_);
      ++handshakes_;
      completed_ += finished ? 1 : 0;
      requests_ += read_request ? 1 : 0;
      changed_.notify_all();
    }
  }

  GTlsCertificate* certificate_ = nullptr;
  GSocketListener* listener_ = nullptr;
  GCancellable* cancellable_ = nullptr;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int handshakes_ = 0;
  int completed_ = 0;
  int requests_ = 0;
};

class AuthorSecureE2eTest : public PackedShellTest {
 protected:
  // Waits until the file holds text, or the shell has ended; whether it does.
  bool WaitForText(const fs::path& file, const std::string& text) {
    const auto holds = [&] { return fs::exists(file) && ReadTextFile(file).find(text) != std::string::npos; };
    WaitUntil([&] { return holds() || !ShellRunning(); }, kShellEventWait, 20ms);
    return holds();
  }
};

TEST_F(AuthorSecureE2eTest, PagesComeOverHttpsAndAnotherSitesBadCertificateIsStillRefused) {
  REQUIRE_DISPLAY();
  UntrustedSite other;
  ASSERT_NE(other.port(), 0);
  const std::string other_url = "https://127.0.0.1:" + std::to_string(other.port()) + "/";
  const fs::path site = StageSite(kSource / "tests/e2e/fixtures/author_secure");
  fs::copy_file(kFixtureSite / "report.php", site / "report.php");
  WriteTextFile(site / "results_folder.php", "<?php return " + Quote((scratch_ / "results").string()) + ";\n");
  WriteTextFile(site / "other_site.js", "var otherSite = \"" + other_url + "\";\n");
  const fs::path packed = PackShell(site);
  ASSERT_FALSE(HasFailure());
  // A relative first page: the shell puts its own base address in front.
  StartShell(packed, "index.htm");

  const Report report = WaitForReport("secure");
  ASSERT_FALSE(report.empty());
  EXPECT_EQ(Field(report, "address"), "https://kestrune.invalid/index.htm") << Describe(report);
  EXPECT_EQ(Field(report, "secure"), "true") << Describe(report);
  EXPECT_EQ(Field(report, "bridge"), "object") << "the page bridge serves https pages too; " << Describe(report);
  EXPECT_EQ(Field(report, "server"), "443 on GET 1") << Describe(report);
  EXPECT_EQ(Field(report, "word"), "gr\u00fc\u00dfe & more") << Describe(report);

  // The page then goes to the other site: the handshake starts through the shell's proxy and
  // the engine breaks it off, the page never asked for and never shown.
  const fs::path debug_log = packed.string() + ".log";
  EXPECT_TRUE(WaitForText(debug_log, "certificate error refused: " + other_url))
      << ReadTextFile(debug_log) << "\nshell log:\n"
      << ReadTextFile(log_);
  EXPECT_TRUE(other.WaitForHandshake(kShellEventWait));
  EXPECT_GE(other.handshakes(), 1);
  EXPECT_EQ(other.completed(), 0);
  EXPECT_EQ(other.requests(), 0);
  ExpectCleanEnd(SIGTERM);
  for (const fs::path& log : {debug_log, fs::path(log_)})
    EXPECT_EQ(ReadTextFile(log).find("PRIVATE KEY"), std::string::npos) << log;
}

}  // namespace
}  // namespace kestrune
