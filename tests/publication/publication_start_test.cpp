// Starting a publication from an opened package: settings into fields, the temporary folder,
// the log and storage places, start-up variables, the PHP side's steps (extension libraries,
// IPC server, pool, configuration) and the site archive's virtual folders and marked files.
#include "publication/publication_start.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/text.h"
#include "platform/os/files/run_folder.h"
#include "platform/virt/disk_virtual_environment.h"
#include "publication/folders.h"
#include "publication/runtime_options.h"
#include "support/package_fixture.h"
#include "support/publication_test_fakes.h"
#include "support/scratch_folder.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::TestPackage;

// Wraps the given general settings verbatim in a zvpub document with an empty local section, so a
// malformed fragment gives a malformed settings document.
std::string Settings(const std::string& general) { return "<zvpub><general>" + general + "</general><local/></zvpub>"; }

// Counts exact matches only, so a recorded call such as "CreateVirtualDirectory(<folder>)" must be
// given in full to be counted.
int Count(const std::vector<std::string>& calls, const std::string& call) {
  return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

class PublicationStartTest : public ::testing::Test {
 protected:
  // Opens the package and starts the publication on the fakes.
  std::unique_ptr<TZVPubManager> Start(const TestPackage& package, virt::VirtualEnvironment* environment = nullptr) {
    // The publication fakes are installed on the services before the manager is built from them,
    // and a given environment replaces the fakes' one. Each call overwrites path_ with the newly
    // written package.
    path_ = testing::WriteTestPublication(fakes_, package);
    PubManagerServices services = fakes_.Make();
    if (environment) services.virtual_environment = environment;
    publication_.Install(services);
    auto manager = std::make_unique<TZVPubManager>(services);
    manager->OpenPackage(path_);
    manager->LoadPublicationSettings();
    return manager;
  }
  // Answers the message of any std::exception the start throws, or "(started)" when it runs
  // through; the started manager is discarded.
  std::string StartFailure(const TestPackage& package) {
    try {
      Start(package);
    } catch (const std::exception& error) {
      return error.what();
    }
    return "(started)";
  }
  std::string Root() const { return fakes_.scratch.path().string(); }
  // Folder of the publication file with a trailing slash; the tests expect it as the portable
  // storage folder and as the folder the PHP configuration is written in.
  std::string ExeFolder() const { return fs::path(path_).parent_path().string() + "/"; }

  testing::FakeServices fakes_;
  testing::PublicationFakes publication_;
  std::string path_;
};

TEST_F(PublicationStartTest, SettingsBecomeFieldsWithTheirDefaults) {
  TestPackage defaults;
  defaults.settings = Settings("<PubID>P-1</PubID><defhome>ignored.htm</defhome>");
  auto manager = Start(defaults);
  EXPECT_EQ(manager->PubID(), "P-1");
  EXPECT_EQ(manager->ApplicationTitle(), "Application");
  EXPECT_TRUE(manager->StaticOnNewThread());
  EXPECT_FALSE(manager->RouterEnabled());
  EXPECT_FALSE(manager->PortableStorage());
  // defhome alone leaves DefaultHome empty; the second package shows it taking effect together
  // with rer True.
  EXPECT_EQ(manager->DefaultHome(), "") << "defhome needs rer";
  EXPECT_EQ(manager->RuntimeVersion(), 10000);
  EXPECT_EQ(manager->InternalBaseUrl(), "http://kestrune.invalid/");
  EXPECT_EQ(manager->PhpExtensionList(), ".PHP;.PHP5;.INC");
  EXPECT_EQ(manager->DebugLogFile(), "");
  EXPECT_EQ(manager->PHPExtensionFlag(), 1);

  // Each setting differs from its default. mmutti False turns StaticOnNewThread off, SecureProtoco
  // switches the base URL to https, and morephpext ";.PHTML" is appended to ".PHP;.PHP5;.INC".
  TestPackage all;
  all.settings = Settings(
      "<PubID>P-2</PubID><Title>My App</Title><ProgressLargeFiles>True</ProgressLargeFiles>"
      "<mmutti>False</mmutti><rrouter>True</rrouter><phpover>1</phpover><rer>True</rer>"
      "<defhome>start.php</defhome><NoWinResize>True</NoWinResize><RuntimeVersion>20301</RuntimeVersion>"
      "<SecureProtoco>True</SecureProtoco><defcharset>windows-1252</defcharset><morephpext>;.PHTML</morephpext>");
  // Reassigning manager destroys the first manager before this one is checked.
  manager = Start(all);
  EXPECT_EQ(manager->ApplicationTitle(), "My App");
  EXPECT_TRUE(manager->ProgressLargeFiles());
  EXPECT_FALSE(manager->StaticOnNewThread());
  EXPECT_TRUE(manager->RouterEnabled());
  EXPECT_TRUE(manager->PHPHeaderOverride());
  EXPECT_EQ(manager->DefaultHome(), "start.php");
  EXPECT_TRUE(manager->NoWinResize());
  EXPECT_EQ(manager->RuntimeVersion(), 20301);
  EXPECT_EQ(manager->InternalBaseUrl(), "https://kestrune.invalid/");
  EXPECT_EQ(manager->DefaultCharset(), "windows-1252");
  EXPECT_EQ(manager->PhpExtensionList(), ".PHP;.PHP5;.INC;.PHTML");
}

TEST_F(PublicationStartTest, MorePhpExtensionsAreAppendedAsWritten) {
  TestPackage package;
  package.settings = Settings("<PubID>P</PubID><morephpext>.PHTML</morephpext>");
  // No separator is added: ".PHP;.PHP5;.INC" plus ".PHTML" gives ".PHP;.PHP5;.INC.PHTML".
  EXPECT_EQ(Start(package)->PhpExtensionList(), ".PHP;.PHP5;.INC.PHTML");
}

TEST_F(PublicationStartTest, PubIdIsRequired) {
  TestPackage package;
  package.settings = Settings("<Title>No id</Title>");
  // Without PubID the settings' load throws, and this exact text is what the start reports.
  EXPECT_EQ(StartFailure(package), "Invalid application GUID");
}

TEST_F(PublicationStartTest, TemporaryFolderIsANewPrivateFolderEveryStart) {
  // A temporary folder whose own name ends with ".tmp" stays as it is.
  const std::string base = Root() + "/tmp/work.tmp";
  fs::create_directories(base);
  TestPackage package;
  // The package is written once and started twice, each time with fresh services and the same
  // variable lookup.
  path_ = testing::WriteTestPublication(fakes_, package);
  std::vector<std::string> folders;
  for (int run = 0; run < 2; ++run) {
    PubManagerServices services = fakes_.Make();
    // TMPDIR points at the prepared base, XDG_DATA_HOME at Root()/data, and every other variable
    // at Root()/home.
    services.folders.variable = [root = Root(), base](const char* name) -> std::optional<std::string> {
      if (std::string(name) == "TMPDIR") return base;
      if (std::string(name) == "XDG_DATA_HOME") return root + "/data";
      return root + "/home";
    };
    TZVPubManager manager(services);
    manager.OpenPackage(path_);
    manager.LoadPublicationSettings();
    const std::string folder = manager.PublicationTempFolder();
    // The new folder is created directly below the base with a "zvg" prefix and answered with a
    // trailing slash.
    EXPECT_TRUE(folder.starts_with(base + "/zvg")) << folder;
    EXPECT_EQ(folder.back(), '/');
    EXPECT_TRUE(fs::is_directory(folder));
    // The trailing slash is cut off before the mode is read; only the owner may enter the folder.
    EXPECT_EQ(testing::ModeBits(folder.substr(0, folder.size() - 1)), 0700u);
    folders.push_back(folder);
  }
  // Two starts with identical inputs must not share a temporary folder.
  EXPECT_NE(folders[0], folders[1]);
}

TEST_F(PublicationStartTest, TemporaryFolderThatCannotBeMadeRaisesString20) {
  TestPackage package;
  path_ = testing::WriteTestPublication(fakes_, package);
  // A regular file named as TMPDIR, so no folder can be made below it.
  const std::string blocker = fakes_.scratch.Write("not-a-folder", "file");
  PubManagerServices services = fakes_.Make();
  services.folders.variable = [blocker](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "TMPDIR") return blocker;
    return std::nullopt;
  };
  TZVPubManager manager(services);
  manager.OpenPackage(path_);
  try {
    manager.LoadPublicationSettings();
    // Reached only when the load does not throw.
    FAIL() << "started";
  } catch (const Error& error) {
    // The message names the path it tried: the TMPDIR value plus "/zvg".
    EXPECT_EQ(std::string(error.what()), "Cannot create temporary folder " + blocker + "/zvg");
  }
  // After the failure no temporary folder is recorded.
  EXPECT_EQ(manager.PublicationTempFolder(), "");
}

