// The state file: its places, saving and loading, and what a damaged or foreign file does.
#include "publication/state_file.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "base/text.h"
#include "platform/xml/binary_xml.h"
#include "publication/zlib_stream.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the file's content with exactly these bytes, creating the file if needed.
void WriteFile(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kestrune-state-XXXXXX").string();
    // mkdtemp fills in the six X characters in place, so each test gets its own folder under the
    // system temporary folder.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // The app folder holds the executable, so the portable tests have a folder to probe.
    fs::create_directories(root_ / "app");
    inputs_.local_app_data = root_ / "data";
    inputs_.pub_id = "{PUB-1}";
    inputs_.executable = root_ / "app" / "shell";
  }
  void TearDown() override { fs::remove_all(root_); }

  // One run of a publication: a fresh state document, variables and state file.
  struct Run {
    // Member order matters here. variables is built on state and file on variables, and members
    // are constructed in declaration order.
    xml::Document state{"zvpub"};
    PubVariables variables{state};
    StateFile file;
    Run(const StatePlaceInputs& inputs, StateFileOptions options) : file(variables, inputs, options) {}
  };

  std::unique_ptr<Run> NewRun(StateFileOptions options = {}) {
    auto run = std::make_unique<Run>(inputs_, options);
    // Loads the state file at once, as a run does when it starts. A missing file leaves the fresh
    // document as it is.
    run->file.LoadStateFile();
    return run;
  }

  // The place where the state file lands for inputs_ with default options.
  fs::path LocalFile() const { return root_ / "data" / "Kestrune" / "UserApplication" / "{PUB-1}" / "state.zvd"; }

  // State files are the binary form of the document passed through CompressStream. The tests build
  // foreign and damaged files the same way.
  std::string StateBytes(const xml::Document& document) { return CompressStream(document.SaveBinary()); }

  fs::path root_;
  StatePlaceInputs inputs_;
};

TEST(StatePlaceTest, PortableFileNameChangesOnlyTheFileNamesExtension) {
  const struct {
    const char* executable;
    const char* candidate;
  } cases[] = {
      {"/opt/app/shell", "/opt/app/shell.userpref"},
      {"/opt/app.exe.d/Shell.EXE", "/opt/app.exe.d/Shell.userpref"},
      {"/opt/tools.exe/run", "/opt/tools.exe/run.userpref"},
      {"/opt/my.app/viewer.bin", "/opt/my.app/viewer.userpref"},
  };
  // Only the last extension of the file name is replaced, in any letter case. Folder names with
  // dots are left alone, and a name without an extension just gets .userpref added.
  for (const auto& c : cases) EXPECT_EQ(PortableStateFile(c.executable), fs::path(c.candidate)) << c.executable;
}

TEST(StatePlaceTest, LocalPlaceJoinsTheSettingAsAFolderBelowTheDataFolder) {
  // The backslashes in the setting become folder separators and the trailing one adds nothing.
  StatePlaceInputs inputs{"/home/u/.local/share", "Maker\\Apps\\", "ID7", "/opt/x/shell"};
  StatePlace place = LocalStatePlace(inputs);
  EXPECT_EQ(place.storage_folder, fs::path("/home/u/.local/share/Maker/Apps/ID7"));
  EXPECT_EQ(place.state_file, fs::path("/home/u/.local/share/Maker/Apps/ID7/state.zvd"));
  EXPECT_FALSE(place.portable);
  inputs.upref_folder = "\\Rooted";
  // A leading backslash does not make the setting rooted: it is still joined below the data
  // folder.
  EXPECT_EQ(LocalStatePlace(inputs).storage_folder, fs::path("/home/u/.local/share/Rooted/ID7"));
}

