// A publication packed with its icon (kvr-pack --icon): the packed program's window carries the
// icon as the desktop reads it (_NET_WM_ICON), and its tray item, registered on a private
// session bus with a stand-in StatusNotifierWatcher, shows the same picture (IconPixmap).
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <memory>
#include <sstream>
#include <vector>

#include "support/packed_shell_test.h"
#include "support/private_session_bus.h"

namespace kestrune {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace)
class AuthorIconTest : public PackedShellTest {};

const fs::path kTrayFixture = kSource / "tests/e2e/fixtures/author_tray_events";

// The picture: 16 x 16, the top half orange, the bottom half blue, opaque; as ARGB cardinals.
constexpr uint32_t kTop = 0xFFFF8000;
constexpr uint32_t kBottom = 0xFF0040C0;

// The cardinals of _NET_WM_ICON (width, height, pixels, and maybe more sizes after them).
std::vector<uint64_t> WindowIcon(const std::string& display_prefix, const std::string& window) {
  const std::string printed =
      RunCommand(display_prefix + "xprop -id " + window + " -f _NET_WM_ICON 32c _NET_WM_ICON 2>&1");
  std::vector<uint64_t> values;
  const size_t equals = printed.find('=');
  if (equals == std::string::npos) return values;
  std::istringstream in(printed.substr(equals + 1));
  for (std::string item; std::getline(in, item, ',');) {
    try {
      values.push_back(std::stoull(item));
    } catch (const std::exception&) {
      return {};
    }
  }
  return values;
}

// The item's IconPixmap: each picture's width, height and ARGB pixels (network byte order).
struct Pixmap {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;
};
std::vector<Pixmap> TrayIcon(GDBusConnection* connection, const std::string& item) {
  std::vector<Pixmap> pixmaps;
  GVariant* reply =
      g_dbus_connection_call_sync(connection, item.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                                  "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconPixmap"),
                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return pixmaps;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE("a(iiay)"))) {
    for (size_t i = 0; i < g_variant_n_children(value); ++i) {
      GVariant* entry = g_variant_get_child_value(value, i);
      Pixmap pixmap;
      GVariant* bytes = nullptr;
      g_variant_get(entry, "(ii@ay)", &pixmap.width, &pixmap.height, &bytes);
      gsize size = 0;
      const auto* data = static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
      for (gsize at = 0; at + 3 < size; at += 4)
        pixmap.pixels.push_back(uint32_t{data[at]} << 24 | uint32_t{data[at + 1]} << 16 | uint32_t{data[at + 2]} << 8 |
                                data[at + 3]);
      g_variant_unref(bytes);
      g_variant_unref(entry);
      pixmaps.push_back(std::move(pixmap));
    }
  }
  g_variant_unref(value);
  g_variant_unref(reply);
  return pixmaps;
}

