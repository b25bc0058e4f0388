// The library "ZV" through the real engine: its table of methods and constants, and scripts
// per group of methods (registry, publication data and text, utilities and digests, files and
// programs, script routines) with their results checked.
#include <gtest/gtest.h>
#include <openssl/md5.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "platform/os/files/special_folders.h"
#include "platform/os/registry/registry_store_file.h"
#include "platform/scripter/names.h"
#include "platform/ui/clipboard.h"
#include "platform/ui/gtk_ui.h"
#include "publication/pub_manager.h"
#include "script/md5.h"
#include "script/publication_scripts_engines.h"
#include "script/script_calls.h"
#include "script/zv_library.h"
#include "support/package_fixture.h"
#include "support/pub_manager_test_access.h"
#include "support/zv_host_publication.h"
#include "unit_writer/unit_writer.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using scripter::Engine;
using scripter::Variant;

// Collects each value passed to Out, converted to UTF-8 text, in call order. It is global because
// the Out lambda captures nothing, so every engine in a test, including those the publication's
// script engines create, writes into this one vector. RunScript clears it at the start of each
// run.
std::vector<std::string> g_out;

// The library as the shell registers it, plus Out(value), which every engine of a test then
// knows (also those the publication's engines make).
void RegisterOutLibrary() {
  // The library is registered under "ZV" in the process-wide default registry, so any engine that
  // later loads "ZV" gets InstallZvLibrary's methods and constants plus Out. ZvEngine and SetUp
  // both call this after RegisterShellScriptLibraries, and the tests depend on engines knowing Out
  // afterwards.
  scripter::LibraryRegistry::Default().Register("ZV", [](Engine& engine) {
    InstallZvLibrary(engine);
    // Out takes exactly one argument (min and max are both 1) and returns an empty Variant, so
    // scripts call it as a procedure. ToUtf8 turns numbers and booleans into text, which is why
    // tests expect strings such as "2147483648" and "True".
    engine.AddFunction("Out", 1, 1, [](scripter::CallContext&, scripter::Args& args) {
      g_out.push_back(args[0].ToUtf8());
      return Variant();
    });
  });
}

// The libraries are registered before the Engine is built and passed to SetupScripter, so the
// engine that is set up can find "ZV" with Out. A fresh engine is made on every call, so no
// compiled state carries over between scripts.
std::unique_ptr<Engine> ZvEngine() {
  RegisterShellScriptLibraries();
  RegisterOutLibrary();
  auto engine = std::make_unique<Engine>();
  SetupScripter(*engine);
  return engine;
}

// Runs procedure Run of the source; what it gave Out, in order.
std::vector<std::string> RunScript(const std::string& source) {
  // Clearing first keeps output from an earlier run out of this result; the vector is returned by
  // value, so a later run does not change it.
  g_out.clear();
  auto engine = ZvEngine();
  engine->main_script().SetSourceUtf8(source);
  engine->Compile();
  // "Run" is called with no arguments. Any ScriptError from Compile or from the run passes out to
  // the caller, and ErrorOf relies on that.
  engine->ExecuteSubroutine(u"Run", std::span<const Variant>());
  return g_out;
}

// The message of the script error a source raises, empty when it raises none.
std::string ErrorOf(const std::string& source) {
  // Only scripter::ScriptError is caught; any other exception still fails the test. Because an
  // error-free source gives an empty string, callers test for a non-empty result.
  try {
    RunScript(source);
  } catch (const scripter::ScriptError& error) {
    return error.what();
  }
  return {};
}

// Turns a 16-byte digest into 32 uppercase hex characters, high nibble first; for example, the
// byte 0xD4 gives "D4". Uppercase matches the digests MD5OfAString returns in the scripts below.
std::string Hex(const unsigned char* digest) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

// Computes the digest directly with OpenSSL, so the library's MD5 is checked against an
// independent implementation and not only against fixed strings.
std::string OpenSslMd5(std::string_view bytes) {
  unsigned char digest[16];
  // The reference implementation, for the test only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  MD5(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
#pragma GCC diagnostic pop
  return Hex(digest);
}

