// ExecutePHPScript through the publication's real FastCGI pool: the output comes back, and the
// file that held the code is gone afterwards, whatever the code did.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "php/php_shell_library.h"
#include "php/publication_php_services.h"
#include "platform/virt/disk_virtual_environment.h"
#include "publication/pub_manager.h"
#include "script/script_calls.h"
#include "script/zv_library.h"
#include "support/package_fixture.h"
#include "support/zv_host_publication.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using scripter::Engine;
using scripter::Variant;

// Each test gets its own run folder, a disk virtual environment over it, and a test publication
// whose site carries a php.ini. The manager gets PHP services for that folder, opens the package
// and loads its settings, and the script library is then hosted on it.
class ZvPhpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run_folder_ = fakes_.scratch.path() / "run";
    fs::create_directory(run_folder_);
    ::chmod(run_folder_.c_str(), 0700);
    environment_ = std::make_unique<virt::DiskVirtualEnvironment>(run_folder_);
    testing::TestPackage package;
    package.site = {{"php.ini", "display_errors=1\n"}};
    const std::string path = testing::WriteTestPublication(fakes_, package);
    PubManagerServices services = fakes_.Make(false);
    services.virtual_environment = environment_.get();
    PhpServicesOptions php;
    php.run_folder = run_folder_;
    // Half a second of grace for the pool's processes keeps each teardown short.
    php.terminate_grace = 500ms;
    InstallPhpServices(services, php);
    manager_ = std::make_unique<TZVPubManager>(std::move(services));
    // The package has to be open before its settings can be loaded.
    manager_->OpenPackage(path);
    manager_->LoadPublicationSettings();
    TheZvHost() = ZvHost{};
    testing::HostZvPublication(manager_.get());
  }
  // The host is cleared before the publication closes, and the environment goes last because the
  // services given to the manager hold only a raw pointer to it.
  void TearDown() override {
    TheZvHost() = ZvHost{};
    if (manager_) manager_->ClosePublication(false);
    manager_.reset();
    environment_.reset();
  }

  // Lists every .php file left anywhere under the publication's temporary folder.
  std::vector<std::string> PhpFilesLeft() const {
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(manager_->PublicationTempFolder()))
      // The shell's own PHP side stays for the whole run.
      if (entry.path().extension() == ".php" && entry.path().filename() != kPhpShellLibraryFileName)
        left.push_back(entry.path().string());
    return left;
  }

  // The PHP text goes in as an argument of the script routine, not into its source, so quotes and
  // other characters in it need no escaping.
  std::string Run(const std::string& php_code) {
    RegisterShellScriptLibraries();
    Engine engine;
    SetupScripter(engine);
    engine.main_script().SetSourceUtf8(
        "function Run(code: string): string; begin Result := ExecutePHPScript(code); end;");
    engine.Compile();
    const Variant args[] = {Variant::FromUtf8(php_code)};
    return engine.ExecuteSubroutine(u"Run", args).ToUtf8();
  }

  testing::FakeServices fakes_;
  fs::path run_folder_;
  std::unique_ptr<virt::DiskVirtualEnvironment> environment_;
  std::unique_ptr<TZVPubManager> manager_;
};

TEST_F(ZvPhpTest, OutputComesBackAndTheCodeFileGoes) {
  ASSERT_FALSE(manager_->PublicationTempFolder().empty());
  // The two basenames match only if the code runs from its own file as the request's script.
  EXPECT_EQ(Run("<?php echo 'sum=', 1 + 2, ' ', basename(__FILE__) === basename($_SERVER['SCRIPT_FILENAME']) "
                "? 'named' : 'unnamed';"),
            "sum=3 named");
  EXPECT_TRUE(PhpFilesLeft().empty());
  // Two runs, two names; each file private while it exists.
  const std::string first = Run("<?php $s = stat(__FILE__); echo basename(__FILE__), ':', decoct($s['mode'] & 0777);");
  const std::string second = Run("<?php echo basename(__FILE__), ':';");
  EXPECT_TRUE(first.ends_with(":600")) << first;
  // The part before the colon is the file's name, so the two runs must have used different files.
  EXPECT_NE(first.substr(0, first.find(':')), second.substr(0, second.find(':')));
  // Code that fails still leaves nothing behind.
  Run("<?php throw new Exception('boom');");
  Run("<?php exit(3);");
  EXPECT_EQ(Run("<?php echo 'Grüße';"), "Grüße");
  EXPECT_TRUE(PhpFilesLeft().empty());
}

}  // namespace
}  // namespace kestrune