TEST_F(PublicationStartTest, DebugLogPathChangesOnlyTheFileName) {
  const struct {
    std::string executable, log;
  } cases[] = {
      {"/opt/app/shell", "/opt/app/shell.log"},
      {"/opt/app.exe.d/shell", "/opt/app.exe.d/shell.log"},
      {"/opt/tools.EXE/Run.exe", "/opt/tools.EXE/Run.exe.log"},
  };
  // ".log" is appended to the whole path: dots in folder names and an existing ".exe" are kept, so
  // "/opt/tools.EXE/Run.exe" gives "/opt/tools.EXE/Run.exe.log".
  for (const auto& c : cases) EXPECT_EQ(DebugLogPathFor(c.executable), c.log) << c.executable;

  TestPackage package;
  package.settings = Settings("<PubID>P</PubID><dbe>True</dbe>");
  // The publication sits in a folder whose name contains ".exe.", and its log path is still the
  // publication path plus ".log".
  path_ = testing::WriteTestPublication(fakes_, package, "my.exe.folder/publication");
  auto services = fakes_.Make();
  TZVPubManager manager(services);
  manager.OpenPackage(path_);
  manager.LoadPublicationSettings();
  EXPECT_EQ(manager.DebugLogFile(), path_ + ".log");
  EXPECT_TRUE(fs::exists(manager.DebugLogFile())) << "the start writes its log lines there";
}

