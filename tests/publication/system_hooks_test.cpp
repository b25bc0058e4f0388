/*
 * Checks the small system helpers one behaviour at a time. It covers deciding kiosk printing from
 * a variable lookup, telling the shell's own child processes from others by path, and starting
 * processes inside a fake virtual environment whose recorded call list shows what was switched,
 * attached and detached. It also covers registry writes, random hex identifiers, absolute path
 * detection, and mapping shell folder numbers to folders built from HOME and XDG_DATA_HOME.
 */
#include "publication/system_hooks.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "support/fake_folder_environment.h"
#include "support/platform/virt/fake_virtual_environment.h"

namespace kestrune {
namespace {

TEST(KioskPrintTest, KioskModeNeedsExactlyOneAndCopiesFallBackToOne) {
  struct Case {
    std::map<std::string, std::string> variables;
    bool kiosk;
    int copies;
  };
  const Case cases[] = {
      {{}, false, 1},
      {{{"KioskPrintEnabled", "1"}}, true, 1},
      {{{"KioskPrintEnabled", "1"}, {"KioskPrintCopies", "3"}}, true, 3},
      {{{"KioskPrintEnabled", "1"}, {"KioskPrintCopies", "abc"}}, true, 1},
      {{{"KioskPrintEnabled", "1"}, {"KioskPrintCopies", "0"}}, true, 1},
      {{{"KioskPrintEnabled", "1"}, {"KioskPrintCopies", "99999999999"}}, true, 1},
      {{{"KioskPrintEnabled", "true"}, {"KioskPrintCopies", "3"}}, false, 1},
      {{{"KioskPrintEnabled", " 1"}}, false, 1},
  };
  // Kiosk mode needs KioskPrintEnabled to be exactly "1". Copies are kept only when they parse as
  // a positive 32-bit number, so 99999999999 overflows to 1. When kiosk is off, copies stay 1 even
  // if "3" is given.
  for (const auto& c : cases) {
    // The lookup returns nullopt for names missing from the map, which is how the first case has
    // no variables at all.
    auto policy = DecideKioskPrint([&](std::string_view name) -> std::optional<std::string> {
      auto it = c.variables.find(std::string(name));
      if (it == c.variables.end()) return std::nullopt;
      return it->second;
    });
    std::string label = c.variables.count("KioskPrintCopies") ? c.variables.at("KioskPrintCopies") : "-";
    EXPECT_EQ(policy.kiosk, c.kiosk) << label;
    EXPECT_EQ(policy.copies, c.copies) << label;
  }
}

TEST(OwnChildTest, TheProgramPathItselfIsCompared) {
  const std::filesystem::path exe = "/opt/app/kestrune";
  EXPECT_TRUE(IsOwnChild("/opt/app/kestrune", exe));
  // Paths are compared after lexical normalization, so the "." and "sub/.." parts resolve to the
  // same program.
  EXPECT_TRUE(IsOwnChild("/opt/app/./sub/../kestrune", exe));
  EXPECT_FALSE(IsOwnChild("/usr/bin/helper", exe)) << "a program whose arguments name the shell is not its child";
  // A path that only starts with the program's path names a different program.
  EXPECT_FALSE(IsOwnChild("/opt/app/kestrune-helper", exe));
  EXPECT_FALSE(IsOwnChild("", exe));
}

TEST(OwnChildTest, OwnChildrenAreAttachedAndOthersDetached) {
  virt::FakeVirtualEnvironment environment;
  const uint8_t image[] = {'M'};
  // A one-byte image is enough for the fake environment's Init.
  ASSERT_TRUE(environment.Init(image));
  auto own = StartProcessInEnvironment(environment, "/opt/app/kestrune", "/opt/app/kestrune", [&] {
    EXPECT_TRUE(environment.IsOptionEnabled(2)) << "option 2 is on while an own child starts";
    return std::optional<pid_t>(100);
  });
  EXPECT_EQ(own, 100);
  EXPECT_FALSE(environment.IsOptionEnabled(2));
  StartProcessInEnvironment(environment, "/usr/bin/php-cgi", "/opt/app/kestrune",
                            [] { return std::optional<pid_t>(200); });
  StartProcessInEnvironment(environment, "/opt/app/kestrune", "/opt/app/kestrune",
                            [] { return std::optional<pid_t>(100); });
  EXPECT_FALSE(
      StartProcessInEnvironment(environment, "/bin/x", "/opt/app/kestrune", [] { return std::optional<pid_t>(); }));
  // The first own start turns option 2 on, then off, then attaches 100. php-cgi is detached as
  // 200. The second own start with pid 100 only toggles option 2 again, with no second attach. The
  // failed start returns an empty result and records no call.
  EXPECT_EQ(environment.calls(),
            (std::vector<std::string>{"Init", "EnableOption(2,on)", "EnableOption(2,off)", "AttachToProcess(100)",
                                      "DetachFromProcess(200)", "EnableOption(2,on)", "EnableOption(2,off)"}));
}

TEST(SystemHelpersTest, VirtualRegistryValuesAreWrittenInOrder) {
  virt::FakeVirtualEnvironment environment;
  const uint8_t image[] = {'M'};
  ASSERT_TRUE(environment.Init(image));
  // Three values, two under the same key, are written in the order given. All of them land under
  // the current-user root.
  CreateVirtualRegistryValues(environment,
                              {{{"Software\\A", "one"}, {"Software\\B", "two"}, {"Software\\A", "three"}}});
  using os::RegistryRoot;
  using os::RegistryValue;
  EXPECT_EQ(environment.RegistryValueAt(RegistryRoot::kCurrentUser, "Software\\A", "one"), RegistryValue::DWord(0));
  EXPECT_EQ(environment.RegistryValueAt(RegistryRoot::kCurrentUser, "Software\\B", "two"), RegistryValue::DWord(1));
  EXPECT_EQ(environment.RegistryValueAt(RegistryRoot::kCurrentUser, "Software\\A", "three"), RegistryValue::DWord(1));
  // With a null environment the write reports failure by returning false.
  EXPECT_FALSE(WriteRegistryDWord(nullptr, "x", 1));
}

TEST(SystemHelpersTest, RandomHexIdsAndAbsolutePaths) {
  const std::string id = NewRandomHexId();
  // An id is sixteen upper-case hex digits, and two calls in a row differ.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{16}"))) << id;
  EXPECT_NE(NewRandomHexId(), NewRandomHexId());

  struct Case {
    const char* path;
    bool absolute;
  };
  const Case cases[] = {{"/home/u/app/Data", true}, {"/", true}, {"Data/", false},    {"Data\\", false},
                        {"file.txt", false},        {"", false}, {"C:\\Data", false}, {"\\\\server\\share", false}};
  // Only paths starting with "/" count as absolute. Drive letters, UNC names and relative names
  // ending in a separator do not.
  for (const auto& c : cases) EXPECT_EQ(IsAbsolutePath(c.path), c.absolute) << c.path;
}

TEST(SystemHelpersTest, SpecialFoldersByShellFolderNumber) {
  // Only HOME and XDG_DATA_HOME are set, so every expected folder is built from these two.
  testing::FakeFolderEnvironment fake{{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/data"}}};
  const auto env = fake.Get();
  struct Case {
    int csidl;
    std::string folder;
  };
  const Case cases[] = {
      {kCsidlLocalAppData, "/data"},
      {kCsidlLocalAppData | 0x8000, "/data"},  // "create" flag
      {kCsidlCommonAppData, "/home/u/.cache"},
      {kCsidlPersonal, "/home/u/Documents"},
      {0x00, ""},  // the desktop has no place here
      {0x26, ""},  // program files
  };
  // The 0x8000 flag is ignored when mapping, and numbers without a place here give an empty
  // string.
  for (const auto& c : cases) EXPECT_EQ(GetSpecialFolder(c.csidl, env), c.folder) << c.csidl;
}

}  // namespace
}  // namespace kestrune