TEST_F(StateFileTest, OnlyStoredVariablesWithTextSurviveARestart) {
  {
    auto run = NewRun();
    // Names are looked up ignoring case, since "Kept" is read back as "kept", and the UTF-8 bytes
    // come back unchanged.
    run->variables.SetPubVariable("Kept", "value \xC3\xA4", true);
    run->variables.SetPubVariable("temp", "gone", false);
    run->variables.SetPubVariable("emptied", "", true);  // read as empty this run, dropped at save
    EXPECT_EQ(run->variables.GetPubVariable("emptied", "d"), "");
    run->file.SaveStateFile();
  }
  ASSERT_TRUE(fs::is_regular_file(LocalFile()));
  auto next = NewRun();
  EXPECT_EQ(next->variables.GetPubVariable("kept", ""), "value \xC3\xA4");
  EXPECT_EQ(next->variables.GetPubVariable("temp", "d"), "d");
  EXPECT_EQ(next->variables.GetPubVariable("emptied", "d"), "d");
  // The element for unstored variables is not written to the file at all.
  EXPECT_EQ(next->state.Root()->FindElement("TempVar"), nullptr);
  // The saved file is stamped with kStateFileInfo in the root's Info attribute.
  EXPECT_TRUE(EqualsIgnoreAsciiCase(next->state.Root()->AttributeValue("Info"), kStateFileInfo));
  // Nothing but the file itself is left in the folder.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(LocalFile().parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(StateFileTest, SavedDocumentDropsTempVarEmptyElementsAndCookiesUnlessKept) {
  xml::Document state;
  state.LoadText(
      "<zvpub><TempVar><A>1</A></TempVar><PermVar><B>2</B><C/></PermVar><Empty><Inner/></Empty>"
      "<cookies><c name='k'/></cookies></zvpub>");
  // Without kept cookies, the saved copy loses TempVar, cookies, the empty C, and Empty, whose
  // only child is empty. It also gains the Info attribute.
  const xml::Document dropped = StateFile::BuildSavedDocument(state, false);
  EXPECT_EQ(dropped.SaveText(),
            "<zvpub Info=\"Kestrune - Publication State File\"><PermVar><B>2</B></PermVar></zvpub>");
  const xml::Document kept = StateFile::BuildSavedDocument(state, true);
  EXPECT_NE(kept.Root()->FindElement("cookies"), nullptr);
  // With cookies kept, the cookies element is carried over unchanged.
  EXPECT_EQ(*kept.Root()->FindElement("cookies"), *state.Root()->FindElement("cookies"));
}

TEST_F(StateFileTest, CookiesFromTheFileStayOnlyWithStorcok) {
  for (bool store_cookies : {false, true}) {
    fs::create_directories(LocalFile().parent_path());
    xml::Document file_document;
    file_document.LoadText("<zvpub Info='kestrune - publication state file'><cookies><c v='1'/></cookies></zvpub>");
    WriteFile(LocalFile(), StateBytes(file_document));
    {
      // The first option is portable mode, off here, and the second decides whether cookies are
      // kept.
      auto run = NewRun({false, store_cookies});
      // Cookies in the file are loaded either way. Only the save decides whether they survive.
      ASSERT_NE(run->state.Root()->FindElement("cookies"), nullptr) << "lower-case Info is accepted";
      run->file.SaveStateFile();
    }
    auto next = NewRun({false, store_cookies});
    EXPECT_EQ(next->state.Root()->FindElement("cookies") != nullptr, store_cookies) << store_cookies;
  }
}

TEST_F(StateFileTest, DamagedForeignOrMissingFilesLeaveStateAndFileUntouched) {
  xml::Document good_document;
  good_document.LoadText("<zvpub Info='Kestrune - Publication State File'><PermVar><X>file</X></PermVar></zvpub>");
  const std::string good = StateBytes(good_document);
  xml::Document foreign_document;
  foreign_document.LoadText("<zvpub Info='Another file'><PermVar><X>foreign</X></PermVar></zvpub>");
  // The zlib stream itself is complete, so decompression succeeds and only reading the shortened
  // document fails.
  const std::string binary_truncated =
      CompressStream(good_document.SaveBinary().substr(0, good_document.SaveBinary().size() - 3));
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty file", ""},
      {"truncated zlib stream", good.substr(0, good.size() / 2)},
      {"damaged zlib stream", "x\x9C garbage"},
      {"complete stream of a truncated document", binary_truncated},
      {"foreign Info", StateBytes(foreign_document)},
      {"no Info", CompressStream(xml::Document("zvpub").SaveBinary())},
  };
  fs::create_directories(LocalFile().parent_path());
  for (const auto& c : cases) {
    WriteFile(LocalFile(), c.bytes);
    Run run(inputs_, {});
    // The variable is set before loading, so the test can show that a failed load leaves existing
    // variables alone.
    run.variables.SetPubVariable("X", "before", true);
    const xml::Document before = run.state;
    std::string problem;
    EXPECT_FALSE(run.file.LoadStateFile(&problem)) << c.name;
    EXPECT_FALSE(problem.empty()) << c.name;
    EXPECT_EQ(run.state, before) << c.name;
    // After a failed load the file is neither removed nor rewritten.
    EXPECT_EQ(ReadFile(LocalFile()), c.bytes) << c.name;
  }
  fs::remove(LocalFile());
  Run run(inputs_, {});
  // A missing file fails to load and is not created by the attempt.
  EXPECT_FALSE(run.file.LoadStateFile());
  EXPECT_FALSE(fs::exists(LocalFile()));

  WriteFile(LocalFile(), good);
  // The same run can still load once a good file is in place. The name "x" matches "X" because
  // case is ignored.
  EXPECT_TRUE(run.file.LoadStateFile());
  EXPECT_EQ(run.variables.GetPubVariable("x", ""), "file");
}