TEST_F(PublicationStartTest, StorageAndStatePlaces) {
  TestPackage local;
  // UPrefFolder uses backslashes; the storage folder becomes XDG data, then Maker/Apps, then the
  // PubID, ending in a slash, with state.zvd inside it.
  local.settings = Settings("<PubID>ID7</PubID><UPrefFolder>Maker\\Apps</UPrefFolder>");
  auto manager = Start(local);
  EXPECT_EQ(manager->StorageFolder(), Root() + "/data/Maker/Apps/ID7/");
  EXPECT_EQ(manager->StateFileName(), Root() + "/data/Maker/Apps/ID7/state.zvd");
  EXPECT_TRUE(fs::is_directory(manager->StorageFolder())) << "the storage folder is made";

  TestPackage portable;
  // enablepob keeps storage beside the executable and names the state file after the publication
  // plus ".userpref".
  portable.settings = Settings("<PubID>ID8</PubID><enablepob>True</enablepob>");
  manager = Start(portable);
  EXPECT_EQ(manager->StorageFolder(), ExeFolder());
  EXPECT_EQ(manager->StateFileName(), path_ + ".userpref");
  EXPECT_FALSE(fs::exists(Root() + "/data/Kestrune/UserApplication/ID8")) << "no local folder in portable mode";

  TestPackage virtual_storage;
  virtual_storage.settings = Settings("<PubID>ID9</PubID><VirtStora>True</VirtStora>");
  manager = Start(virtual_storage);
  const std::string folder = Root() + "/data/Kestrune/UserApplication/ID9";
  // fakes_ is shared by all three starts, so its call list grows across them; ID9 appears only in
  // this start, so one matching call means one virtual folder was made.
  EXPECT_EQ(Count(fakes_.environment.calls(), "CreateVirtualDirectory(" + folder + ")"), 1);
  EXPECT_FALSE(fs::exists(folder)) << "a virtual storage folder is not made on disk";
}

