// The PHP side of a publication's start on the manager's fakes: the run-time check while the
// package opens, the IPC server's name and the pool's sizes, php.ini and the shell's library.
#include "php/publication_php_start.h"

#include <gtest/gtest.h>

#include <regex>

#include "php/php_pool_defaults.h"
#include "php/php_shell_library.h"
#include "php/vc_runtime_check.h"
#include "support/package_fixture.h"
#include "support/publication_test_fakes.h"
#include "support/scratch_folder.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::TestPackage;

// Returns the services with a new PublicationPhpStart as their PHP side, so a manager built from
// them runs the PHP steps these tests check; the services are taken by value, and the caller's
// copy stays without it.
PubManagerServices WithPhpSide(PubManagerServices services) {
  services.php_side = std::make_shared<PublicationPhpStart>();
  return services;
}

// Each test gets new fakes; Start writes the package, gives the services the publication's fakes,
// then opens the package and loads its settings.
class PublicationPhpStartTest : public ::testing::Test {
 protected:
  // Opens the package and starts the publication on the fakes, with the PHP side.
  std::unique_ptr<TZVPubManager> Start(const TestPackage& package) {
    path_ = testing::WriteTestPublication(fakes_, package);
    PubManagerServices services = fakes_.Make();
    // Install works on the services before they are handed to the manager, so the manager gets the
    // fakes that record the IPC names and pools the tests read afterwards.
    publication_.Install(services);
    auto manager = std::make_unique<TZVPubManager>(WithPhpSide(services));
    // The package is opened before its settings are loaded; the tests keep this order.
    manager->OpenPackage(path_);
    manager->LoadPublicationSettings();
    return manager;
  }
  // The folder holding the written publication, with a trailing slash; for "/t/p.exe" it gives
  // "/t/".
  std::string ExeFolder() const { return fs::path(path_).parent_path().string() + "/"; }

  testing::FakeServices fakes_;
  testing::PublicationFakes publication_;
  std::string path_;
};