TEST_F(StateFileTest, AFailedSaveKeepsThePreviousFileAndLeavesNoTemporaryFile) {
  auto run = NewRun();
  run->variables.SetPubVariable("v", "1", true);
  run->file.SaveStateFile();
  const std::string previous = ReadFile(LocalFile());

  // A full disk: the file size limit makes the write of the new content fail part-way.
  std::string large;
  // A linear congruential sequence whose top four bits pick a hex digit. It gives 20000 characters
  // that cannot compress small enough to fit the limit.
  for (unsigned i = 0, x = 1; i < 20000; ++i, x = x * 1103515245u + 12345u) large += "0123456789abcdef"[x >> 28];
  run->variables.SetPubVariable("v", large, true);
  rlimit saved_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
  // Ignoring SIGXFSZ makes a write past the size limit fail with an error instead of ending the
  // test process.
  auto* saved_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small_limit = saved_limit;
  // 64 bytes is far below the compressed size of the new content, so the write stops part-way.
  small_limit.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small_limit), 0);
  // The save reports the failure by throwing. The limits are restored right after so that later
  // writes in this test work.
  EXPECT_THROW(run->file.SaveStateFile(), Error);
  ::setrlimit(RLIMIT_FSIZE, &saved_limit);
  ::signal(SIGXFSZ, saved_handler);

  // The previous content is still whole, and the single folder entry below shows no other file was
  // left behind.
  EXPECT_EQ(ReadFile(LocalFile()), previous);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(LocalFile().parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
  auto next = NewRun();
  EXPECT_EQ(next->variables.GetPubVariable("v", ""), "1");

  // A folder standing where the file goes cannot be replaced: the error reaches the caller.
  fs::remove(LocalFile());
  // A non-empty folder where the file should be cannot be replaced by the new file.
  fs::create_directories(LocalFile() / "inside");
  EXPECT_THROW(run->file.SaveStateFile(), Error);
  entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(LocalFile().parent_path())) ++entries;
  // The single entry is that folder, so nothing else was left in place.
  EXPECT_EQ(entries, 1u);
}

TEST_F(StateFileTest, TwoInstancesKeepEachOthersStoredVariables) {
  {
    auto before = NewRun();
    before->variables.SetPubVariable("keep", "k", true);
    before->variables.SetPubVariable("dropped", "x", true);
    before->variables.SetPubVariable("both", "0", true);
    before->file.SaveStateFile();
  }
  // Both instances load the same file, then each saves at its close.
  auto first = NewRun();
  // Both runs load the same file before either one saves.
  auto second = NewRun();
  first->variables.SetPubVariable("a", "1", true);
  first->variables.SetPubVariable("both", "first", true);
  // Setting a stored name as not stored removes it from the file at the next save.
  first->variables.SetPubVariable("dropped", "this run only", false);  // removes the stored one
  second->variables.SetPubVariable("b", "2", true);
  second->variables.SetPubVariable("both", "second", true);
  first->file.SaveStateFile();
  // The second save merges with what the first wrote. "a" from the first survives, and "both"
  // takes the later value.
  second->file.SaveStateFile();

  auto next = NewRun();
  const struct {
    const char* name;
    const char* value;
  } expected[] = {{"keep", "k"}, {"a", "1"}, {"b", "2"}, {"both", "second"}, {"dropped", "<none>"}};
  for (const auto& variable : expected)
    EXPECT_EQ(next->variables.GetPubVariable(variable.name, "<none>"), variable.value) << variable.name;

  // A save with nothing changed since the last one writes nothing of its own back.
  next->variables.SetPubVariable("a", "newer", true);
  next->file.SaveStateFile();
  // second has nothing changed since its last save, so next's newer "a" is not overwritten.
  second->file.SaveStateFile();
  EXPECT_EQ(NewRun()->variables.GetPubVariable("a", ""), "newer");
}

