// An author turns the tray icon on: a publication built with the shipped tools whose interface
// script gives spTrayIcon1 a menu and a click routine and makes it visible. On a private session
// bus with a stand-in StatusNotifierWatcher the shell registers its item, exports the menu over
// com.canonical.dbusmenu, and the tray's Activate and the menu's "clicked" event run the
// script's routines, which report on the window's caption.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <memory>

#include "support/fake_session_manager.h"
#include "support/packed_shell_test.h"
#include "support/private_session_bus.h"

namespace kestrune {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace)
class AuthorTrayE2eTest : public PackedShellTest {};

const fs::path kAuthorTray = kSource / "tests/e2e/fixtures/author_tray";

// A call to the item's menu; the reply printed, or the error's text.
std::string MenuCall(GDBusConnection* connection, const std::string& item, const char* method, GVariant* parameters) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection, item.c_str(), "/MenuBar", "com.canonical.dbusmenu", method,
                                                parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) {
    std::string text = error ? error->message : "no reply";
    if (error) g_error_free(error);
    return "error: " + text;
  }
  gchar* printed = g_variant_print(reply, FALSE);
  std::string text = printed;
  g_free(printed);
  g_variant_unref(reply);
  return text;
}

TEST_F(AuthorTrayE2eTest, AnInterfaceScriptTurnsTheTrayOnAndItsMenuAndClickRunTheRoutines) {
  REQUIRE_DISPLAY();
  // A bus that starts no services of its own (no accessibility bus to outlive the shell).
  PrivateSessionBus bus;
  if (!bus.started()) GTEST_SKIP() << "dbus-daemon is not available";
  auto desktop_services = std::make_unique<DesktopServices>(bus.address(), true);
  DesktopServices& desktop = *desktop_services;
  ASSERT_TRUE(desktop.serving());
  session_bus_ = bus.address();

  const fs::path site = StageSite(kAuthorTray / "site");
  fs::copy_file(kAuthorTray / "ui/mainformui.zvsc", site / "tzvint/pc/mainformui.zvsc",
                fs::copy_options::overwrite_existing);
  const fs::path packed = PackShell(site);
  ASSERT_FALSE(HasFailure());
  StartShell(packed, "http://kestrune.invalid/index.htm");
  ASSERT_FALSE(WaitForWindow("tray ready", kShellEventWait).empty()) << "log:\n" << ReadTextFile(log_);

  std::vector<std::string> items;
  WaitUntil([&] { return !(items = desktop.items()).empty(); }, kShellEventWait, 10ms);
  ASSERT_EQ(items.size(), 1u) << "no RegisterStatusNotifierItem reached the watcher; log:\n" << ReadTextFile(log_);
  const std::string item = items[0];

  // The script's menu as the tray reads it: its captions, the mnemonic as the tray writes it,
  // the disabled item disabled.
  const std::string layout = MenuCall(desktop.connection(), item, "GetLayout", g_variant_new("(iias)", 0, -1, nullptr));
  EXPECT_NE(layout.find("'label': <'_Report'>"), std::string::npos) << layout;
  EXPECT_NE(layout.find("'label': <'Stays quiet'>"), std::string::npos) << layout;
  EXPECT_NE(layout.find("'enabled': <false>"), std::string::npos) << layout;

  // The tray's click runs the script's own handler (once the double-click time has passed).
  g_dbus_connection_call(desktop.connection(), item.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                         "Activate", g_variant_new("(ii)", 5, 5), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                         nullptr);
  EXPECT_FALSE(WaitForWindow("tray clicked 1", kShellEventWait).empty()) << "log:\n" << ReadTextFile(log_);

  // The first entry is "Report": its click runs the menu item's routine.
  const std::string clicked =
      MenuCall(desktop.connection(), item, "Event", g_variant_new("(isvu)", 1, "clicked", g_variant_new_int32(0), 0u));
  EXPECT_EQ(clicked.find("error"), std::string::npos) << clicked;
  EXPECT_FALSE(WaitForWindow("menu clicked 0", kShellEventWait).empty()) << "log:\n" << ReadTextFile(log_);

  const int status = EndShell(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit status " << status << "; log:\n"
                                                             << ReadTextFile(log_);
  desktop_services.reset();
  bus.Stop();
  EXPECT_TRUE(Leftovers().empty());
  ExpectNothingLeftOnDisk();
}

}  // namespace
}  // namespace kestrune