TEST_F(PublicationStartTest, ScriptsAndStateLoadAndStartVariablesAreOfThisRunOnly) {
  TestPackage package;
  // A state file of an earlier run.
  {
    // Writes a state file as an earlier run would. It is placed by local_app_data and pub_id, and
    // it must be the place this package's start reads, or KeptValue would not come back.
    xml::Document state{"zvpub"};
    PubVariables variables(state);
    StatePlaceInputs inputs;
    inputs.local_app_data = Root() + "/data";
    inputs.pub_id = "T1";
    StateFile file(variables, inputs, {});
    variables.SetPubVariable("KeptValue", "from last run", true);
    file.SaveStateFile();
  }
  auto manager = Start(package);
  ASSERT_NE(publication_.scripts, nullptr);
  // The main script is loaded before the user script.
  EXPECT_EQ(publication_.scripts->loads(), (std::vector<std::string>{"main:main.zvx", "user:usermain.zvx"}));
  EXPECT_TRUE(manager->StateFileLoadRan());
  EXPECT_EQ(manager->Variables().GetPubVariable("KeptValue", ""), "from last run");

  const struct {
    std::string name, value;
  } expected[] = {
      {"ZVStartCurrentDirectory", fs::current_path().string()},
      {"ZVPubStorageLocation", manager->StorageFolder()},
      {"ZVPubTempPath", manager->PublicationTempFolder()},
      {"ZVPublicationFile", path_},
      // The folder PHP runs in: the virtual environment's mapping of the data folder.
      {"ZVPHPDataPath",
       WithTrailingSlash(manager->environment().MapPath(WithoutTrailingSlash(manager->DataFolder())).string())},
      {"ZVMyDocDirectory", Root() + "/home/Documents"},
      {"ZVRuntimeVersion", "10000"},
  };
  // The document that saving would write; none of the start variables may appear in it.
  const xml::Document saved = StateFile::BuildSavedDocument(manager->StateDocument(), false);
  const std::string saved_text = saved.SaveText();
  for (const auto& v : expected) {
    EXPECT_EQ(manager->Variables().GetPubVariable(v.name, "<none>"), v.value) << v.name;
    // Names are looked for in their folded form, which is the form used in the saved text.
    EXPECT_EQ(saved_text.find(FoldVariableName(v.name)), std::string::npos) << v.name << " would be stored";
  }
}

// What the PHP layer would answer, recorded into the fakes' event list.
class FakePhpSide final : public PublicationPhpSide {
 public:
  // Writes to the publication fakes' event log, so its steps can be checked in order against the
  // fakes' own events.
  explicit FakePhpSide(testing::EventLog& log) : log_(log) {}
  void CheckRuntime(const PubManagerServices&) override { log_.Add("runtime checked"); }
  std::string NewIpcServerName() override { return "KVRShared-fake"; }
  // Three distinct numbers, so each pool field can be traced to the pool the start made.
  PhpPoolSettings PoolSettings() override {
    PhpPoolSettings pool;
    pool.pool_size = 3;
    pool.requests_per_process = 5;
    pool.timeout_ms = 7;
    return pool;
  }
  void WriteConfiguration(TZVPubManager&, const std::string& executable_folder) override {
    log_.Add("php configured in " + executable_folder);
  }

 private:
  testing::EventLog& log_;
};

TEST_F(PublicationStartTest, PhpSideServicesProgressAndExtension) {
  TestPackage package;
  package.site.emplace_back("kvrphpext.dll", "extension");
  path_ = testing::WriteTestPublication(fakes_, package);
  PubManagerServices services = fakes_.Make();
  publication_.Install(services);
  // Set after Install, so this fake takes the place of the one the publication fakes put into the
  // services.
  services.php_side = std::make_shared<FakePhpSide>(publication_.log);
  auto manager = std::make_unique<TZVPubManager>(services);
  manager->OpenPackage(path_);
  manager->LoadPublicationSettings();

  EXPECT_EQ(manager->IPCServerName(), "KVRShared-fake");
  EXPECT_EQ(publication_.ipc_names, std::vector<std::string>{"KVRShared-fake"});
  ASSERT_EQ(publication_.pools.size(), 1u);
  // The pool runs the interpreter file found in the data folder.
  EXPECT_EQ(publication_.pools[0].interpreter_path, manager->DataFolder() + "php-cgi.dat");
  EXPECT_EQ(publication_.pools[0].pool_size, 3);
  EXPECT_EQ(publication_.pools[0].requests_per_process, 5);
  EXPECT_EQ(publication_.pools[0].timeout_ms, 7);
  EXPECT_NE(manager->IPCServer(), nullptr);
  EXPECT_NE(manager->PHPManager(), nullptr);
  EXPECT_NE(manager->CookieManager(), nullptr);
  // No PHP process starts within the settings' load: the first page shown starts them.
  EXPECT_EQ(publication_.log.events(), (std::vector<std::string>{"runtime checked", "scripts made", "ipc started",
                                                                 "pool made", "php configured in " + ExeFolder()}));
  // Only this explicit call starts the pool's processes, and it adds the last event.
  manager->StartPhpProcesses();
  EXPECT_EQ(publication_.log.events().back(), "pool processes started");

  std::vector<int> progress = fakes_.ui.progress();
  // The last five progress values reported by the start, read from the end of the fake UI's list.
  const std::vector<int> tail(progress.end() - 5, progress.end());
  EXPECT_EQ(tail, (std::vector<int>{70, 80, 85, 90, 98}));

  // The site entry is written through the virtual environment into the data folder and marked
  // hidden.
  const std::string extension = manager->DataFolder() + "kvrphpext.dll";
  EXPECT_EQ(fakes_.environment.FileContent(extension), "extension");
  EXPECT_TRUE(fakes_.environment.IsHidden(extension));
}