TEST_F(PublicationPhpStartTest, IpcServerNameAndPoolSizes) {
  auto manager = Start(TestPackage{});
  // Exactly one IPC server name is recorded, and the manager reports that same name.
  ASSERT_EQ(publication_.ipc_names.size(), 1u);
  EXPECT_EQ(manager->IPCServerName(), publication_.ipc_names[0]);
  // The form NewIpcServerName gives, the one the IPC server's own tests hold it to.
  EXPECT_TRUE(std::regex_match(manager->IPCServerName(),
                               std::regex("KVRShared[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
      << manager->IPCServerName();
  ASSERT_EQ(publication_.pools.size(), 1u);
  // The pool runs php-cgi.dat from the data folder.
  EXPECT_EQ(publication_.pools[0].interpreter_path, manager->DataFolder() + "php-cgi.dat");
  EXPECT_EQ(publication_.pools[0].pool_size, 8);
  EXPECT_EQ(publication_.pools[0].requests_per_process, 400);
  // The literal 400 and the shared constant are both checked, so changing either one makes this
  // test fail.
  EXPECT_EQ(publication_.pools[0].requests_per_process, kPhpRequestsPerProcess);
  EXPECT_EQ(publication_.pools[0].timeout_ms, 20000);
}

// The fake registry has no run-time: the dialog's answer decides.
TEST_F(PublicationPhpStartTest, MissingRuntimeEndsTheOpeningUnlessIgnored) {
  // The manager is built by hand here, because the dialog must be replaced before the manager gets
  // the services.
  path_ = testing::WriteTestPublication(fakes_, TestPackage{});
  PubManagerServices services = WithPhpSide(fakes_.Make());
  int asked = 0;
  // Counts how often the dialog is shown, and answers quit every time.
  services.show_dialog = [&asked](const TaskDialogContent&) {
    ++asked;
    return std::optional<int>(kVCRuntimeQuit);
  };
  TZVPubManager manager(services);
  try {
    manager.OpenPackage(path_);
    ADD_FAILURE() << "opened without the run-time";
  } catch (const Error& error) {
    // Quitting ends the opening with the missing run-time message.
    EXPECT_EQ(std::string(error.what()), kMissingVCRuntimeMessage);
  }
  // The dialog is shown once for the one opening.
  EXPECT_EQ(asked, 1);

  // The same services now answer ignore, so a second manager opens the same package without
  // throwing.
  services.show_dialog = [](const TaskDialogContent&) { return std::optional<int>(kVCRuntimeIgnore); };
  TZVPubManager going_on(services);
  EXPECT_NO_THROW(going_on.OpenPackage(path_));
}

TEST_F(PublicationPhpStartTest, PhpIniGetsRealFoldersAndCrLfLines) {
  TestPackage package;
  package.site.push_back({"php.ini",
                          "extension_dir=\"%KVRPHPEXEPATH%/ext\"\n"
                          "doc_root=%KVRPHPDATAPATH%;%KVRPHPDATAPATH%\r\n"
                          "session.save_path=%KVRPHPSTORAGEPATH%\r"
                          "upload_tmp_dir=%KVRPHPTEMPPATH%\n"
                          "sys_temp_dir=%KVRPHPVIRTUALTEMP%\n"
                          "; %kvrphpexepath% is not a placeholder"});
  auto manager = Start(package);
  // The folders end in a slash, and the placeholders take them without it: "D/" becomes "D".
  const std::string data = manager->DataFolder().substr(0, manager->DataFolder().size() - 1);
  const std::string storage = manager->StorageFolder().substr(0, manager->StorageFolder().size() - 1);
  const std::string temp = manager->PublicationTempFolder().substr(0, manager->PublicationTempFolder().size() - 1);
  const std::string exe = ExeFolder().substr(0, ExeFolder().size() - 1);
  const std::string ini_path = manager->DataFolder() + "php-cgi-fcgi.ini";
  // Every line ends in CRLF, whether it ended in \n, \r\n, \r or nothing. Each upper-case
  // placeholder is replaced, including both on one line, and the lower-case one is left as it is.
  // %KVRPHPVIRTUALTEMP% becomes the exe folder plus "/KvrTemp", and the auto_prepend_file line is
  // added last.
  EXPECT_EQ(fakes_.environment.FileContent(ini_path), "extension_dir=\"" + exe +
                                                          "/ext\"\r\n"
                                                          "doc_root=" +
                                                          data + ";" + data +
                                                          "\r\n"
                                                          "session.save_path=" +
                                                          storage +
                                                          "\r\n"
                                                          "upload_tmp_dir=" +
                                                          temp +
                                                          "\r\n"
                                                          "sys_temp_dir=" +
                                                          exe +
                                                          "/KvrTemp\r\n"
                                                          "; %kvrphpexepath% is not a placeholder\r\n"
                                                          "auto_prepend_file = \"" +
                                                          temp + "/kestrune-shell.php\"\r\n");
  // The written php.ini is hidden.
  EXPECT_TRUE(fakes_.environment.IsHidden(ini_path));
  // No post_max_size line: request bodies are refused above PHP's own limit.
  EXPECT_EQ(manager->PhpPostMaxSize(), std::optional<uint64_t>(8u << 20));
  // The shell's PHP side, which that line loads before every script, is a real private file.
  EXPECT_EQ(testing::ReadTextFile(temp + "/kestrune-shell.php"), std::string(PhpShellLibrarySource()));

  // A second publication on new fakes, whose package has no php.ini.
  testing::FakeServices without;
  TestPackage no_ini;
  const std::string path = testing::WriteTestPublication(without, no_ini);
  TZVPubManager bare(WithPhpSide(without.Make()));
  bare.OpenPackage(path);
  bare.LoadPublicationSettings();
  // Here the temp folder keeps its trailing slash and "kestrune-shell.php" is appended to it
  // directly, so the path is the same as in the case above.
  EXPECT_EQ(without.environment.FileContent(bare.DataFolder() + "php-cgi-fcgi.ini"),
            "auto_prepend_file = \"" + bare.PublicationTempFolder() + "kestrune-shell.php\"\r\n")
      << "a missing php.ini gives a file that loads only the shell's PHP side";
}

}  // namespace
}  // namespace kestrune
