/*
 * Holds the script library's method table, constants and enumerations, plus one shared host
 * through which method bodies reach the publication, main window, application and engines. Each
 * method group registers its bodies through ZvDefine, which accepts only names in the table and
 * takes their argument counts from it. InstallZvLibrary runs the groups and then gives each table
 * name still lacking a function entry a stub that raises a script exception. After that it adds
 * the constants, and finally the two enumerations. ZvRequirePublication serves bodies that cannot
 * run without an open publication.
 */
#include "script/zv_library.h"

#include <string>
#include <vector>

#include "platform/scripter/errors.h"
#include "platform/scripter/names.h"
#include "script/publication_scripts_engines.h"
#include "script/zv_support.h"

namespace kestrune {

namespace {

using K = ZvResultKind;

// In the order the library registers them.
constexpr ZvMethodSpec kMethods[] = {
    {"MessageBox", 3, 3, K::kInteger, "Text: String; Title: String; Flags: Integer",
     "the button chosen (IDOK 1, IDCANCEL 2, ...)"},
    {"SetUIProp", 3, 3, K::kNone, "id: String; propname: String; propval: String", ""},
    {"GetUIProp", 2, 2, K::kVariant, "id: String; propname: String", "text"},
    {"SetFormControlValue", 3, 3, K::kNone, "ControlName: String; PropertyName: String; PropertyValue: String", ""},
    {"CallFormControlMethod", 3, 3, K::kNone, "ControlName: String; MethodName: String; MethodParams: String", ""},
    {"GetFormControlValue", 3, 3, K::kVariant, "ControlName: String; PropertyName: String; DefValue: String", "text"},
    {"GetFormContents", 0, 0, K::kVariant, "", "text (empty)"},
    {"ShowHTMLBlockID", 2, 2, K::kNone, "ID: String; Visible: Boolean", ""},
    {"ChangeStatusBar", 2, 2, K::kNone, "Text: String; Reset: Boolean", ""},
    {"ApplyWindowPosition", 1, 1, K::kNone, "PosMode: Integer", ""},
    {"IsInternetConnected", 0, 0, K::kVariant, "", "Boolean"},
    {"StartHTTPServer", 1, 1, K::kVariant, "DefPort: Integer", "Boolean"},
    {"StopHTTPServer", 0, 0, K::kNone, "", ""},
    {"TrayChangeIcon", 1, 1, K::kNone, "IconFile: String", ""},
    {"TrayShowMainForm", 0, 0, K::kNone, "", ""},
    {"TrayHideMainForm", 0, 0, K::kNone, "", ""},
    {"ShowBalloonHint", 3, 3, K::kVariant, "Title: String; Text: String; IconType: Integer", "Boolean"},
    {"ShowWinNotification", 2, 2, K::kNone, "Title: String; BodyText: String", ""},
    {"HideBalloonHint", 0, 0, K::kVariant, "", "Boolean"},
    {"WriteRegStr", 4, 4, K::kNone, "Root: Integer; Key: String; Ident: String; Value: String", ""},
    {"WriteRegDW", 4, 4, K::kNone, "Root: Integer; Key: String; Ident: String; Value: Integer", ""},
    {"ReadRegStr", 4, 4, K::kVariant, "Root: Integer; Key: String; Ident: String; Default: String", "text"},
    {"ReadRegDW", 4, 4, K::kInteger, "Root: Integer; Key: String; Ident: String; Default: Integer", "Integer"},
    {"RegisterVirtualCOMLibrary", 1, 1, K::kInteger, "PathToFile: String", "Integer"},
    {"SetGlobalVar", 3, 3, K::kNone, "Name: String; Value: String; IsStored: Boolean", ""},
    {"GetGlobalVar", 2, 2, K::kVariant, "Name: String; DefaultIfNotFound: String", "text"},
    {"ReplaceString", 3, 3, K::kVariant, "Original: string; OldPattern: string; NewPattern: string", "text"},
    {"GetString", 1, 1, K::kVariant, "ID: String", "text"},
    {"GetProperty", 2, 2, K::kVariant, "Name: String; DefaultIfNotFound: String", "text"},
    {"GetFileProperty", 2, 2, K::kVariant, "FileName: String; PropName: String", "text"},
    {"SetDefaultPageScript", 1, 1, K::kNone, "ScriptName: String", ""},
    {"MCompareText", 2, 2, K::kInteger, "Str1: String; Str2: String", "Integer (<0, 0, >0)"},
    {"SynchronizeGlobalVar", 0, 0, K::kNone, "", ""},
    {"StartMySQLServer", 1, 1, K::kVariant, "delaytowait: integer", "Boolean"},
    {"StopMySQLServer", 1, 1, K::kVariant, "password: String", "Boolean"},
    {"UnpackTemporaryResource", 1, 1, K::kVariant, "SourceName: String", "text (the file's path)"},
    {"OpenFile", 3, 3, K::kInteger, "Filename: String; Parameters: String; State: Integer", "Integer"},
    {"ParamStr", 1, 1, K::kVariant, "index: Integer", "text"},
    {"ExportAFile", 3, 3, K::kVariant, "SourceName: String; PromptTitle: String; DefFilename: String",
     "text (the path saved to, or empty)"},
    {"RunAProgram", 5, 5, K::kVariant,
     "Filename: String; Params: String; WorkingDir: String; Wait: Boolean; DispWindow: Integer", "Boolean"},
    {"CreateVirtualFile", 1, 1, K::kVariant, "DestFile: String", "text"},
    {"UnpackVirtualResource", 2, 2, K::kVariant, "SourceName: String; DestFile: String", "text"},
    {"RemoveVirtualResource", 1, 1, K::kNone, "DestFile: String", ""},
    {"SelectDirectory", 2, 2, K::kVariant, "Caption: string; Root: String", "text (empty when cancelled)"},
    {"ShowFindDialog", 1, 1, K::kNone, "FindText: String", ""},
    {"FindTextInPage", 3, 3, K::kVariant, "S: String; MatchCase: boolean; Reverse: boolean", "empty"},
    {"StartFullSearch", 2, 2, K::kNone, "Query: String; ScriptFormatName: String", ""},
    {"SetOpticalZoom", 1, 1, K::kNone, "ZoomValue: Double", ""},
    {"GetOpticalZoom", 0, 0, K::kFloat, "", "Double"},
    {"SaveWindowState", 0, 0, K::kNone, "", ""},
    {"RestoreWindowState", 0, 0, K::kNone, "", ""},
    {"StopMediaPlayer", 0, 0, K::kNone, "", ""},
    {"PlayMediaFile", 2, 2, K::kNone, "Source: String; Loop: Integer", ""},
    {"RunSecurityProfile", 3, 3, K::kVariant, "ProfileName: String; ForceReload: Boolean; Action: Integer", "Boolean"},
    {"MD5OfAString", 1, 1, K::kVariant, "Str: String", "text (hex digest)"},
    {"MD5OfAStringUnicode", 1, 1, K::kVariant, "Str: String", "text (hex digest)"},
    {"MD5OfAFile", 1, 1, K::kVariant, "Path: String", "text (hex digest)"},
    {"ShowPrintPreview", 1, 1, K::kNone, "FrameName: String", ""},
    {"PrintPages", 0, 0, K::kNone, "", ""},
    {"PrintPDF", 0, 0, K::kNone, "", ""},
    {"PrintPDFFile", 1, 1, K::kNone, "OutputFile: String", ""},
    {"ExitPublication", 0, 0, K::kNone, "", ""},
    {"GoToPage", 2, 2, K::kNone, "Name: String; Window: String", ""},
    {"UseMapID", 1, 1, K::kNone, "ID: Integer", ""},
    {"ReloadPage", 0, 0, K::kNone, "", ""},
    {"GetCurrentHTMLPagePath", 0, 0, K::kVariant, "", "text (the address of the main browser's page)"},
    {"NavigateCommand", 1, 1, K::kNone, "Command: Integer", ""},
    {"GetFormFieldValue", 2, 2, K::kVariant, "NameField: String; Default: String", "text"},
    {"ExecuteHTMLScript", 2, 2, K::kNone, "JSCode: String; ScriptURL: String", ""},
    {"ExecutePHPScript", 1, 1, K::kVariant, "PHPCode: String", "text (the PHP output)"},
    {"ExecuteLiveDODudizu", 2, 2, K::kVariant, "DODudizuCode: String; DisplayErrors: Boolean", "Boolean"},
    {"LoadHTMLFromMemory", 2, 2, K::kNone, "Contents: TMemoryStream; Target: String", ""},
    {"ClearVirtualCache", 0, 0, K::kNone, "", ""},
    {"DisplayCustomDialog", 2, 2, K::kNone, "DialogName: String; NoSystemMenu: Boolean", ""},
    {"CloseCurrentDialog", 0, 0, K::kNone, "", ""},
    {"CDialogCContent", 1, 1, K::kNone, "Source: String", ""},
    {"ShowAboutBox", 0, 0, K::kNone, "", ""},
    {"InputBox", 3, 3, K::kVariant, "Query: String; Title: String; Default: String", "text"},
    {"RunSimpleBooleanFunc", 2, 2, K::kVariant, "FullName: String; Default: Boolean", "Boolean"},
    {"RunSimpleProcedure", 1, 1, K::kNone, "FullName: String", ""},
    {"IsIEEngine", 0, 0, K::kVariant, "", "Boolean (False)"},
    {"RunSimpleProcOrFunc", 1, 1, K::kNone, "FullName: String", ""},
    {"SaveFormResultsToFile", 1, 1, K::kVariant, "Filename: String", "text"},
    {"GetTemporaryFilename", 0, 0, K::kVariant, "", "text (the file's path)"},
    {"StartTimer", 2, 2, K::kNone, "TimerName: String; Interval: Cardinal", ""},
    {"StopTimer", 1, 1, K::kNone, "TimerName: String", ""},
    {"StrToHTML", 1, 1, K::kVariant, "Str: String", "text"},
    {"StrUnicodeToUtf8", 1, 1, K::kVariant, "Str: UnicodeString", "text (UTF-8)"},
    {"StrUtf8ToUnicode", 1, 1, K::kVariant, "Str: AnsiString", "text"},
    {"MessageDlg", 4, 4, K::kInteger,
     "Msg: UnicodeString; ACaption: UnicodeString; DlgType: TMsgDlgType; Buttons: TMsgDlgButtons",
     "Integer (the button chosen)"},
    {"ClearIECacheOrHistory", 1, 1, K::kNone, "ClearCache: Boolean", ""},
    {"OpenFileDialog", 5, 5, K::kVariant,
     "aTitle: UnicodeString; aFilename: UnicodeString; aDefaultExt: UnicodeString; aFilter: UnicodeString; "
     "aInitialDir: UnicodeString",
     "text (empty when cancelled)"},
    {"SaveFileDialog", 5, 5, K::kVariant,
     "aTitle: UnicodeString; aFilename: UnicodeString; aDefaultExt: UnicodeString; aFilter: UnicodeString; "
     "aInitialDir: UnicodeString",
     "text (empty when cancelled)"},
    {"strExtract", 3, 3, K::kVariant, "S: UnicodeString; Column: Integer; Separator: Char", "text"},
    {"strCountExtract", 2, 2, K::kInteger, "str: UnicodeString; delimiter: Char", "Integer"},
    {"RegInt", 1, 1, K::kInteger, "Str: UnicodeString", "empty"},
    {"SetClipboardText", 1, 1, K::kNone, "Data: UnicodeString", ""},
    {"GetClipboardText", 0, 0, K::kVariant, "", "text"},
    {"CheckPattern", 2, 2, K::kVariant, "Str: UnicodeString; PatTern: UnicodeString", "Boolean"},
    {"ManageWaitForm", 2, 2, K::kNone, "Show: Boolean; Text: String", ""},
    {"GetSpecialFolderPath", 1, 1, K::kVariant, "folder: integer", "text"},
    {"LoadUIItem", 3, 3, K::kNone, "Form: String; PrefixName, UIData: String", ""},
};
// Pins the table's size: adding or removing an entry without updating this count fails the build.
static_assert(std::size(kMethods) == 102);

// Members of TRootKeys, valued by position: hkClassesRoot 0 through hkUsers 5.
constexpr std::string_view kRootKeys[] = {"hkClassesRoot", "hkCurrentConfig", "hkCurrentUser",
                                          "hkDynData",     "hkLocalMachine",  "hkUsers"};
// Members of TMsgDlgBtn, valued by position: mbYes 0 through mbClose 11.
constexpr std::string_view kMsgDlgBtn[] = {"mbYes",    "mbNo",  "mbOK",      "mbCancel",   "mbAbort", "mbRetry",
                                           "mbIgnore", "mbAll", "mbNoToAll", "mbYesToAll", "mbHelp",  "mbClose"};

// Called once, by ZvConstantTable; the list order is the order in which the constants are added to
// each engine.
std::vector<ZvConstant> MakeConstants() {
  using scripter::Variant;
  // s wraps a value as a signed 32-bit variant and u as an unsigned one; the button sets and HKEY
  // values use u, and every other constant uses s.
  const auto s = [](int32_t v) { return Variant(v); };
  const auto u = [](uint32_t v) { return Variant(v); };
  return {
      {"mtWarning", s(0)},
      {"mtError", s(1)},
      {"mtInformation", s(2)},
      {"mtConfirmation", s(3)},
      {"mtCustom", s(4)},
      {"mbYes", s(0)},
      {"mbNo", s(1)},
      {"mbOK", s(2)},
      {"mbCancel", s(3)},
      {"mbAbort", s(4)},
      {"mbRetry", s(5)},
      {"mbIgnore", s(6)},
      {"mbAll", s(7)},
      {"mbNoToAll", s(8)},
      {"mbYesToAll", s(9)},
      {"mbHelp", s(10)},
      {"mbYesNo", u(0x3)},
      {"mbYesNoCancel", u(0xB)},
      {"mbYesAllNoAllCancel", u(0x30B)},
      {"mbOKCancel", u(0xC)},
      {"mbAbortRetryIgnore", u(0x70)},
      {"mbAbortIgnore", u(0x50)},
      {"SW_SHOWNORMAL", s(1)},
      {"SW_SHOWMINIMIZED", s(2)},
      {"SW_SHOWMAXIMIZED", s(3)},
      {"SW_HIDE", s(0)},
      {"MB_OK", s(0)},
      {"MB_OKCANCEL", s(1)},
      {"MB_ABORTRETRYIGNORE", s(2)},
      {"MB_YESNOCANCEL", s(3)},
      {"MB_YESNO", s(4)},
      {"MB_RETRYCANCEL", s(5)},
      {"MB_DEFBUTTON1", s(0)},
      {"MB_DEFBUTTON2", s(0x100)},
      {"MB_DEFBUTTON3", s(0x200)},
      {"MB_SETFOREGROUND", s(0x10000)},
      {"MB_ICONINFORMATION", s(0x40)},
      {"MB_ICONWARNING", s(0x30)},
      {"MB_ICONERROR", s(0x10)},
      {"MB_SYSTEMMODAL", s(0x1000)},
      {"MB_TOPMOST", s(0x40000)},
      {"IDOK", s(1)},
      {"IDCANCEL", s(2)},
      {"IDABORT", s(3)},
      {"IDRETRY", s(4)},
      {"IDIGNORE", s(5)},
      {"IDYES", s(6)},
      {"IDNO", s(7)},
      {"HKEY_CLASSES_ROOT", u(0x80000000u)},
      {"HKEY_CURRENT_USER", u(0x80000001u)},
      {"HKEY_LOCAL_MACHINE", u(0x80000002u)},
      {"HKEY_USERS", u(0x80000003u)},
      {"HKEY_PERFORMANCE_DATA", u(0x80000004u)},
      {"HKEY_CURRENT_CONFIG", u(0x80000005u)},
      {"HKEY_DYN_DATA", u(0x80000006u)},
  };
}

// Registers type_name as an alias of an integer type, then adds each member as an unsigned
// constant equal to its index. An empty list adds only the alias.
void AddEnumerationMembers(scripter::Engine& engine, std::string_view type_name,
                           std::span<const std::string_view> members) {
  // A new TypeInfo on each call, so each enumeration gets a type object of its own.
  auto type = std::make_shared<scripter::TypeInfo>();
  type->kind = scripter::TypeKind::kInteger;
  engine.AddTypeAlias(type_name, type);
  // For TRootKeys this adds hkClassesRoot as 0, hkCurrentConfig as 1, and so on up to hkUsers as
  // 5.
  for (size_t i = 0; i < members.size(); ++i) engine.AddConstant(members[i], scripter::Variant(uint32_t(i)));
}

}  // namespace

// A function-local static: one host for the program, constructed on the first call; every Zv
// accessor below reads it.
ZvHost& TheZvHost() {
  static ZvHost host;
  return host;
}

// The table in registration order; the span refers to static storage and stays valid.
std::span<const ZvMethodSpec> ZvMethodTable() { return kMethods; }

// Matches name against the table exactly and case-sensitively. The first match registers body with
// that entry's argument bounds; a name not in the table raises Error and registers nothing.
void ZvDefine(scripter::Engine& engine, std::string_view name, ZvBody body) {
  for (const ZvMethodSpec& method : kMethods) {
    if (method.name != name) continue;
    engine.AddFunction(std::string(name), method.min_args, method.max_args, std::move(body));
    return;
  }
  // For example, "messagebox" ends here, because the table spells it "MessageBox".
  throw Error("No ZV method is called " + std::string(name));
}

// These read the shared host at each call, so they reflect whatever it holds at that moment; the
// pointers are returned unchecked.
ScriptPublication* ZvPublication() { return TheZvHost().publication; }
Tfview* ZvMainWindow() { return TheZvHost().main_window; }
ui::Application* ZvApplication() { return TheZvHost().application; }
EnginePublicationScripts* ZvScripts() { return TheZvHost().scripts; }
// For bodies that need a publication: returns it, or hands ZvFail a message such as "GetString: no
// publication is open".
ScriptPublication& ZvRequirePublication(std::string_view method) {
  if (ScriptPublication* publication = ZvPublication()) return *publication;
  ZvFail(std::string(method) + ": no publication is open");
}

// Built on the first call and kept for the program's life, so the span stays valid between calls.
std::span<const ZvConstant> ZvConstantTable() {
  static const std::vector<ZvConstant> constants = MakeConstants();
  return constants;
}
// Both spans point at the static name arrays above, in value order.
std::span<const std::string_view> ZvRootKeysMembers() { return kRootKeys; }
std::span<const std::string_view> ZvMsgDlgBtnMembers() { return kMsgDlgBtn; }

// The group installers run first, so the stub loop below sees every body they registered.
void InstallZvLibrary(scripter::Engine& engine) {
  InstallZvRegistryMethods(engine);
  InstallZvDataMethods(engine);
  InstallZvUtilityMethods(engine);
  InstallZvFileMethods(engine);
  InstallZvPageMethods(engine);
  InstallZvScriptMethods(engine);
  InstallZvInterfaceMethods(engine);
  InstallZvDialogMethods(engine);
  InstallZvServerMethods(engine);
  // Looks each table name up in its folded form. Only a function entry counts, so a name present
  // as another kind of entry still gets a stub.
  for (const ZvMethodSpec& method : kMethods) {
    const scripter::HostEntry* entry = engine.FindHostEntry(scripter::FoldName(method.name));
    if (entry && entry->kind == scripter::HostEntry::Kind::kFunction) continue;
    std::string name(method.name);
    // The stub keeps its own copy of the name and still takes its argument counts from the table.
    // When a script calls it, it raises class "Exception" with a message such as "The script
    // method PrintPDF is not available".
    engine.AddFunction(name, method.min_args, method.max_args, [name](scripter::CallContext&, scripter::Args&) {
      throw scripter::ScriptRaise("Exception", "The script method " + name + " is not available");
      return scripter::Variant();
    });
  }
  // Constants are added after all methods; the enumerations come last and add their members as
  // constants too.
  for (const ZvConstant& constant : ZvConstantTable()) engine.AddConstant(constant.name, constant.value);
  AddEnumerationMembers(engine, "TRootKeys", kRootKeys);
  AddEnumerationMembers(engine, "TMsgDlgBtn", kMsgDlgBtn);
}

}  // namespace kestrune