TEST(ZvTableTest, EveryMethodWithItsCountsAndKind) {
  using K = ZvResultKind;
  // The library's methods by result kind and argument count.
  const struct Group {
    K kind;
    int args;
    std::vector<std::string_view> names;
  } groups[] = {
      {K::kNone,
       0,
       {"StopHTTPServer", "TrayShowMainForm", "TrayHideMainForm", "SynchronizeGlobalVar", "SaveWindowState",
        "RestoreWindowState", "StopMediaPlayer", "PrintPages", "PrintPDF", "ExitPublication", "ReloadPage",
        "ClearVirtualCache", "CloseCurrentDialog", "ShowAboutBox"}},
      {K::kNone,
       1,
       {"ApplyWindowPosition", "TrayChangeIcon", "SetDefaultPageScript", "RemoveVirtualResource", "ShowFindDialog",
        "SetOpticalZoom", "ShowPrintPreview", "PrintPDFFile", "UseMapID", "NavigateCommand", "CDialogCContent",
        "RunSimpleProcedure", "RunSimpleProcOrFunc", "StopTimer", "ClearIECacheOrHistory", "SetClipboardText"}},
      {K::kNone,
       2,
       {"ShowHTMLBlockID", "ChangeStatusBar", "ShowWinNotification", "StartFullSearch", "PlayMediaFile", "GoToPage",
        "ExecuteHTMLScript", "LoadHTMLFromMemory", "DisplayCustomDialog", "StartTimer", "ManageWaitForm"}},
      {K::kNone, 3, {"SetUIProp", "SetFormControlValue", "CallFormControlMethod", "SetGlobalVar", "LoadUIItem"}},
      {K::kNone, 4, {"WriteRegStr", "WriteRegDW"}},
      {K::kInteger, 1, {"RegisterVirtualCOMLibrary", "RegInt"}},
      {K::kInteger, 2, {"MCompareText", "strCountExtract"}},
      {K::kInteger, 3, {"MessageBox", "OpenFile"}},
      {K::kInteger, 4, {"ReadRegDW", "MessageDlg"}},
      {K::kFloat, 0, {"GetOpticalZoom"}},
      {K::kVariant,
       0,
       {"GetFormContents", "IsInternetConnected", "HideBalloonHint", "GetCurrentHTMLPagePath", "IsIEEngine",
        "GetTemporaryFilename", "GetClipboardText"}},
      {K::kVariant,
       1,
       {"StartHTTPServer", "GetString", "StartMySQLServer", "StopMySQLServer", "UnpackTemporaryResource", "ParamStr",
        "CreateVirtualFile", "MD5OfAString", "MD5OfAStringUnicode", "MD5OfAFile", "ExecutePHPScript",
        "SaveFormResultsToFile", "StrToHTML", "StrUnicodeToUtf8", "StrUtf8ToUnicode", "GetSpecialFolderPath"}},
      {K::kVariant,
       2,
       {"GetUIProp", "GetGlobalVar", "GetProperty", "GetFileProperty", "UnpackVirtualResource", "SelectDirectory",
        "GetFormFieldValue", "ExecuteLiveDODudizu", "RunSimpleBooleanFunc", "CheckPattern"}},
      {K::kVariant,
       3,
       {"GetFormControlValue", "ShowBalloonHint", "ReplaceString", "ExportAFile", "FindTextInPage",
        "RunSecurityProfile", "InputBox", "strExtract"}},
      {K::kVariant, 4, {"ReadRegStr"}},
      {K::kVariant, 5, {"RunAProgram", "OpenFileDialog", "SaveFileDialog"}},
  };
  // Entries are keyed by name, so a name listed in two groups would overwrite the first and shrink
  // the map. The size check that follows therefore also catches duplicates across groups.
  std::map<std::string_view, std::pair<K, int>> expected;
  for (const Group& group : groups)
    for (std::string_view name : group.names) expected[name] = {group.kind, group.args};
  ASSERT_EQ(expected.size(), 102u);

  // Besides its size, the table's order is pinned at both ends: it starts with MessageBox and ends
  // with LoadUIItem.
  const auto table = ZvMethodTable();
  ASSERT_EQ(table.size(), 102u);
  EXPECT_EQ(table.front().name, "MessageBox");
  EXPECT_EQ(table.back().name, "LoadUIItem");
  auto engine = ZvEngine();
  // Every method in the table must appear in the expected list with that kind, and with min_args
  // and max_args both equal to the group's count. It must also be registered in the engine as a
  // function with the same counts. The lookup goes through FoldName, the same folding the engine
  // uses for names.
  for (const ZvMethodSpec& method : table) {
    SCOPED_TRACE(std::string(method.name));
    auto it = expected.find(method.name);
    ASSERT_NE(it, expected.end());
    EXPECT_EQ(method.result, it->second.first);
    EXPECT_EQ(method.min_args, it->second.second);
    EXPECT_EQ(method.max_args, it->second.second);
    const scripter::HostEntry* entry = engine->FindHostEntry(scripter::FoldName(method.name));
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(entry->kind, scripter::HostEntry::Kind::kFunction);
    EXPECT_EQ(entry->function->min_args, method.min_args);
    EXPECT_EQ(entry->function->max_args, method.max_args);
  }
  // Never registered.
  for (const char* hidden : {"__ShowPopup", "ShowPopup", "__ActivePopupName"})
    EXPECT_EQ(engine->FindHostEntry(scripter::FoldName(std::string_view(hidden))), nullptr) << hidden;
}

// The reference of docs/script-library.md, as the method table gives it.
std::string MethodReference() {
  // Builds a Markdown table with one row per method, in table order. An empty parameter or result
  // text becomes "—", so every row has three cells.
  std::string text =
      "| method | parameters | result |\n"
      "|---|---|---|\n";
  for (const ZvMethodSpec& method : ZvMethodTable()) {
    text += "| " + std::string(method.name) + " | " +
            (method.parameters.empty() ? std::string("—") : std::string(method.parameters)) + " | " +
            (method.result_text.empty() ? std::string("—") : std::string(method.result_text)) + " |\n";
  }
  return text;
}