TEST_F(PublicationStartTest, WithoutTheUpperLayersTheStepsDoWithout) {
  TestPackage package;
  path_ = testing::WriteTestPublication(fakes_, package);
  // No publication fakes are installed, so scripts, the IPC server and the PHP manager stay unset
  // and no server name is chosen.
  TZVPubManager manager(fakes_.Make());
  manager.OpenPackage(path_);
  manager.LoadPublicationSettings();
  EXPECT_EQ(manager.Scripts(), nullptr);
  EXPECT_EQ(manager.IPCServer(), nullptr);
  EXPECT_EQ(manager.PHPManager(), nullptr);
  EXPECT_EQ(manager.IPCServerName(), "");
  EXPECT_FALSE(fakes_.environment.FileContent(manager.DataFolder() + "php-cgi-fcgi.ini").has_value())
      << "php.ini is the PHP layer's";
}

TEST_F(PublicationStartTest, ExtensionLibrariesFollowPhpVersionAndSettings) {
  const struct {
    std::string name, general;
    std::vector<std::string> present, absent;
  } cases[] = {
      {"5.4 makes opcache virtual", "<phpver>5.4</phpver>", {"php_opcache.dll"}, {"ext/php_opcache.dll"}},
      {"5.4 is the default version", "", {"php_opcache.dll"}, {}},
      {"other version: no opcache", "<phpver>8.2</phpver>", {}, {"php_opcache.dll", "ext/php_opcache.dll"}},
      {"noopca",
       "<noopca>True</noopca><phpkvrintdll>php_own.dll</phpkvrintdll>",
       {"php_own.dll", "ext/php_kvr8int.dll"},
       {"php_opcache.dll", "ext/php_opcache.dll"}},
      {"extra library brings opcache under ext",
       "<phpver>8.2</phpver><phpkvrintdll>php_own.dll</phpkvrintdll>",
       {"php_own.dll", "ext/php_kvr8int.dll", "ext/php_opcache.dll"},
       {"php_opcache.dll"}},
      {"dependency list",
       "<phpver>8</phpver><dependlist>libA.dll, \"lib B.dll\"</dependlist>",
       {"libA.dll", "lib B.dll"},
       {"php_opcache.dll"}},
  };
  for (const auto& c : cases) {
    // Fresh fakes for each case, so no file written in one case is found in another.
    testing::FakeServices fakes;
    TestPackage package;
    package.settings = Settings("<PubID>P</PubID>" + c.general);
    package.site = {{"ext\\php_opcache.dll", "opcache"},
                    {"ext\\php_own.dll", "own"},
                    {"ext\\libA.dll", "a"},
                    {"ext\\lib B.dll", "b"}};
    const std::string path = testing::WriteTestPublication(fakes, package);
    TZVPubManager manager(fakes.Make());
    manager.OpenPackage(path);
    manager.LoadPublicationSettings();
    // Each of these files must exist below the data folder after the start.
    for (const auto& name : c.present)
      EXPECT_TRUE(fakes.environment.FileContent(manager.DataFolder() + name).has_value()) << c.name << ": " << name;
    // None of these files may exist below the data folder after the start.
    for (const auto& name : c.absent)
      EXPECT_FALSE(fakes.environment.FileContent(manager.DataFolder() + name).has_value()) << c.name << ": " << name;
  }
}

TEST_F(PublicationStartTest, KioskPrintHook) {
  // The kiosk print option comes from the runtime options, not from the package settings.
  LoadRuntimeOptions(fakes_.runtime_options, "<zvpub><EnableKioskPrint>True</EnableKioskPrint></zvpub>");
  TestPackage package;
  auto manager = Start(package);
  EXPECT_NE(manager->KioskPrintHookHandle(), 0u);

  // The same fakes with hooks set to fail make the second start throw the fixed text.
  fakes_.environment.fail_hooks = true;
  EXPECT_EQ(StartFailure(package), kKioskPrintNotHookedText);
}

