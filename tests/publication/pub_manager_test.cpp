// The publication manager as created: settings reads give defaults before the package opens,
// notifications go through the main thread, and the state component is wired to its document.
#include "publication/pub_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <thread>

#include "base/error.h"
#include "publication/settings_reader.h"
#include "support/manager_fixture.h"
#include "support/other_thread.h"
#include "support/pub_manager_test_access.h"

namespace kestrune {
namespace {

// Before a package is open, every settings section node is the settings root itself. Each lookup
// therefore searches an empty document and returns its default.
TEST(PubManagerTest, CreatedEmptyWithDefaults) {
  testing::FakeServices fakes;
  TZVPubManager manager(fakes.Make());
  ASSERT_NE(PubManagerTestAccess::SettingsDocument(manager).Root(), nullptr);
  EXPECT_EQ(PubManagerTestAccess::SettingsDocument(manager).Root()->name(), "zvpub");
  EXPECT_EQ(manager.StateDocument().Root()->name(), "zvpub");
  // All five section nodes point at the same root until a package supplies real sections.
  for (const xml::Node* node : {PubManagerTestAccess::GeneralNode(manager), PubManagerTestAccess::LocalNode(manager),
                                PubManagerTestAccess::PropfichNode(manager), PubManagerTestAccess::TocNode(manager),
                                PubManagerTestAccess::TempFichNode(manager)})
    EXPECT_EQ(node, PubManagerTestAccess::SettingsDocument(manager).Root());
  EXPECT_TRUE(ReadBoolSetting(PubManagerTestAccess::GeneralNode(manager), "vcach", true));
  EXPECT_EQ(ReadTextSetting(PubManagerTestAccess::GeneralNode(manager), "subfoldername", "Data\\"), "Data\\");
  EXPECT_EQ(manager.GetLocalString("SBack"), "Back");
  EXPECT_EQ(manager.PHPDllName(), "php5.dll");
  EXPECT_FALSE(manager.Closing());
  EXPECT_TRUE(manager.TempFiles().empty());
  EXPECT_EQ(manager.Scripts(), nullptr);
  EXPECT_EQ(manager.MainForm(), nullptr);
  EXPECT_NE(manager.NotificationCenter(), nullptr);
}

// The start, the close and the main thread's state belong to the main thread: from another
// thread they refuse before touching anything.
TEST(PubManagerTest, MainThreadWorkRefusesOtherThreads) {
  testing::FakeServices fakes;
  TZVPubManager manager(fakes.Make());
  const struct {
    const char* name;
    std::function<void()> call;
  } cases[] = {
      {"start", [&manager] { manager.LoadPublicationSettings(); }},
      {"close", [&manager] { manager.ClosePublication(false); }},
      {"main form", [&manager] { (void)manager.MainForm(); }},
      {"set main form", [&manager] { manager.SetMainForm(nullptr); }},
      {"temporary files", [&manager] { (void)manager.TempFiles(); }},
      {"state file", [&manager] { (void)manager.State(); }},
  };
  // Each call is run away from the main thread. The checks after the loop show that the refused
  // calls made no temporary folder and set neither the closed flag nor the closing flag.
  for (const auto& c : cases) EXPECT_TRUE(testing::RefusedOnAnotherThread(c.call)) << c.name;
  EXPECT_TRUE(manager.PublicationTempFolder().empty());
  EXPECT_FALSE(manager.PublicationClosed());
  EXPECT_FALSE(manager.Closing());
}

TEST(PubManagerTest, MissingServicesAreRefused) {
  testing::FakeServices fakes;
  PubManagerServices services = fakes.Make();
  services.ui = nullptr;
  // Construction checks its services and throws Error when the UI service is null.
  EXPECT_THROW(TZVPubManager{services}, Error);
}

TEST(PubManagerTest, NotificationsArePresentedOnTheMainThreadInOrder) {
  testing::FakeServices fakes;
  TZVPubManager manager(fakes.Make());
  ASSERT_NE(fakes.notifications, nullptr);
  manager.ShowNotification("First", "one");
  // The second notification is shown from another thread, and joining first ensures its call has
  // returned before the checks.
  std::thread([&] { manager.ShowNotification("Second", "two"); }).join();
  // Nothing is presented before the fake UI's message loop runs, so both calls only queue work for
  // the main thread, which then presents it in call order.
  EXPECT_TRUE(fakes.notifications->presented.empty());
  fakes.ui.ProcessMessages();
  ASSERT_EQ(fakes.notifications->presented.size(), 2u);
  const auto& first = fakes.notifications->presented[0];
  const auto& second = fakes.notifications->presented[1];
  EXPECT_EQ(first.title, "First");
  EXPECT_EQ(first.body, "one");
  EXPECT_EQ(second.title, "Second");
  // Each notification gets a name made of KVR and 32 lowercase hex digits, and each call gets a
  // different name.
  const std::regex name("KVR[0-9a-f]{32}");
  EXPECT_TRUE(std::regex_match(first.name, name)) << first.name;
  EXPECT_TRUE(std::regex_match(second.name, name)) << second.name;
  EXPECT_NE(first.name, second.name);
}

TEST(PubManagerTest, NoCentreMeansNothingQueued) {
  {
    testing::FakeServices fakes;
    // With the reported system version 6.1 the manager creates no notification centre, and showing
    // a notification then posts nothing.
    fakes.version = os::FixedVersionProvider(os::OsVersion{6, 1});
    TZVPubManager manager(fakes.Make());
    EXPECT_EQ(manager.NotificationCenter(), nullptr);
    manager.ShowNotification("t", "b");
    EXPECT_EQ(fakes.ui.pending(), 0u);
  }
  {
    testing::FakeServices fakes;
    PubManagerServices services = fakes.Make();
    // A centre connection that throws does not stop construction; the manager simply has no
    // centre.
    services.connect_notifications = []() -> std::unique_ptr<os::NotificationCentre> { throw Error("no session bus"); };
    TZVPubManager manager(services);
    EXPECT_EQ(manager.NotificationCenter(), nullptr);
    manager.ShowNotification("t", "b");
    EXPECT_EQ(fakes.ui.pending(), 0u);
  }
}

TEST(PubManagerTest, RestoreBringsBackOnlyAnOpenDialog) {
  testing::FakeServices fakes;
  TZVPubManager manager(fakes.Make());
  // With no HTML dialog open, a restore activates nothing. Once the fake reports an open dialog,
  // one restore activates it exactly once.
  manager.ApplicationRestore();
  EXPECT_EQ(fakes.ui.dialog_activations(), 0);
  fakes.ui.SetHasHtmlDialog(true);
  manager.ApplicationRestore();
  EXPECT_EQ(fakes.ui.dialog_activations(), 1);
}

TEST(PubManagerTest, StateFileIsPlacedSavedAndLoaded) {
  testing::FakeServices fakes;
  StatePlaceInputs inputs;
  inputs.local_app_data = fakes.scratch.path() / "appdata";
  inputs.pub_id = "PUB1";
  inputs.executable = fakes.scratch.path() / "pub.bin";
  {
    TZVPubManager manager(fakes.Make());
    // The state file's place comes from the local application data folder, the publication id and
    // the executable. Both the folder and the file name end in the id.
    manager.SetUpStateFile(inputs, {});
    EXPECT_TRUE(manager.StorageFolder().ends_with("/PUB1/")) << manager.StorageFolder();
    EXPECT_TRUE(manager.StateFileName().ends_with("/PUB1/state.zvd")) << manager.StateFileName();
    // The folder is created first so that the save at the end of this scope has somewhere to
    // write.
    ASSERT_TRUE(manager.State()->CreateStorageFolder());
    manager.Variables().SetPubVariable("colour", "blue", true);
    manager.SaveStateFile();
  }
  TZVPubManager manager(fakes.Make());
  // A manager whose state file has no place yet throws on load rather than reading anywhere.
  EXPECT_THROW(manager.LoadStateFile(), Error);
  manager.SetUpStateFile(inputs, {});
  ASSERT_TRUE(manager.LoadStateFile());
  EXPECT_EQ(manager.Variables().GetPubVariable("colour", ""), "blue");
}

// Four threads each write a 100-character string of a single letter, from 'a' to 'd'. A read that
// mixed two writers would hold two letters, so find_first_not_of returning npos shows that every
// read is whole.
TEST(PubManagerTest, PhpFieldsStayWholeUnderConcurrentWriters) {
  testing::FakeServices fakes;
  TZVPubManager manager(fakes.Make());
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      const std::string value(100, static_cast<char>('a' + t));
      for (int n = 0; n < 500; ++n) {
        manager.SetPHPScriptFolder(value);
        manager.SetLastPHPError(value);
        const std::string read = manager.PHPScriptFolder();
        EXPECT_EQ(read.find_first_not_of(read[0]), std::string::npos);
      }
    });
  for (auto& writer : writers) writer.join();
  // Whichever thread wrote last, the error text keeps all 100 characters.
  EXPECT_EQ(manager.LastPHPError().size(), 100u);
}

}  // namespace
}  // namespace kestrune