// Each method's parameters agree with its argument count, and the guide lists them as the
// table has them: a script written from the guide calls what the library registers.
TEST(ZvTableTest, TheGuideListsEveryMethodsParametersAndResultFromTheTable) {
  // Parameter text is split into groups at ';'. Each group needs a ':' before its type, and the
  // names before the ':' are counted as commas plus one. For example, "A, B: String; C: Integer"
  // counts 3. An empty parameters string counts 0, which must equal max_args.
  for (const ZvMethodSpec& method : ZvMethodTable()) {
    SCOPED_TRACE(std::string(method.name));
    int names = 0;
    std::string_view rest = method.parameters;
    // "PrefixName, UIData: String" names two parameters of one type.
    while (!rest.empty()) {
      const size_t end = rest.find(';');
      const std::string_view group = rest.substr(0, end);
      const std::string_view declared = group.substr(0, group.find(':'));
      EXPECT_NE(group.find(':'), std::string_view::npos) << "a parameter without its type";
      names += 1 + static_cast<int>(std::count(declared.begin(), declared.end(), ','));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    EXPECT_EQ(names, method.max_args);
    // A result text is required exactly when the method returns something, so procedures never
    // show a result and functions always do.
    EXPECT_EQ(method.result == ZvResultKind::kNone, method.result_text.empty());
  }

  // If the file cannot be opened, doc stays empty, both finds fail and the ASSERT reports the
  // missing reference instead of a confusing mismatch.
  std::ifstream in(std::string(KESTRUNE_SOURCE_DIR) + "/docs/script-library.md");
  const std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string begin = "<!-- methods: made from ZvMethodTable, checked by zv_library_test -->\n";
  const std::string end = "<!-- end of methods -->";
  const size_t from = doc.find(begin);
  const size_t to = doc.find(end);
  ASSERT_NE(from, std::string::npos) << "docs/script-library.md lacks the methods' reference";
  ASSERT_NE(to, std::string::npos);
  // Takes everything between the end of the opening mark, whose trailing newline is part of begin,
  // and the closing mark. This must equal the generated table byte for byte, including the last
  // row's newline.
  const std::string listed = doc.substr(from + begin.size(), to - from - begin.size());
  // On a mismatch, the message prints the full generated table so it can be pasted between the
  // marks.
  EXPECT_EQ(listed, MethodReference()) << "write this between the marks in docs/script-library.md:\n"
                                       << MethodReference();
}

// Each name must resolve to an engine constant with exactly this value. Entries flagged unsigned
// must have type kUInt32, which keeps values from 2^31 upward positive; for example,
// HKEY_CLASSES_ROOT stays 2147483648 instead of turning negative.
TEST(ZvTableTest, EveryConstantAndEnumerationMember) {
  const struct {
    const char* name;
    int64_t value;
    bool is_unsigned;
  } constants[] = {
      {"mtWarning", 0, false},
      {"mtError", 1, false},
      {"mtInformation", 2, false},
      {"mtConfirmation", 3, false},
      {"mtCustom", 4, false},
      {"mbYesNo", 3, true},
      {"mbYesNoCancel", 11, true},
      {"mbYesAllNoAllCancel", 779, true},
      {"mbOKCancel", 12, true},
      {"mbAbortRetryIgnore", 112, true},
      {"mbAbortIgnore", 80, true},
      {"SW_SHOWNORMAL", 1, false},
      {"SW_SHOWMINIMIZED", 2, false},
      {"SW_SHOWMAXIMIZED", 3, false},
      {"SW_HIDE", 0, false},
      {"MB_OK", 0, false},
      {"MB_OKCANCEL", 1, false},
      {"MB_ABORTRETRYIGNORE", 2, false},
      {"MB_YESNOCANCEL", 3, false},
      {"MB_YESNO", 4, false},
      {"MB_RETRYCANCEL", 5, false},
      {"MB_DEFBUTTON1", 0, false},
      {"MB_DEFBUTTON2", 256, false},
      {"MB_DEFBUTTON3", 512, false},
      {"MB_SETFOREGROUND", 65536, false},
      {"MB_ICONINFORMATION", 64, false},
      {"MB_ICONWARNING", 48, false},
      {"MB_ICONERROR", 16, false},
      {"MB_SYSTEMMODAL", 4096, false},
      {"MB_TOPMOST", 262144, false},
      {"IDOK", 1, false},
      {"IDCANCEL", 2, false},
      {"IDABORT", 3, false},
      {"IDRETRY", 4, false},
      {"IDIGNORE", 5, false},
      {"IDYES", 6, false},
      {"IDNO", 7, false},
      {"HKEY_CLASSES_ROOT", 2147483648, true},
      {"HKEY_CURRENT_USER", 2147483649, true},
      {"HKEY_LOCAL_MACHINE", 2147483650, true},
      {"HKEY_USERS", 2147483651, true},
      {"HKEY_PERFORMANCE_DATA", 2147483652, true},
      {"HKEY_CURRENT_CONFIG", 2147483653, true},
      {"HKEY_DYN_DATA", 2147483654, true},
      // Enumeration members (ordinals, unsigned).
      {"hkClassesRoot", 0, true},
      {"hkCurrentConfig", 1, true},
      {"hkCurrentUser", 2, true},
      {"hkDynData", 3, true},
      {"hkLocalMachine", 4, true},
      {"hkUsers", 5, true},
      {"mbYes", 0, true},
      {"mbNo", 1, true},
      {"mbOK", 2, true},
      {"mbCancel", 3, true},
      {"mbAbort", 4, true},
      {"mbRetry", 5, true},
      {"mbIgnore", 6, true},
      {"mbAll", 7, true},
      {"mbNoToAll", 8, true},
      {"mbYesToAll", 9, true},
      {"mbHelp", 10, true},
      {"mbClose", 11, true},
  };
  // The constant table's size is checked on its own; the entries below are found by looking names
  // up in the engine.
  EXPECT_EQ(ZvConstantTable().size(), 55u);
  auto engine = ZvEngine();
  for (const auto& c : constants) {
    SCOPED_TRACE(c.name);
    const scripter::HostEntry* entry = engine->FindHostEntry(scripter::FoldName(std::string_view(c.name)));
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(entry->kind, scripter::HostEntry::Kind::kConstant);
    // The comparison is made through ToInt64, so a kUInt32 value of 2147483649 is compared as that
    // positive number.
    EXPECT_EQ(entry->value.ToInt64(), c.value);
    if (c.is_unsigned) {
      EXPECT_EQ(entry->value.type(), scripter::VarType::kUInt32);
    }
  }
  // In a script: unsigned constants stay positive, and the enumerations are types.
  EXPECT_EQ(RunScript("procedure Run; var r: TRootKeys; begin r := hkUsers; Out(HKEY_CLASSES_ROOT); "
                      "Out(HKEY_CLASSES_ROOT > 0); Out(r); Out(mbClose); end;"),
            (std::vector<std::string>{"2147483648", "True", "5", "11"}));
}

// An engine that loads only SysUtils and is never given "ZV" knows none of the library's methods
// or constants. These names therefore come from loading the library, not from the engine itself.
TEST(ZvTableTest, WithoutTheLibraryNothingIsKnown) {
  Engine bare;
  bare.LoadLibrary("SysUtils");
  for (const char* name : {"GetGlobalVar", "MD5OfAString", "mbClose", "HKEY_CLASSES_ROOT"})
    EXPECT_EQ(bare.FindHostEntry(scripter::FoldName(std::string_view(name))), nullptr) << name;
}

// A publication manager on fake services with a real registry store, a package with compiled
// scripts, and the library's host pointing at it.
class ZvPublicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The compiled units below call Out.
    RegisterShellScriptLibraries();
    RegisterOutLibrary();
    // The settings give the publication the title "Demo" and a local string "sgreeting". They give
    // pages/a.htm a profile "Kiosk" and a script "pagea", while pages/b.htm has neither. The
    // internal units main.zvx and other.zvx provide the routines that ScriptCodeAndRoutinesByName
    // calls by name.
    testing::TestPackage package;
    package.settings =
        "<zvpub><general><PubID>T1</PubID><pdflands>True</pdflands><Title>Demo</Title></general>"
        "<local><sgreeting>Hello</sgreeting></local>"
        "<propfich><group><file path=\"pages/a.htm\"><Prof>Kiosk</Prof><Script>pagea</Script></file>"
        "<file path=\"pages/b.htm\"/></group></propfich></zvpub>";
    package.site = {{"index.htm", "home"}, {"images\\logo.png", "PNGDATA"}};
    package.internal = {
        {"pc\\main.zvx",
         tools::CompileToUnit("main.zvx",
                              "function Yes(s: string): Boolean; begin Result := True; end;\n"
                              "function Bad(s: string): string; begin Result := 'maybe'; end;\n"
                              "procedure Note(s: string); begin Out('main.Note'); end;\n"
                              "function Answer: Integer; begin Out('main.Answer'); Result := 42; end;\n")},
        {"pc\\other.zvx",
         tools::CompileToUnit("other.zvx", "procedure Note(s: string); begin Out('other.Note'); end;\n")},
    };
    // The package is written through the fakes, and the returned path is what OpenPackage reads.
    const std::string path = testing::WriteTestPublication(fakes_, package);
    // A real store file in the scratch folder lets RegistryRoundTripThroughTheStoreFile open a
    // second store on the same file and see what the scripts wrote.
    store_ = std::make_unique<os::RegistryStoreFile>(fakes_.scratch.path() / "registry.store");
    PubManagerServices services = fakes_.Make(false);
    // Replaces the fake registry from Make with the file store. The manager keeps only the raw
    // pointer, so store_ must outlive manager_.
    services.registry = store_.get();
    manager_ = std::make_unique<TZVPubManager>(std::move(services));
    manager_->OpenPackage(path);
    // The temporary folder is created with mode 0700 and installed with a trailing slash. Tests
    // build file names by plain concatenation (temp + "logo.png") and compare parent paths with
    // temp_.
    temp_ = fakes_.scratch.path() / "pubtemp";
    fs::create_directories(temp_);
    ::chmod(temp_.c_str(), 0700);
    PubManagerTestAccess::PublicationTempFolder(*manager_) = temp_.string() + "/";
    // The host is reset first so nothing from an earlier test, such as a window or application,
    // stays attached. HostZvPublication then points it at this test's manager.
    TheZvHost() = ZvHost{};
    testing::HostZvPublication(manager_.get());
  }
  void TearDown() override {
    // The host is cleared before the manager is destroyed, so it never points at a freed manager
    // while manager_ is torn down.
    TheZvHost() = ZvHost{};
    manager_.reset();
  }

  // Members are destroyed in reverse order: manager_ goes first, then the store_ it points into,
  // and fakes_ last, since the other two were built from its services and scratch folder.
  testing::FakeServices fakes_;
  std::unique_ptr<os::RegistryStoreFile> store_;
  std::unique_ptr<TZVPubManager> manager_;
  fs::path temp_;
};