TEST(PublicationStartHelpers, CommaTextAndFolderParts) {
  // Spaces around unquoted items are dropped, quotes keep commas inside, a doubled quote becomes
  // one, and empty items are skipped: ",," yields nothing.
  EXPECT_EQ(SplitCommaText(" a.dll , \"b, c.dll\",,\"say \"\"hi\"\"\".dll"),
            (std::vector<std::string>{"a.dll", "b, c.dll", "say \"hi\".dll"}));
  EXPECT_EQ(SplitCommaText(""), std::vector<std::string>{});
  // Keeps everything up to and including the last backslash; a name without one has no folder
  // part.
  EXPECT_EQ(PackageFolderPart("a\\b\\c.php"), "a\\b\\");
  EXPECT_EQ(PackageFolderPart("top.htm"), "");
}

TEST_F(PublicationStartTest, EachMissingSiteFolderBecomesOneVirtualFolder) {
  TestPackage package;
  package.settings = Settings("<PubID>P</PubID><vcach>True</vcach>");
  package.site = {{"index.htm", "home"}, {"a\\x.htm", "x"}, {"b\\y.htm", "y"},     {"a\\w.htm", "w"},
                  {"c\\d\\e.htm", "e"},  {"c\\f.htm", "f"}, {"..\\up\\g.htm", "g"}};
  auto manager = Start(package);
  const auto calls = fakes_.environment.calls();
  const std::string data = manager->DataFolder();
  for (const std::string folder : {"a", "b", "c", "c/d"}) {
    // Backslash paths become slash paths below the data folder, for example "c\d\e.htm" gives
    // folder data + "c/d".
    EXPECT_EQ(Count(calls, "CreateVirtualDirectory(" + data + folder + ")"), 1) << folder;
    EXPECT_TRUE(fakes_.environment.IsHidden(data + folder)) << folder;
  }
  // The entry that climbs out with ".." leads to no environment call at all.
  for (const auto& call : calls) EXPECT_EQ(call.find("/up"), std::string::npos) << call;
}

// On the real virtual environment: folders of the site archive that the data folder lacks
// become folders a child process can reach, and marked entries are written into them.
TEST_F(PublicationStartTest, SiteFoldersAndMarkedEntriesReachChildren) {
  const fs::path runtime = fakes_.scratch.path() / "runtime";
  fs::create_directory(runtime);
  // The runtime folder is made private to the owner before a run folder is created in it.
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  os::RunFolder run = os::RunFolder::Create(runtime, &virt::DiskVirtualEnvironment::RecoverCrashedRun);
  virt::DiskVirtualEnvironment environment(run.path());

  TestPackage package;
  package.site = {{"index.htm", "home"}, {"a\\x.htm", "x"}, {"b\\y.htm", "y"}, {"a\\w.htm", "w"}};
  package.site_marked = {{"a\\run.php", "<?php echo 1;"}, {"c\\d\\deep.php", "deep"}, {"top.php", "top"}};
  // An existing data folder on disk makes the start write marked entries there for real.
  fs::create_directories(fakes_.scratch.path() / "pub" / "Data");  // a real data folder
  auto manager = Start(package, &environment);

  // Folders are checked through MapPath, the place a child process reaches.
  for (const std::string folder : {"a", "b", "c", "c/d"})
    EXPECT_TRUE(fs::is_directory(environment.MapPath(manager->DataFolder() + folder))) << folder;
  EXPECT_EQ(testing::ReadTextFile(environment.MapPath(manager->DataFolder() + "a/run.php")), "<?php echo 1;");
  EXPECT_EQ(testing::ReadTextFile(environment.MapPath(manager->DataFolder() + "c/d/deep.php")), "deep");
  // top.php is read at its plain path, not through MapPath.
  EXPECT_EQ(testing::ReadTextFile(manager->DataFolder() + "top.php"), "top") << "a real data folder gets a real file";
  EXPECT_FALSE(fs::exists(environment.MapPath(manager->DataFolder() + "a/x.htm")))
      << "unmarked entries stay in the package";
  // A real data folder is shared with other runs: its site folders are made there for real, so
  // PHP reaches "a/run.php" by its path below the data folder, and stay after the close for the
  // package's next start.
  EXPECT_TRUE(fs::is_directory(manager->DataFolder() + "a"));
  EXPECT_EQ(testing::ReadTextFile(manager->DataFolder() + "a/run.php"), "<?php echo 1;");
  // After Close, the marked files and the shell's record file are still on disk below the data
  // folder.
  environment.Close();
  for (const std::string left : {"a/run.php", "c/d/deep.php", "top.php", ".kestrune-shell-files"})
    EXPECT_TRUE(fs::exists(manager->DataFolder() + left)) << left;
}

