// Opening packages that the test-side writer appended to a copy of a small program: the fields
// and nodes it sets, the virtual environment's set-up, the data folder rules, the runtime
// archive's files, and the messages of damaged or incomplete packages.
#include "publication/open_package.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "package/archive_errors.h"
#include "package/named_stream_file.h"
#include "package_writer/named_stream_writer.h"
#include "platform/os/files/run_folder.h"
#include "platform/virt/disk_virtual_environment.h"
#include "publication/folders.h"
#include "resources/program_strings.h"
#include "support/package_fixture.h"
#include "support/pub_manager_test_access.h"

namespace kestrune {
namespace {

using testing::ReadTextFile;
using testing::TestPackage;

// Builds a named-stream file with one record per name, each holding "data of <name>". The default
// of -1 for changed_magic_byte leaves the writer's output intact. The damaged-package test passes
// 0 instead and expects ECorruptFile.
std::string Streams(const std::vector<std::string>& names, int changed_magic_byte = -1) {
  std::vector<tools::NamedStreamRecord> records;
  for (const std::string& name : names) {
    tools::NamedStreamRecord record;
    record.name = name;
    record.data = "data of " + name;
    records.push_back(record);
  }
  tools::NamedStreamOptions options;
  options.changed_magic_byte = changed_magic_byte;
  return tools::WriteNamedStreamFile(records, options);
}

// What a child process reads at a path (through /bin/cat), or "<missing>".
std::string ReadInChild(const std::filesystem::path& path) {
  // The file is read by a separate cat process, so the result shows what a child sees on the real
  // file system. The path is placed inside single quotes and so must contain none. When cat fails,
  // printf writes the marker instead.
  const std::string command = "/bin/cat '" + path.string() + "' 2>/dev/null || printf '<missing>'";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  // Reading continues until fread returns 0; a read error is treated the same as the end of the
  // output.
  char buffer[256];
  while (size_t got = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
  pclose(pipe);
  return out;
}

// Linear search over the fake environment's recorded call strings, which must match exactly,
// arguments included.
bool HasCall(const std::vector<std::string>& calls, const std::string& call) {
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// Each Open writes a fresh publication through the shared fakes, replacing path_, and builds a new
// manager from fresh services. Failure flags set on fakes_ therefore persist until a test resets
// them.
class OpenPackageTest : public ::testing::Test {
 protected:
  // The default relative file "pub/publication" makes scratch/pub the executable's folder, which
  // ExeFolder and the data folder rules build on.
  std::unique_ptr<TZVPubManager> Open(const TestPackage& package, const std::string& file = "pub/publication") {
    path_ = testing::WriteTestPublication(fakes_, package, file);
    auto manager = std::make_unique<TZVPubManager>(fakes_.Make());
    manager->OpenPackage(path_);
    return manager;
  }
  // Returns the exception message, or "(opened)" when no exception is thrown, so a damaged package
  // that still opens shows up as a mismatch rather than a crash.
  std::string OpenFailure(const TestPackage& package) {
    try {
      Open(package);
    } catch (const std::exception& error) {
      return error.what();
    }
    return "(opened)";
  }
  // The engine folder under default options, with the engine cache on and no custom folder,
  // resolved against the fakes' folder environment.
  std::filesystem::path EngineFolder() { return GetCefCacheFolder({}, fakes_.Make().folders); }
  // The trailing slash lets expectations append file names directly.
  std::string ExeFolder() const { return std::filesystem::path(path_).parent_path().string() + "/"; }

  testing::FakeServices fakes_;
  std::string path_;
};

TEST_F(OpenPackageTest, OpensWithItsSettingsEnvironmentAndFiles) {
  TestPackage package;
  package.settings = "<zvpub><general><SScreen>1</SScreen><phpmemenom>1</phpmemenom></general><local/><toc/></zvpub>";
  package.internal = {{"streams.dat", Streams({"first", "second"})}};
  package.runtime = {{"engine\\core.bin", "engine bytes"},
                     {"data\\php5.dll", "php library"},
                     {"data\\php-cgi.exe", "interpreter"},
                     {"locales\\de.pak", "german"}};
  auto manager = Open(package);

  // StringKey comes from the test fixture's writer, not from the settings text.
  EXPECT_EQ(manager->PublicationFile(), path_);
  EXPECT_EQ(manager->StringKey(), "TestStringKey");
  ASSERT_NE(PubManagerTestAccess::GeneralNode(*manager), nullptr);
  EXPECT_EQ(PubManagerTestAccess::GeneralNode(*manager)->name(), "general");
  EXPECT_EQ(PubManagerTestAccess::LocalNode(*manager)->name(), "local");
  // propfich and tempfich are present even though the settings text defines neither, and tempfich
  // is appended as the root's last element.
  EXPECT_EQ(PubManagerTestAccess::PropfichNode(*manager)->name(), "propfich");
  EXPECT_EQ(PubManagerTestAccess::TocNode(*manager)->name(), "toc");
  EXPECT_EQ(PubManagerTestAccess::SettingsDocument(*manager).Root()->Elements().back(),
            PubManagerTestAccess::TempFichNode(*manager));
  EXPECT_EQ(PubManagerTestAccess::TempFichNode(*manager)->name(), "tempfich");
  EXPECT_EQ(manager->NamedStreams().Count(), 2u);
  // With no subfoldername setting, the data folder is "Data/" under the executable's folder.
  EXPECT_EQ(manager->DataFolder(), ExeFolder() + "Data/");
  EXPECT_EQ(manager->PHPDllName(), "php5.dll");
  // PHPCgiImage holds the bytes of the "data\php-cgi.exe" entry, while PHPDllName keeps only the
  // library's file name.
  EXPECT_EQ(manager->PHPCgiImage(), "interpreter");
  EXPECT_EQ(fakes_.ui.splash_count(), 1);

  const auto calls = fakes_.environment.calls();
  // Only the first seven calls have a fixed order: Init, the option switches in this sequence,
  // then registering the publication file as a stub candidate.
  const std::vector<std::string> start(calls.begin(), calls.begin() + 7);
  EXPECT_EQ(start,
            (std::vector<std::string>{"Init", "EnableOption(8,on)", "EnableOption(5,off)", "EnableOption(6,on)",
                                      "EnableOption(1,on)", "EnableOption(1,off)", "AddStubCandidate(" + path_ + ")"}));
  // Entries under "data\" become hidden virtual files in the data folder. The other runtime
  // entries are written as real files in the engine folder, where no "data" folder is created.
  EXPECT_TRUE(HasCall(calls, "CreateVirtualDirectory(" + manager->DataFolder() + ")"));
  EXPECT_EQ(fakes_.environment.FileContent(manager->DataFolder() + "php5.dll"), "php library");
  EXPECT_TRUE(fakes_.environment.IsHidden(manager->DataFolder() + "php5.dll"));
  EXPECT_EQ(ReadTextFile(EngineFolder() / "engine/core.bin"), "engine bytes");
  EXPECT_EQ(ReadTextFile(EngineFolder() / "locales/de.pak"), "german");
  EXPECT_FALSE(std::filesystem::exists(EngineFolder() / "data"));

  const std::vector<int> progress = fakes_.ui.progress();
  // Progress starts at 20, 30, 40 and never falls back. The total of six is those three steps plus
  // one report for each runtime entry except the interpreter.
  EXPECT_EQ(std::vector<int>(progress.begin(), progress.begin() + 3), (std::vector<int>{20, 30, 40}));
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.size(), 3u + 3u);  // the interpreter entry reports nothing
}

// The settings are stored in binary form. A vcach value of "True" turns on HideVirtualFiles, and
// the data folder itself is then hidden.
TEST_F(OpenPackageTest, BinarySettingsAndTheHiddenDataFolder) {
  TestPackage package;
  xml::Document settings("zvpub");
  settings.Root()->AppendElement("general").AppendElement("vcach").SetValue("True");
  settings.Root()->AppendElement("local").AppendElement("sback").SetValue("Back");
  package.settings = settings.SaveBinary();
  auto manager = Open(package);
  EXPECT_TRUE(manager->HideVirtualFiles());
  // The manager's own GetLocalString also lower-cases the id, so "SBack" finds "sback".
  EXPECT_EQ(manager->GetLocalString("SBack"), "Back");
  EXPECT_TRUE(fakes_.environment.IsHidden(manager->DataFolder()));
}

// Relative settings join the executable's folder, and absolute ones stand alone. %EXEDIR% in any
// case stands for that folder. Backslashes become slashes and a trailing slash is always added, so
// "Files" gives "/opt/pub/Files/".
TEST(DataFolderTest, Rules) {
  const std::string x = "/opt/pub/";
  const struct {
    const char* setting;
    const char* expected;
  } cases[] = {
      {"Data\\", "/opt/pub/Data/"},
      {"/srv/pubdata", "/srv/pubdata/"},
      {"/srv/pubdata/", "/srv/pubdata/"},
      {"%EXEDIR%\\Files\\", "/opt/pub/Files/"},
      {"%exedir%/files", "/opt/pub/files/"},
      {"%ExeDir%", "/opt/pub/"},
      {"Files", "/opt/pub/Files/"},
      {"data\\", "/opt/pub/data/"},
      {"C:\\Data", "/opt/pub/C:/Data/"},  // drive letters mean nothing here
      {"", "/opt/pub/"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveDataFolder(x, c.setting), c.expected) << c.setting;
}

// A root executable folder yields no doubled slash: "/" plus "Files" gives "/Files/". An empty
// folder leaves names relative and leaves the empty setting empty, with no slash added.
TEST(DataFolderTest, ExecutableAtTheRootOrInNoKnownFolder) {
  const struct {
    const char* exe_folder;
    const char* setting;
    const char* expected;
  } cases[] = {
      {"/", "%ExeDir%", "/"},
      {"/", "%EXEDIR%\\Files", "/Files/"},
      {"/", "Files", "/Files/"},
      {"/", "", "/"},
      // No folder known: names stay relative to the working folder, never moved to the root.
      {"", "Files", "Files/"},
      {"", "Data\\", "Data/"},
      {"", "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ResolveDataFolder(c.exe_folder, c.setting), c.expected) << '"' << c.exe_folder << "\" " << c.setting;
}

// The default Open writes the publication into scratch/pub, so this folder already exists on disk
// when the package opens.
TEST_F(OpenPackageTest, ExistingDataFolderIsNotVirtualized) {
  std::filesystem::create_directories(fakes_.scratch.path() / "pub" / "Custom");
  TestPackage package;
  package.settings = "<zvpub><general><subfoldername>%EXEDIR%/Custom</subfoldername></general><local/></zvpub>";
  auto manager = Open(package);
  EXPECT_EQ(manager->DataFolder(), ExeFolder() + "Custom/");
  // Neither the folder nor anything under it may be created virtually, which the prefix check
  // covers.
  for (const std::string& call : fakes_.environment.calls())
    EXPECT_FALSE(call.starts_with("CreateVirtualDirectory(" + manager->DataFolder())) << call;
}

// Each case starts from a valid TestPackage and damages one part. Most messages come from program
// strings, while the runtime archive and named streams cases use fixed texts.
TEST_F(OpenPackageTest, DamagedPackagesGiveTheirMessages) {
  const auto text = [](uint32_t id) { return ProgramStringText(id); };
  struct Case {
    const char* name;
    std::function<void(TestPackage&)> damage;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"internal table", [](TestPackage& p) { p.internal_damage.bad_magic = true; },
       text(kStringCannotReadAttachedData)},
      {"internal empty", [](TestPackage& p) { p.internal_damage.empty_table = true; },
       text(kStringCannotReadAttachedData)},
      {"header signature", [](TestPackage& p) { p.signature = "XYZ"; }, text(kStringCorruptedData)},
      {"site table", [](TestPackage& p) { p.site_damage.table_runs_past_end = true; }, text(kStringUnpackError)},
      {"site empty", [](TestPackage& p) { p.site.clear(); }, text(kStringUnpackError)},
      {"no settings",
       [](TestPackage& p) {
         // Without a settings block the internal archive keeps one unrelated entry, so only the
         // missing settings can cause the failure.
         p.with_settings = false;
         p.internal = {{"x", "y"}};
       },
       text(kStringRuntimeModuleCorrupted)},
      {"no local", [](TestPackage& p) { p.settings = "<zvpub><general/></zvpub>"; },
       text(kStringRuntimeModuleCorrupted)},
      {"no general", [](TestPackage& p) { p.settings = "<zvpub><local/></zvpub>"; },
       text(kStringRuntimeModuleCorrupted)},
      {"broken xml", [](TestPackage& p) { p.settings = "<zvpub><general>"; }, text(kStringRuntimeModuleCorrupted)},
      {"runtime table", [](TestPackage& p) { p.runtime_damage.bad_magic = true; }, "Corrupted runtime archive"},
      {"named streams",
       [](TestPackage& p) {
         // Damages byte 0 of the named-stream file while the rest of the package stays valid.
         p.internal = {{"streams.dat", Streams({"a"}, 0)}};
       },
       ECorruptFile().what()},
  };
  for (const Case& c : cases) {
    TestPackage package;
    c.damage(package);
    EXPECT_EQ(OpenFailure(package), c.expected) << c.name;
  }
  // A program with nothing appended fails with the same message as a damaged internal table,
  // thrown as Error.
  std::filesystem::copy_file("/bin/true", fakes_.scratch.path() / "plain");
  TZVPubManager manager(fakes_.Make());
  try {
    manager.OpenPackage((fakes_.scratch.path() / "plain").string());
    ADD_FAILURE() << "a program without a package opened";
  } catch (const Error& error) {
    EXPECT_EQ(std::string(error.what()), text(kStringCannotReadAttachedData));
  }
}

TEST_F(OpenPackageTest, EnvironmentFailures) {
  // A failing Init maps to the virtualization-failed program string.
  fakes_.environment.fail_init = true;
  EXPECT_EQ(OpenFailure(TestPackage{}), ProgramStringText(kStringVirtualizationFailed));
  fakes_.environment.fail_init = false;

  // With nocefcac set, the start is shown elsewhere to hook CreateProcessW; a hook failure here
  // gives a fixed English message.
  fakes_.runtime_options.Root()->AppendElement("nocefcac").SetValue("1");
  fakes_.environment.fail_hooks = true;
  EXPECT_EQ(OpenFailure(TestPackage{}), "Unexpected function hooking error");
  fakes_.environment.fail_hooks = false;
}

// Engine files already present are checked by size only. Same-size content is kept, while a short
// file is rewritten from the package.
TEST_F(OpenPackageTest, EngineFilesAreKeptOnlyWhenComplete) {
  TestPackage package;
  package.runtime = {{"engine\\core.bin", "engine bytes"}, {"engine\\other.bin", "other"}};
  Open(package);
  const std::filesystem::path core = EngineFolder() / "engine/core.bin";
  const std::filesystem::path other = EngineFolder() / "engine/other.bin";
  ASSERT_EQ(ReadTextFile(core), "engine bytes");

  testing::WriteTextFile(core, "ENGINE BYTES");                                // whole: same size, kept as it is
  testing::WriteTextFile(other, "oth");                                        // cut short by an interrupted start
  // A leftover ".part" file must be gone after the next start, as the loop below checks.
  testing::WriteTextFile(EngineFolder() / "engine/other.bin.part1234", "ot");  // left by a killed start
  Open(package);
  EXPECT_EQ(ReadTextFile(core), "ENGINE BYTES");
  EXPECT_EQ(ReadTextFile(other), "other");
  for (const auto& entry : std::filesystem::directory_iterator(EngineFolder() / "engine"))
    EXPECT_EQ(entry.path().string().find(".part"), std::string::npos) << entry.path();
}

// A plain file where the engine folder should be blocks the real copy. The engine file then falls
// back to a hidden virtual file, and if that creation fails too, the start fails.
TEST_F(OpenPackageTest, UnwritableEngineFileFallsBackOrFails) {
  TestPackage package;
  package.runtime = {{"engine\\core.bin", "engine bytes"}};
  std::filesystem::create_directories(EngineFolder());
  testing::WriteTextFile(EngineFolder() / "engine", "a file where the folder should be");

  auto manager = Open(package);
  const std::filesystem::path core = EngineFolder() / "engine/core.bin";
  EXPECT_EQ(fakes_.environment.FileContent(core), "engine bytes");
  EXPECT_TRUE(fakes_.environment.IsHidden(core));

  fakes_.environment.fail_create.insert(core);
  EXPECT_EQ(OpenFailure(package), ProgramStringText(kStringEngineInitFailed));
}

// The name climbs out of the engine folder with "..". The start is refused, and nothing lands two
// levels above that folder.
TEST_F(OpenPackageTest, RuntimeNamesLeavingTheirFolderFailTheStart) {
  TestPackage package;
  package.runtime = {{"..\\..\\escaped.bin", "bad"}};
  EXPECT_EQ(OpenFailure(package), ProgramStringText(kStringEngineInitFailed));
  EXPECT_FALSE(std::filesystem::exists(EngineFolder().parent_path().parent_path() / "escaped.bin"));
}

// With nocefcac set to "True", the engine folder comes from options {true, ""}. Runtime files
// there exist only virtually, and CreateProcessW is hooked.
TEST_F(OpenPackageTest, WithoutEngineCacheEveryRuntimeFileIsVirtual) {
  fakes_.runtime_options.Root()->AppendElement("nocefcac").SetValue("True");
  TestPackage package;
  package.runtime = {{"engine\\core.bin", "engine bytes"}};
  auto manager = Open(package);
  const std::filesystem::path folder = GetCefCacheFolder(EngineFolderOptions{true, ""}, fakes_.Make().folders);
  EXPECT_EQ(fakes_.environment.FileContent(folder / "engine/core.bin"), "engine bytes");
  EXPECT_TRUE(fakes_.environment.IsHidden(folder / "engine/core.bin"));
  EXPECT_FALSE(std::filesystem::exists(folder / "engine/core.bin"));
  EXPECT_TRUE(HasCall(fakes_.environment.calls(), "HookFunction(kernel32,CreateProcessW,on)"));
}

// Uses the disk-backed virtual environment instead of the fake, so a child process can read
// virtual files through MapPath.
TEST_F(OpenPackageTest, ChildrenSeeTheFilesOfTheRealVirtualEnvironment) {
  const std::filesystem::path runtime = fakes_.scratch.path() / "runtime";
  std::filesystem::create_directory(runtime);
  chmod(runtime.c_str(), 0700);
  // The run folder is created with a callback that recovers a crashed earlier run.
  os::RunFolder run = os::RunFolder::Create(runtime, &virt::DiskVirtualEnvironment::RecoverCrashedRun);
  virt::DiskVirtualEnvironment environment(run.path());

  TestPackage package;
  package.settings = "<zvpub><general><subfoldername>Missing</subfoldername></general><local/></zvpub>";
  package.site = {{"index.htm", "home page"}};
  package.runtime = {{"data\\php5.dll", "php library"}};
  path_ = testing::WriteTestPublication(fakes_, package);
  // Creates a real folder so that a virtual file can also be placed under an existing path.
  std::filesystem::create_directories(fakes_.scratch.path() / "pub" / "Real");
  PubManagerServices services = fakes_.Make();
  services.virtual_environment = &environment;
  TZVPubManager manager(services);
  manager.OpenPackage(path_);

  ASSERT_FALSE(std::filesystem::exists(manager.DataFolder()));
  ASSERT_TRUE(manager.WriteVirtualFile("index.htm"));
  const std::string in_real_folder = ExeFolder() + "Real/index.htm";
  // A third argument gives an explicit target, here inside the real folder, which the child then
  // reads like any file.
  ASSERT_TRUE(manager.WriteVirtualFile("index.htm", nullptr, in_real_folder));
  const std::filesystem::path mapped = environment.MapPath(manager.DataFolder() + "index.htm");
  EXPECT_EQ(ReadInChild(mapped), "home page");
  EXPECT_EQ(ReadInChild(environment.MapPath(manager.DataFolder() + "php5.dll")), "php library");
  EXPECT_EQ(ReadInChild(in_real_folder), "home page");

  // Closing the environment removes both the mapped copies and the file placed in the real folder.
  environment.Close();
  EXPECT_EQ(ReadInChild(mapped), "<missing>");
  EXPECT_FALSE(std::filesystem::exists(in_real_folder));
  // Removes the run folder afterwards.
  run.Remove();
}

}  // namespace
}  // namespace kestrune