TEST_F(ZvPublicationTest, RegistryRoundTripThroughTheStoreFile) {
  // Key paths and value names are matched regardless of case ('software\\demo\\new', 'NAME'). The
  // enumeration hkCurrentUser, the constant HKEY_CURRENT_USER and the plain number 2 all reach the
  // same user root.
  EXPECT_EQ(RunScript("procedure Run; begin\n"
                      "WriteRegStr(hkCurrentUser, 'Software\\Demo\\New', 'Name', 'Wert ü');\n"
                      "WriteRegDW(HKEY_CURRENT_USER, 'Software\\Demo\\New', 'Count', 7);\n"
                      "Out(ReadRegStr(HKEY_CURRENT_USER, 'software\\demo\\new', 'NAME', 'none'));\n"
                      "Out(ReadRegDW(2, 'Software\\Demo\\New', 'Count', -1));\n"
                      // A value of the other type gives the default.
                      "Out(ReadRegDW(2, 'Software\\Demo\\New', 'Name', -1));\n"
                      "Out(ReadRegStr(2, 'Software\\Demo\\New', 'Count', 'dflt'));\n"
                      "Out(ReadRegStr(2, 'Software\\Demo\\Missing', 'Name', 'dflt'));\n"
                      // The machine root is another root, not the user's.
                      "Out(ReadRegStr(HKEY_LOCAL_MACHINE, 'Software\\Demo\\New', 'Name', 'machine'));\n"
                      "Out(ReadRegStr(HKEY_PERFORMANCE_DATA, 'Software\\Demo\\New', 'Name', 'perf'));\n"
                      "end;"),
            (std::vector<std::string>{"Wert ü", "7", "-1", "dflt", "dflt", "machine", "perf"}));
  // A second store on the same file sees the values.
  os::RegistryStoreFile again(fakes_.scratch.path() / "registry.store");
  // A second, independent store on the same file finds the key and both typed values, which shows
  // the script's writes reached the file and not only memory.
  auto key = again.OpenKey(os::RegistryRoot::kCurrentUser, "Software\\Demo\\New");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->ReadValue("Name"), os::RegistryValue::String("Wert ü"));
  EXPECT_EQ(key->ReadValue("Count"), os::RegistryValue::DWord(7));
}