TEST_F(AuthorIconTest, TheWindowAndTheTrayItemShowTheIconThePublicationWasPackedWith) {
  REQUIRE_DISPLAY();
  PrivateSessionBus bus;
  if (!bus.started()) GTEST_SKIP() << "dbus-daemon is not available";
  auto desktop_services = std::make_unique<DesktopServices>(bus.address(), true);
  DesktopServices& desktop = *desktop_services;
  ASSERT_TRUE(desktop.serving());
  session_bus_ = bus.address();

  int status = -1;
  const fs::path icon = scratch_ / "icon.png";
  const std::string drawn = RunCommand(
      "convert -size 16x16 xc:'#0040C0' -fill '#FF8000' -draw 'rectangle 0,0 15,7' " + Quote(icon.string()) + " 2>&1",
      &status);
  ASSERT_EQ(status, 0) << drawn;

  // The interface script that enables the tray icon; it gives the icon no picture of its own.
  const fs::path site = StageSite(kTrayFixture / "site");
  fs::copy_file(kTrayFixture / "ui/mainformui.zvsc", site / "tzvint/pc/mainformui.zvsc",
                fs::copy_options::overwrite_existing);
  const fs::path packed = scratch_ / "pub" / "with-icon";
  const std::string pack =
      RunCommand(Quote(kPack.string()) + " --shell " + Quote(kShell.string()) + " --site " + Quote(site.string()) +
                     " --runtime " + Quote((kSource / "examples/demo-runtime").string()) + " --icon " +
                     Quote(icon.string()) + " --output " + Quote(packed.string()) + " 2>&1",
                 &status);
  ASSERT_EQ(status, 0) << pack;

  StartShell(packed, "http://kestrune.invalid/index.htm");
  const std::string window = WaitForWindow("tray designed, now enabled.*", kShellEventWait);
  ASSERT_FALSE(window.empty()) << "log:\n" << ReadTextFile(log_);

  // The window's icon as the desktop reads it: 16 x 16, the picture's rows in order.
  const std::vector<uint64_t> cardinals = WindowIcon(OnDisplay(), window);
  ASSERT_GE(cardinals.size(), 2u + 256u) << "no _NET_WM_ICON on the window";
  EXPECT_EQ(cardinals[0], 16u);
  EXPECT_EQ(cardinals[1], 16u);
  EXPECT_EQ(cardinals[2] & 0xFFFFFFFF, kTop);
  EXPECT_EQ(cardinals[2 + 7 * 16 + 15] & 0xFFFFFFFF, kTop);
  EXPECT_EQ(cardinals[2 + 8 * 16] & 0xFFFFFFFF, kBottom);
  EXPECT_EQ(cardinals[2 + 255] & 0xFFFFFFFF, kBottom);

  // The tray item shows the same picture.
  std::vector<std::string> items;
  WaitUntil([&] { return !(items = desktop.items()).empty(); }, kShellEventWait, 10ms);
  ASSERT_EQ(items.size(), 1u) << "no RegisterStatusNotifierItem reached the watcher; log:\n" << ReadTextFile(log_);
  const std::vector<Pixmap> pixmaps = TrayIcon(desktop.connection(), items[0]);
  ASSERT_EQ(pixmaps.size(), 1u);
  EXPECT_EQ(pixmaps[0].width, 16);
  EXPECT_EQ(pixmaps[0].height, 16);
  ASSERT_EQ(pixmaps[0].pixels.size(), 256u);
  EXPECT_EQ(pixmaps[0].pixels[0], kTop);
  EXPECT_EQ(pixmaps[0].pixels[7 * 16 + 15], kTop);
  EXPECT_EQ(pixmaps[0].pixels[8 * 16], kBottom);
  EXPECT_EQ(pixmaps[0].pixels[255], kBottom);

  const int end = EndShell(SIGTERM);
  EXPECT_TRUE(WIFEXITED(end) && WEXITSTATUS(end) == 0) << "exit status " << end << "; log:\n" << ReadTextFile(log_);
  desktop_services.reset();
  bus.Stop();
  EXPECT_TRUE(Leftovers().empty());
  ExpectNothingLeftOnDisk();
}

// A file the program could not show is refused when packing, not found out at the user's start.
TEST_F(AuthorIconTest, KvrPackRefusesAnIconThatIsNoPicture) {
  const fs::path text = scratch_ / "icon.png";
  WriteTextFile(text, "not a picture");
  const std::string output = Quote((scratch_ / "pub/x").string());
  ToolRun run =
      RunTool(kPack, "--shell " + Quote(kShell.string()) + " --icon " + Quote(text.string()) + " --output " + output);
  EXPECT_EQ(run.status, 2) << run.output;
  EXPECT_NE(run.output.find("is not a picture the program can show"), std::string::npos) << run.output;
  EXPECT_FALSE(fs::exists(scratch_ / "pub/x"));
  run = RunTool(kPack, "--icon " + Quote((scratch_ / "none.png").string()) + " --output " + output);
  EXPECT_EQ(run.status, 2) << run.output;
  EXPECT_NE(run.output.find("icon not found"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace kestrune