TEST_F(StateFileTest, PortableModeUsesTheExecutableFolderWhenWritable) {
  const fs::path candidate = root_ / "app" / "shell.userpref";
  // A file that is not a state file sits where the portable state file goes.
  WriteFile(candidate, "not touched by the probe");
  const auto before_time = fs::last_write_time(candidate);
  {
    Run run(inputs_, {true, false});
    EXPECT_TRUE(run.file.place().portable);
    EXPECT_EQ(run.file.place().state_file, candidate);
    EXPECT_EQ(run.file.place().storage_folder, root_ / "app");
    EXPECT_EQ(ReadFile(candidate), "not touched by the probe");
    // Checking whether the folder is writable changes neither the content nor the time of the
    // existing file.
    EXPECT_EQ(fs::last_write_time(candidate), before_time);
    EXPECT_FALSE(run.file.LoadStateFile());  // not a state file: ignored
    run.variables.SetPubVariable("p", "portable", true);
    // The save replaces the foreign candidate with a real state file.
    run.file.SaveStateFile();
  }
  // Portable mode writes nothing to the local place.
  EXPECT_FALSE(fs::exists(LocalFile()));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root_ / "app")) ++entries;
  EXPECT_EQ(entries, 1u);  // the state file only: no probe or temporary file left
  auto next = NewRun({true, false});
  // The name is matched ignoring case, so "P" finds "p".
  EXPECT_EQ(next->variables.GetPubVariable("P", ""), "portable");
}

TEST_F(StateFileTest, PortableModeFallsBackToTheLocalPlaceWhenTheFolderCannotBeWritten) {
  // A file where the executable's folder should be: nothing can be created in it.
  WriteFile(root_ / "medium", "");
  // A regular file named medium stands where the executable's folder should be, so nothing can be
  // created inside it.
  inputs_.executable = root_ / "medium" / "shell";
  Run run(inputs_, {true, false});
  EXPECT_FALSE(run.file.place().portable);
  // The state file falls back to the same place a non-portable run uses.
  EXPECT_EQ(run.file.place().state_file, LocalFile());
  run.variables.SetPubVariable("v", "1", true);
  run.file.SaveStateFile();
  EXPECT_TRUE(fs::is_regular_file(LocalFile()));
}

TEST(ZlibStreamTest, RoundTripAndBounds) {
  std::string plain;
  for (int i = 0; i < 5000; ++i) plain += "line " + std::to_string(i) + "\n";
  const std::string compressed = CompressStream(plain);
  // 0x78 opens a zlib stream with the default window.
  EXPECT_EQ(static_cast<uint8_t>(compressed[0]), 0x78);
  EXPECT_EQ(static_cast<uint8_t>(compressed[1]), 0xDA);  // highest compression level
  // DecompressStream takes the expected plain size alongside the stream.
  EXPECT_EQ(DecompressStream(compressed, plain.size()), plain);
  EXPECT_EQ(DecompressStream(CompressStream(""), 0), "");
  // One byte less than the real size is refused, so the size must match exactly.
  EXPECT_THROW(DecompressStream(compressed, plain.size() - 1), FormatError);
  // A stream missing its last byte throws instead of returning partial output.
  EXPECT_THROW(DecompressStream(compressed.substr(0, compressed.size() - 1), plain.size()), FormatError);
  // Empty input cannot yield ten bytes.
  EXPECT_THROW(DecompressStream("", 10), FormatError);
}

}  // namespace
}  // namespace kestrune