TEST_F(ZvPublicationTest, RegistryWriteFailuresAndRefusedRoots) {
  // Writes under the machine root fail and reach the script as exceptions it can catch. The
  // WriteRegStr message names key, ident and value, while the WriteRegDW message is the key path
  // alone.
  EXPECT_EQ(
      RunScript(
          "procedure Run; begin\n"
          "try WriteRegStr(HKEY_LOCAL_MACHINE, 'Software\\X', 'Id', 'V'); except on E: Exception do Out(E.Message); "
          "end;\n"
          "try WriteRegDW(hkLocalMachine, 'Software\\X', 'Id', 1); except on E: Exception do Out(E.Message); end;\n"
          "end;"),
      (std::vector<std::string>{"Cannot install into registry. Key: Software\\X Ident: Id Value V", "Software\\X"}));
  // Each of these roots is refused as a script error: 6 is one past the last enumeration ordinal
  // (hkUsers = 5), $80000007 is one past HKEY_DYN_DATA, and 9 and -1 match neither form.
  for (const char* root : {"9", "-1", "$80000007", "6"})
    EXPECT_NE(ErrorOf(std::string("procedure Run; begin Out(ReadRegStr(") + root + ", 'K', 'I', 'd')); end;")
                  .find("Invalid registry root"),
              std::string::npos)
        << root;
}

TEST_F(ZvPublicationTest, PublicationDataAndText) {
  // Global variable names ignore case ('colour' is read as 'COLOUR'). A missing GetString key
  // returns the key itself, while GetProperty is case-sensitive, so 'title' falls back to its
  // default. GetFileProperty accepts either slash. A page without a profile, or an unknown page,
  // gives "Default", and an unknown property gives "". ReplaceString replaces every occurrence
  // regardless of case and leaves the text unchanged for an empty pattern. MCompareText gives -1
  // for 'abc' against 'ABD', -2 for 'abc' against 'abcde', and 0 for 'ÄBC' against 'äbc'.
  EXPECT_EQ(
      RunScript("procedure Run; begin\n"
                "SetGlobalVar('colour', 'blue', False);\n"
                "Out(GetGlobalVar('COLOUR', 'none'));\n"
                "SetGlobalVar('kept', 'yes', True);\n"
                "Out(GetGlobalVar('kept', 'none'));\n"
                "Out(GetGlobalVar('absent', 'none'));\n"
                "Out(GetString('SGreeting'));\n"
                "Out(GetString('sMissing'));\n"
                "Out(GetProperty('Title', 'x'));\n"
                "Out(GetProperty('title', 'case matters'));\n"
                "Out(GetFileProperty('pages\\a.htm', 'securityprofile'));\n"
                "Out(GetFileProperty('pages/a.htm', 'PageScript'));\n"
                "Out(GetFileProperty('pages\\b.htm', 'SecurityProfile'));\n"
                "Out(GetFileProperty('pages\\none.htm', 'SecurityProfile'));\n"
                "Out(GetFileProperty('pages\\a.htm', 'Title'));\n"
                "Out(ReplaceString('One two ONE', 'one', '1'));\n"
                "Out(ReplaceString('abc', '', 'x'));\n"
                "Out(MCompareText('abc', 'ABD'));\n"
                "Out(MCompareText('abc', 'abcde'));\n"
                "Out(MCompareText('ÄBC', 'äbc'));\n"
                "Out(MCompareText('Straße', 'STRASSE') <> 0);\n"
                "Out(ParamStr(0) <> '');\n"
                "end;"),
      (std::vector<std::string>{"blue", "yes", "none", "Hello", "sMissing", "Demo", "case matters", "Kiosk", "pagea",
                                "Default", "Default", "", "1 two 1", "abc", "-1", "-2", "0", "True", "True"}));
  // A variable set with True as its third argument is readable through the manager's own
  // variables, again under a different case.
  EXPECT_EQ(manager_->Variables().GetPubVariable("KEPT", "none"), "yes");
}

TEST_F(ZvPublicationTest, TextHelpersCountUtf16Units) {
  // strExtract counts fields from 1, so index 0 or an index past the end gives "". When the
  // delimiter is absent, field 1 is the whole text. strCountExtract gives 3 for 'a,b,c', 0 for ''
  // and 1 for 'abc'. Length counts UTF-16 units: StrUnicodeToUtf8('ü') has length 1 and '😀' has
  // length 2. In CheckPattern, '#' matches a digit and '.' matches only itself, so 'a.b' matches
  // but 'axb' does not. 'Order 123' satisfies '###' although it does not begin with digits.
  EXPECT_EQ(RunScript("procedure Run; begin\n"
                      "Out(strExtract('a,b,c', 2, ',')); Out(strExtract('a,b,c', 3, ','));\n"
                      "Out(strExtract('a,b,c', 4, ',')); Out(strExtract('a,b,c', 0, ','));\n"
                      "Out(strExtract('a,b,c', 1, ';')); Out(strExtract('a,b,c', 2, ';'));\n"
                      "Out(strExtract('a,,c', 2, ',')); Out(strExtract('a,b,c', 2, #$012C));\n"
                      "Out(strExtract('x😀y😀z', 3, '😀'));\n"
                      "Out(strCountExtract('a,b,c', ',')); Out(strCountExtract('', ','));\n"
                      "Out(strCountExtract('abc', ','));\n"
                      "Out(StrToHTML('<b>Tom & \"Jerry''s\"</b>')); Out(StrToHTML('plain'));\n"
                      "Out(StrUtf8ToUnicode(StrUnicodeToUtf8('Grüße 😀')));\n"
                      "Out(Length(StrUnicodeToUtf8('ü')));\n"
                      "Out(Length(StrUtf8ToUnicode('😀')));\n"
                      "Out(CheckPattern('Order 123', '###')); Out(CheckPattern('Order', '###'));\n"
                      "Out(CheckPattern('a.b', 'a.b')); Out(CheckPattern('axb', 'a.b'));\n"
                      "Out(CheckPattern('x', '{')); Out(CheckPattern('é1', '_#'));\n"
                      "Out(RegInt('5') = Unassigned);\n"
                      "end;"),
            (std::vector<std::string>{"b",
                                      "c",
                                      "",
                                      "",
                                      "a,b,c",
                                      "",
                                      "",
                                      "b",
                                      "",
                                      "3",
                                      "0",
                                      "1",
                                      "&lt;b&gt;Tom &amp; &quot;Jerry&apos;s&quot;&lt;/b&gt;",
                                      "plain",
                                      "Grüße 😀",
                                      "1",
                                      "2",
                                      "True",
                                      "False",
                                      "True",
                                      "False",
                                      "False",
                                      "True",
                                      "True"}));
}

