// The tray icon as an author sets it up in the interface script: the same unit compiles with
// kvr-unit and its set-up routine runs there as in the shell (spTrayIcon1 is on the stand-in
// main form too), and in the packed shell, on a private session bus with a stand-in
// StatusNotifierWatcher, a menu on the left button makes the item its menu, while disabling the
// icon gives the tray neither that nor any menu entries.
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
class AuthorTrayEventsTest : public PackedShellTest {};

const fs::path kFixture = kSource / "tests/e2e/fixtures/author_tray_events";
const fs::path kInterfaceScript = kFixture / "ui/mainformui.zvsc";

// The tray's call to the item; the reply printed, or the error's text.
std::string ItemCall(GDBusConnection* connection, const std::string& item, const char* path, const char* interface,
                     const char* method, GVariant* parameters) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection, item.c_str(), path, interface, method, parameters, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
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

std::string ItemIsMenu(GDBusConnection* connection, const std::string& item) {
  return ItemCall(connection, item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                  g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ItemIsMenu"));
}

std::string MenuLayout(GDBusConnection* connection, const std::string& item) {
  return ItemCall(connection, item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                  g_variant_new("(iias)", 0, -1, nullptr));
}

TEST_F(AuthorTrayEventsTest, KvrUnitCompilesAndRunsTheInterfaceScriptThatSetsTheTrayIcon) {
  int status = -1;
  const fs::path unit = scratch_ / "mainformui.zvx";
  const std::string compiled = RunCommand(Quote(kUnitWriter.string()) + " compile " + Quote(kInterfaceScript.string()) +
                                              " " + Quote(unit.string()) + " 2>&1",
                                          &status);
  ASSERT_EQ(status, 0) << compiled;
  const std::string ran =
      RunCommand(Quote(kUnitWriter.string()) + " run " + Quote(unit.string()) + " SetUpTray 2>&1", &status);
  EXPECT_EQ(status, 0) << ran;
  EXPECT_EQ(ran, "designed, now enabled and visible with a menu on the left button\n");
}

TEST_F(AuthorTrayEventsTest, AMenuOnTheLeftButtonMakesTheItemItsMenuAndADisabledIconOffersNone) {
  REQUIRE_DISPLAY();
  PrivateSessionBus bus;
  if (!bus.started()) GTEST_SKIP() << "dbus-daemon is not available";
  auto desktop_services = std::make_unique<DesktopServices>(bus.address(), true);
  DesktopServices& desktop = *desktop_services;
  ASSERT_TRUE(desktop.serving());
  session_bus_ = bus.address();

  const fs::path site = StageSite(kFixture / "site");
  fs::copy_file(kInterfaceScript, site / "tzvint/pc/mainformui.zvsc", fs::copy_options::overwrite_existing);
  const fs::path packed = PackShell(site);
  ASSERT_FALSE(HasFailure());
  StartShell(packed, "http://kestrune.invalid/index.htm");
  ASSERT_FALSE(WaitForWindow("tray designed, now enabled.*", kShellEventWait).empty()) << "log:\n"
                                                                                       << ReadTextFile(log_);

  std::vector<std::string> items;
  WaitUntil([&] { return !(items = desktop.items()).empty(); }, kShellEventWait, 10ms);
  ASSERT_EQ(items.size(), 1u) << "no RegisterStatusNotifierItem reached the watcher; log:\n" << ReadTextFile(log_);
  const std::string item = items[0];
  EXPECT_EQ(ItemIsMenu(desktop.connection(), item), "(<true>,)");
  const std::string layout = MenuLayout(desktop.connection(), item);
  EXPECT_NE(layout.find("'label': <'_Report'>"), std::string::npos) << layout;

  // The second entry disables the icon: the tray's click activates the item again, and its
  // menu is empty.
  const std::string clicked = ItemCall(desktop.connection(), item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                                       g_variant_new("(isvu)", 2, "clicked", g_variant_new_int32(0), 0u));
  EXPECT_EQ(clicked.find("error"), std::string::npos) << clicked;
  ASSERT_FALSE(WaitForWindow("tray disabled", kShellEventWait).empty()) << "log:\n" << ReadTextFile(log_);
  EXPECT_EQ(ItemIsMenu(desktop.connection(), item), "(<false>,)");
  const std::string emptied = MenuLayout(desktop.connection(), item);
  EXPECT_EQ(emptied.find("'label'"), std::string::npos) << emptied;

  const int end = EndShell(SIGTERM);
  EXPECT_TRUE(WIFEXITED(end) && WEXITSTATUS(end) == 0) << "exit status " << end << "; log:\n" << ReadTextFile(log_);
  desktop_services.reset();
  bus.Stop();
  EXPECT_TRUE(Leftovers().empty());
  ExpectNothingLeftOnDisk();
}

}  // namespace
}  // namespace kestrune
