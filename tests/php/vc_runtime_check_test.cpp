/*
 * Tests the Visual C++ runtime check against a fake registry and a file-backed one.
 * IsVCRuntimeInstalled passes when an "Installed" value under either of two local-machine keys is
 * the DWORD 1. CheckVCRuntime shows a task dialog when the runtime is missing, and the button
 * chosen decides whether the start ends with an Error and whether the download address is opened.
 */
#include "php/vc_runtime_check.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "platform/os/registry/registry_store_file.h"
#include "support/platform/os/fake_registry.h"
#include "support/scratch_folder.h"

namespace kestrune {
namespace {

using os::RegistryRoot;
using os::RegistryValue;

// The same runtime key, under the 32-bit registry view and under the plain one.
constexpr const char* kWowKey = "SOFTWARE\\WOW6432Node\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x86";
constexpr const char* kPlainKey = "SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x86";

TEST(VCRuntimeCheckTest, EitherKeyWithInstalledOnePasses) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, RegistryValue>> seeds;
    bool installed;
  };
  const Case cases[] = {
      {"nothing", {}, false},
      {"32-bit view only", {{kWowKey, RegistryValue::DWord(1)}}, true},
      {"plain key only", {{kPlainKey, RegistryValue::DWord(1)}}, true},
      {"zero", {{kWowKey, RegistryValue::DWord(0)}}, false},
      {"zero then one", {{kWowKey, RegistryValue::DWord(0)}, {kPlainKey, RegistryValue::DWord(1)}}, true},
      {"text instead of a number", {{kWowKey, RegistryValue::String("1")}}, false},
  };
  for (const auto& c : cases) {
    os::FakeRegistry registry;
    // Each seed sets the "Installed" value of its key.
    for (const auto& [key, value] : c.seeds) registry.Seed(RegistryRoot::kLocalMachine, key, "Installed", value);
    // A zero or a string "1" does not count; a 1 under either key is enough, even when the other
    // holds 0.
    EXPECT_EQ(IsVCRuntimeInstalled(registry), c.installed) << c.name;
  }
}

TEST(VCRuntimeCheckTest, TheRuntimeCountsAsPresentOnThisPlatform) {
  testing::ScratchFolder scratch;
  // A registry store file in an empty scratch folder, with nothing seeded.
  os::RegistryStoreFile registry(scratch / "registry.store");
  bool asked = false;
  EXPECT_NO_THROW(CheckVCRuntime(registry,
                                 [&](const TaskDialogContent&) {
                                   asked = true;
                                   return std::optional<int>();
                                 },
                                 {}));
  // Even so, the dialog is never shown on this platform.
  EXPECT_FALSE(asked);
}

TEST(VCRuntimeCheckTest, TheDialogsOutcomeDecidesWhetherTheStartEnds) {
  struct Case {
    const char* name;
    std::optional<int> choice;
    bool ends;
    bool opens_download;
  };
  const Case cases[] = {
      {"Download", kVCRuntimeDownload, true, true},
      {"Ignore", kVCRuntimeIgnore, false, false},
      {"Quit or closed (the cancel result)", kVCRuntimeQuit, true, false},
      {"not shown", std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    // With an unseeded fake registry the dialog is shown in every case.
    os::FakeRegistry registry;
    TaskDialogContent shown;
    std::vector<std::string> opened;
    auto check = [&] {
      CheckVCRuntime(
          registry,
          [&](const TaskDialogContent& content) {
            shown = content;
            return c.choice;
          },
          [&](const std::string& url) {
            opened.push_back(url);
            // The opener only records the address it is given.
            return false;
          });
    };
    if (c.ends) {
      try {
        check();
        ADD_FAILURE() << c.name << ": the start went on";
      } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Missing Visual C++ Runtime. Cannot continue.") << c.name;
      }
    } else {
      EXPECT_NO_THROW(check()) << c.name;
    }
    EXPECT_EQ(opened.size(), c.opens_download ? 1u : 0u) << c.name;
    EXPECT_EQ(shown.window_caption, "Visual C++ Redistributable Missing") << c.name;
    ASSERT_EQ(shown.buttons.size(), 3u);
    EXPECT_EQ(shown.buttons[0].caption, "Download");
    // The third button is the one that yields 2, the cancel result that the Quit case returns.
    EXPECT_EQ(shown.buttons[2].result, 2);
  }
}

}  // namespace
}  // namespace kestrune