// A UTF-8 string reads as the text it was made from wherever it is taken as text, and gives its
// UTF-8 bytes wherever it is taken as 8-bit data; a text given as 8-bit data is encoded first,
// so it too comes back as it was.
TEST_F(ZvPublicationTest, AUtf8StringReadsAsItsTextAndGivesItsUtf8Bytes) {
  // 'é' converted with StrUnicodeToUtf8 still has length 1, equals 'é' and concatenates as text.
  // Its MD5 equals that of 'é' in both digest methods. Text not made by StrUnicodeToUtf8 passes
  // StrUtf8ToUnicode unchanged ('Ã©', 'plain'). The lone surrogate #$D800 comes out as the
  // replacement character's bytes EF BF BD.
  EXPECT_EQ(RunScript("procedure Run; var s: string; begin\n"
                      "Out(StrUnicodeToUtf8('Grüße 😀'));\n"
                      "s := StrUnicodeToUtf8('é'); Out(Length(s)); Out(s = 'é'); Out(s + '!');\n"
                      "Out(StrUtf8ToUnicode('Ã©')); Out(StrUtf8ToUnicode('plain'));\n"
                      "Out(MD5OfAString(StrUnicodeToUtf8('é')) = MD5OfAString('é'));\n"
                      "Out(MD5OfAStringUnicode(StrUnicodeToUtf8('é')) = MD5OfAStringUnicode('é'));\n"
                      "Out(StrUtf8ToUnicode(StrUnicodeToUtf8('Ã©')));\n"
                      "Out(StrUnicodeToUtf8(#$D800)); Out(StrUnicodeToUtf8('') = '');\n"
                      "end;"),
            (std::vector<std::string>{"Grüße 😀", "1", "True", "é!", "Ã©", "plain", "True", "True", "Ã©", "\xEF\xBF\xBD",
                                      "True"}));
}

TEST_F(ZvPublicationTest, Md5OfTheRfcSuiteAndFiles) {
  const char* suite[] = {"",
                         "a",
                         "abc",
                         "message digest",
                         "abcdefghijklmnopqrstuvwxyz",
                         "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
                         "12345678901234567890123456789012345678901234567890123456789012345678901234567890"};
  const char* rfc[] = {"D41D8CD98F00B204E9800998ECF8427E", "0CC175B9C0F1B6A831C399E269772661",
                       "900150983CD24FB0D6963F7D28E17F72", "F96B697D7CB7938D525A2F31AAF161D0",
                       "C3FCD3D76192E4007DFB496CCA67E13B", "D174AB98D277D9F5A5611C2C9F419D9F",
                       "57EDF4A22BE3C955AC49DA2E2107B67A"};
  // Each string is hashed both by the script method and by OpenSSL, and both must give the listed
  // uppercase digest. The expected values therefore check the library and the reference together.
  for (size_t i = 0; i < std::size(suite); ++i) {
    EXPECT_EQ(RunScript(std::string("procedure Run; begin Out(MD5OfAString('") + suite[i] + "')); end;"),
              std::vector<std::string>{rfc[i]})
        << suite[i];
    EXPECT_EQ(OpenSslMd5(suite[i]), rfc[i]);
  }
  // UTF-8 for MD5OfAString, UTF-16LE for MD5OfAStringUnicode.
  EXPECT_EQ(RunScript("procedure Run; begin Out(MD5OfAString('Grüße')); Out(MD5OfAStringUnicode('ab')); end;"),
            (std::vector<std::string>{OpenSslMd5("Grüße"), OpenSslMd5(std::string("a\0b\0", 4))}));
  // Block edges and a file larger than one read.
  for (size_t size : {0, 55, 56, 63, 64, 65, 4095, 4096, 4097, 1 << 20}) {
    // The bytes follow i*131+7 mod 256 (for example, i = 1 gives 138), so content varies across
    // blocks. Sizes 55 and 56 sit on either side of where the length still fits in the last block;
    // 63, 64 and 65 straddle a 64-byte block; and 1 << 20 spans many reads.
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + 7);
    const fs::path file = temp_ / ("data" + std::to_string(size));
    std::ofstream(file, std::ios::binary) << bytes;
    EXPECT_EQ(RunScript("procedure Run; begin Out(MD5OfAFile('" + file.string() + "')); end;"),
              std::vector<std::string>{OpenSslMd5(bytes)})
        << size;
    // The stream starts halfway in, yet MD5OfStream must hash all the bytes from the beginning and
    // leave the position at size / 2 afterwards.
    std::istringstream stream(bytes);
    stream.seekg(static_cast<std::streamoff>(size / 2));
    EXPECT_EQ(MD5DigestToHex(MD5OfStream(stream)), OpenSslMd5(bytes));
    EXPECT_EQ(static_cast<size_t>(stream.tellg()), size / 2);
  }
  // Hashing a file that does not exist raises a script error whose message contains the file's
  // name.
  EXPECT_NE(
      ErrorOf("procedure Run; begin Out(MD5OfAFile('" + (temp_ / "missing").string() + "')); end;").find("missing"),
      std::string::npos);
}

TEST(ZvMd5Test, BitCountIsSixtyFourBitsWide) {
  // A context that has already taken 2^32 bytes (the count a 32-bit counter would lose) still
  // writes the full length: the last 8 padding bytes carry bit 35.
  Md5Context context;
  MD5Init(context);
  context.bit_count = uint64_t{1} << 35;
  Md5Context copy = context;
  const Md5Digest with_high = MD5Final(context);
  copy.bit_count = 0;
  const Md5Digest without_high = MD5Final(copy);
  EXPECT_NE(with_high, without_high);
}