// A real data folder with what another program left there, on the real virtual environment:
// each start is a run of its own, the last one's files left as a run leaves them.
class DataFolderStartTest : public PublicationStartTest {
 protected:
  void SetUp() override {
    // Same layout as the test above, so each start finds a real data folder that already exists.
    runtime_ = fakes_.scratch.path() / "runtime";
    fs::create_directory(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    data_ = fakes_.scratch.path() / "pub" / "Data";
    fs::create_directories(data_);
  }
  // Starts the package in a run of its own and closes the run; answers the debug log's lines.
  std::string StartAndClose(const std::vector<std::pair<std::string, std::string>>& marked) {
    TestPackage package;
    package.settings = Settings("<PubID>P</PubID><dbe>True</dbe>");
    package.site_marked = marked;
    // Every call makes a new run folder, so each start is a separate run.
    os::RunFolder run = os::RunFolder::Create(runtime_, &virt::DiskVirtualEnvironment::RecoverCrashedRun);
    virt::DiskVirtualEnvironment environment(run.path());
    // Removes the log left by an earlier start at this path, so only this start's lines are
    // answered.
    fs::remove(path_ + ".log");
    auto manager = Start(package, &environment);
    // The run is closed before the log is read.
    environment.Close();
    return testing::ReadTextFile(manager->DebugLogFile());
  }

  fs::path runtime_;
  fs::path data_;
};

TEST_F(DataFolderStartTest, ALinkWhereASiteFolderBelongsIsLeftAloneAndLogged) {
  const fs::path elsewhere = fakes_.scratch.path() / "elsewhere";
  fs::create_directories(elsewhere);
  // A link to an outside folder stands where the site folder "sub" would be made.
  fs::create_directory_symlink(elsewhere, data_ / "sub");
  const std::string log = StartAndClose({{"sub\\a.txt", "a"}, {"top.php", "top"}});
  // Nothing is written through the link, while top.php, which needs no folder, is still written.
  EXPECT_FALSE(fs::exists(elsewhere / "a.txt"));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(testing::ReadTextFile(data_ / "top.php"), "top");
  EXPECT_NE(log.find("link stands where a folder or file of the shell belongs: " + (data_ / "sub").string()),
            std::string::npos)
      << log;
  // The skipped folder is not listed in the record of the shell's files.
  EXPECT_EQ(testing::ReadTextFile(data_ / ".kestrune-shell-files").find("sub"), std::string::npos);
}

TEST_F(DataFolderStartTest, AnUnreadableRecordIsRebuiltSoThatAnUpdateStillReplacesTheShellsFiles) {
  StartAndClose({{"index.php", "old code"}, {"notes.txt", "shipped notes"}});
  // The user changes a shipped file between starts.
  testing::WriteTextFile(data_ / "notes.txt", "the user's notes");
  const fs::path record = data_ / ".kestrune-shell-files";
  // Overwrites the record with the same number of zero bytes, so it can no longer be read.
  testing::WriteTextFile(record, std::string(fs::file_size(record), '\0'));

  const std::string log = StartAndClose({{"index.php", "old code"}, {"notes.txt", "shipped notes"}});
  EXPECT_NE(log.find("could not be read"), std::string::npos) << log;
  // The user's edit survives the start that found the record unreadable.
  EXPECT_EQ(testing::ReadTextFile(data_ / "notes.txt"), "the user's notes");

  // An update with new content replaces the unchanged shipped file, but the file the user edited
  // keeps the user's text.
  StartAndClose({{"index.php", "new code"}, {"notes.txt", "new shipped notes"}});
  EXPECT_EQ(testing::ReadTextFile(data_ / "index.php"), "new code");
  EXPECT_EQ(testing::ReadTextFile(data_ / "notes.txt"), "the user's notes");
}

}  // namespace
}  // namespace kestrune