TEST_F(ZvPublicationTest, TemporaryNamesFoldersAndTheVirtualCache) {
  // Two calls in one run must give different names. Each file must already exist, have mode 0600,
  // sit directly in temp_ and start with "zvf".
  const std::vector<std::string> names =
      RunScript("procedure Run; begin Out(GetTemporaryFilename); Out(GetTemporaryFilename); end;");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_NE(names[0], names[1]);
  for (const std::string& name : names) {
    // Handed over existing, private, in the publication's own temporary folder.
    struct stat info {};
    ASSERT_EQ(::lstat(name.c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(fs::path(name).parent_path(), temp_);
    EXPECT_TRUE(fs::path(name).filename().string().starts_with("zvf"));
  }
  // Folder numbers 5, 28 and the text '35' map to the documents, local application data and common
  // application data folders of the manager's services. An unknown number such as 999 gives "".
  EXPECT_EQ(RunScript("procedure Run; begin Out(GetSpecialFolderPath(5)); Out(GetSpecialFolderPath(28)); "
                      "Out(GetSpecialFolderPath('35')); Out(GetSpecialFolderPath(999)); end;"),
            (std::vector<std::string>{os::DocumentsFolder(manager_->services().folders),
                                      os::LocalAppDataFolder(manager_->services().folders),
                                      os::CommonAppDataFolder(manager_->services().folders), ""}));

  // ClearVirtualCache removes the "virt" tree inside the temporary folder, including nested files,
  // and leaves other files there alone.
  fs::create_directories(temp_ / "virt" / "sub");
  std::ofstream(temp_ / "virt" / "sub" / "f.txt") << "x";
  std::ofstream(temp_ / "keep.txt") << "x";
  RunScript("procedure Run; begin ClearVirtualCache; end;");
  EXPECT_FALSE(fs::exists(temp_ / "virt"));
  EXPECT_TRUE(fs::exists(temp_ / "keep.txt"));

  // Without a temporary folder, nothing outside the shell's own is reached: not the working
  // folder's "virt", not "/virt".
  const fs::path work = fakes_.scratch.path() / "work";
  fs::create_directories(work / "virt");
  const fs::path previous = fs::current_path();
  // The working folder is switched to one that holds its own "virt", and the temporary folder is
  // cleared. The cache clear must then leave that folder untouched, and GetTemporaryFilename must
  // raise an error. The previous working folder is restored before checking, so later tests are
  // not affected.
  fs::current_path(work);
  PubManagerTestAccess::PublicationTempFolder(*manager_).clear();
  RunScript("procedure Run; begin ClearVirtualCache; end;");
  fs::current_path(previous);
  EXPECT_TRUE(fs::exists(work / "virt"));
  EXPECT_NE(ErrorOf("procedure Run; begin Out(GetTemporaryFilename); end;"), "");
}

TEST_F(ZvPublicationTest, FormResultsWithoutAWindow) {
  const fs::path file = temp_ / "form.txt";
  // The host has no window, yet SaveFormResultsToFile returns the path it was given and creates
  // the file. An empty name gives Unassigned, and a path in a missing folder raises an error.
  EXPECT_EQ(RunScript("procedure Run; begin Out(SaveFormResultsToFile('" + file.string() +
                      "')); Out(SaveFormResultsToFile('') = Unassigned); end;"),
            (std::vector<std::string>{file.string(), "True"}));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_NE(ErrorOf("procedure Run; begin SaveFormResultsToFile('" + (temp_ / "no" / "f.txt").string() + "'); end;"),
            "");
}

TEST_F(ZvPublicationTest, VirtualFilesLeaveNoPathWhenNothingWasWritten) {
  const std::string temp = manager_->PublicationTempFolder();
  // An empty target unpacks a resource into the temporary folder under its own file name, and
  // either slash works. A missing resource gives "" and writes nothing, while CreateVirtualFile
  // leaves an empty file. These files live in the fake environment, which is why they are read
  // with FileContent and not from disk.
  EXPECT_EQ(RunScript("procedure Run; begin\n"
                      "Out(UnpackVirtualResource('images/logo.png', ''));\n"
                      "Out(UnpackVirtualResource('images\\missing.png', ''));\n"
                      "Out(UnpackVirtualResource('images/logo.png', '" +
                      temp +
                      "copy.png'));\n"
                      "Out(CreateVirtualFile('" +
                      temp +
                      "empty.dat'));\n"
                      "end;"),
            (std::vector<std::string>{temp + "logo.png", "", temp + "copy.png", temp + "empty.dat"}));
  EXPECT_EQ(fakes_.environment.FileContent(temp + "logo.png"), "PNGDATA");
  EXPECT_EQ(fakes_.environment.FileContent(temp + "copy.png"), "PNGDATA");
  EXPECT_EQ(fakes_.environment.FileContent(temp + "missing.png"), std::nullopt);
  EXPECT_EQ(fakes_.environment.FileContent(temp + "empty.dat"), "");
  // Making creation of this path fail causes CreateVirtualFile to return "" instead of the path.
  fakes_.environment.fail_create.insert(temp + "refused.dat");
  EXPECT_EQ(RunScript("procedure Run; begin Out(CreateVirtualFile('" + temp +
                      "refused.dat')); "
                      "Out(RegisterVirtualCOMLibrary('x.dll') = Unassigned); RemoveVirtualResource('" +
                      temp + "copy.png'); end;"),
            (std::vector<std::string>{"", "True"}));
  // "virtsvr" is off: the virtual file stays.
  EXPECT_EQ(fakes_.environment.FileContent(temp + "copy.png"), "PNGDATA");
}

TEST_F(ZvPublicationTest, ProgramsGetTheirArgumentsWithoutAShell) {
  const fs::path work = temp_ / "run";
  fs::create_directories(work);
  // The argument text is split only at spaces and double quotes, so "a b.txt" stays one file. c;d,
  // $(id) and `x` become literal file names, which shows no shell interprets them. A program that
  // cannot be found gives False, and opening a missing document gives 2.
  EXPECT_EQ(RunScript("procedure Run; begin\n"
                      "Out(RunAProgram('touch', '\"a b.txt\" c;d $(id) `x`', '" +
                      work.string() +
                      "', True, 0));\n"
                      "Out(RunAProgram('/nonexistent/program', '', '', True, 1));\n"
                      "Out(OpenFile('" +
                      (temp_ / "missing.doc").string() +
                      "', '', SW_SHOWNORMAL));\n"
                      "end;"),
            (std::vector<std::string>{"True", "False", "2"}));
  std::set<std::string> made;
  for (const auto& entry : fs::directory_iterator(work)) made.insert(entry.path().filename().string());
  EXPECT_EQ(made, (std::set<std::string>{"a b.txt", "c;d", "$(id)", "`x`"}));
}

TEST_F(ZvPublicationTest, ScriptCodeAndRoutinesByName) {
  // Installs real publication scripts on the manager and loads main.zvx, so that routine names
  // without a unit, or with a leading dot, resolve to main.
  PubManagerTestAccess::Scripts(*manager_) = CreatePublicationScripts(*manager_);
  manager_->Scripts()->LoadCompiledScript(ScriptUnit::kMain, "main.zvx");
  // A missing Boolean function gives the default passed in, True or False. A missing procedure is
  // skipped silently, while RunSimpleProcOrFunc also runs a function (Answer). ExecuteLiveDODudizu
  // returns True when the source runs, and False when it raises or does not compile.
  EXPECT_EQ(RunScript("procedure Run; begin\n"
                      "Out(RunSimpleBooleanFunc('Yes', False));\n"
                      "Out(RunSimpleBooleanFunc('.Yes', False));\n"
                      "Out(RunSimpleBooleanFunc('Missing', True));\n"
                      "Out(RunSimpleBooleanFunc('other.Missing', False));\n"
                      "RunSimpleProcedure('Note');\n"
                      "RunSimpleProcedure('other.Note');\n"
                      "RunSimpleProcedure('Absent');\n"
                      "RunSimpleProcOrFunc('Answer');\n"
                      "Out(ExecuteLiveDODudizu('begin Out(''live''); end.', True));\n"
                      "Out(ExecuteLiveDODudizu('begin raise Exception.Create(''no''); end.', True));\n"
                      "Out(ExecuteLiveDODudizu('this is no script', True));\n"
                      "end;"),
            (std::vector<std::string>{"True", "True", "True", "False", "main.Note", "other.Note", "main.Answer", "live",
                                      "True", "False", "False"}));
  // A function whose result is not Boolean, or RunSimpleProcOrFunc with an unknown name, raises a
  // script error instead of falling back to a default.
  EXPECT_NE(ErrorOf("procedure Run; begin Out(RunSimpleBooleanFunc('Bad', False)); end;"), "");
  EXPECT_NE(ErrorOf("procedure Run; begin RunSimpleProcOrFunc('Absent'); end;"), "");
  // DisplayErrors true keeps the error from being shown; false shows it.
  EXPECT_TRUE(fakes_.ui.exceptions().empty());
  EXPECT_EQ(RunScript("procedure Run; begin Out(ExecuteLiveDODudizu('begin raise Exception.Create(''shown''); end.', "
                      "False)); end;"),
            std::vector<std::string>{"False"});
  // With DisplayErrors False, exactly one error reaches the fake UI and its text contains the
  // raised message.
  ASSERT_EQ(fakes_.ui.exceptions().size(), 1u);
  EXPECT_NE(fakes_.ui.exceptions()[0].find("shown"), std::string::npos);
}

TEST_F(ZvPublicationTest, MethodsOfAbsentWindowsDoNothing) {
  // The host has a publication but no window. Window methods do nothing, GetCurrentHTMLPagePath
  // gives "", GetFormFieldValue gives Unassigned and IsIEEngine gives False.
  // UnpackTemporaryResource still returns a path because it does not need a window.
  EXPECT_EQ(RunScript("procedure Run; begin\n"
                      "Out(GetCurrentHTMLPagePath); PrintPages; PrintPDF; PrintPDFFile('x.pdf'); ReloadPage;\n"
                      "NavigateCommand(6); ExecuteHTMLScript('1', ''); ShowAboutBox;\n"
                      "Out(GetFormFieldValue('f', 'd') = Unassigned); Out(IsIEEngine);\n"
                      "StartTimer('ticuser', 500); StopTimer('ticuser');\n"
                      "ShowPrintPreview(''); UseMapID(1); ClearIECacheOrHistory(True); ManageWaitForm(True, 'x');\n"
                      "Out(UnpackTemporaryResource('images/logo.png') <> '');\n"
                      "end;"),
            (std::vector<std::string>{"", "True", "False", "True"}));
}

TEST(ZvClipboardTest, TextRoundTripOnTheDesktopClipboard) {
  // Without a display there is no desktop clipboard, so the test is skipped.
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  std::shared_ptr<ui::Application> application = ui::CreateGtkApplication();
  // Only the host's application is set, with no publication, which is all the clipboard methods
  // use here.
  TheZvHost().application = application.get();
  EXPECT_EQ(RunScript("procedure Run; begin SetClipboardText('Grüße 😀 clip'); Out(GetClipboardText); end;"),
            std::vector<std::string>{"Grüße 😀 clip"});
  // Reading back through ui::ReadClipboardText, outside the script, shows the text reached the
  // desktop clipboard, including the character outside the Basic Multilingual Plane.
  EXPECT_EQ(ui::ReadClipboardText(), "Grüße 😀 clip");
  // The host is reset before application is released at the end of scope, so it never points at a
  // destroyed application.
  TheZvHost() = ZvHost{};
}

}  // namespace
}  // namespace kestrune
