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
    {"MessageBox", 3, 3, K::kInteger},
    {"SetUIProp", 3, 3, K::kNone},
    {"GetUIProp", 2, 2, K::kVariant},
    {"SetFormControlValue", 3, 3, K::kNone},
    {"CallFormControlMethod", 3, 3, K::kNone},
    {"GetFormControlValue", 3, 3, K::kVariant},
    {"GetFormContents", 0, 0, K::kVariant},
    {"ShowHTMLBlockID", 2, 2, K::kNone},
    {"ChangeStatusBar", 2, 2, K::kNone},
    {"ApplyWindowPosition", 1, 1, K::kNone},
    {"IsInternetConnected", 0, 0, K::kVariant},
    {"StartHTTPServer", 1, 1, K::kVariant},
    {"StopHTTPServer", 0, 0, K::kNone},
    {"TrayChangeIcon", 1, 1, K::kNone},
    {"TrayShowMainForm", 0, 0, K::kNone},
    {"TrayHideMainForm", 0, 0, K::kNone},
    {"ShowBalloonHint", 3, 3, K::kVariant},
    {"ShowWinNotification", 2, 2, K::kNone},
    {"HideBalloonHint", 0, 0, K::kVariant},
    {"WriteRegStr", 4, 4, K::kNone},
    {"WriteRegDW", 4, 4, K::kNone},
    {"ReadRegStr", 4, 4, K::kVariant},
    {"ReadRegDW", 4, 4, K::kInteger},
    {"RegisterVirtualCOMLibrary", 1, 1, K::kInteger},
    {"SetGlobalVar", 3, 3, K::kNone},
    {"GetGlobalVar", 2, 2, K::kVariant},
    {"ReplaceString", 3, 3, K::kVariant},
    {"GetString", 1, 1, K::kVariant},
    {"GetProperty", 2, 2, K::kVariant},
    {"GetFileProperty", 2, 2, K::kVariant},
    {"SetDefaultPageScript", 1, 1, K::kNone},
    {"MCompareText", 2, 2, K::kInteger},
    {"SynchronizeGlobalVar", 0, 0, K::kNone},
    {"StartMySQLServer", 1, 1, K::kVariant},
    {"StopMySQLServer", 1, 1, K::kVariant},
    {"UnpackTemporaryResource", 1, 1, K::kVariant},
    {"OpenFile", 3, 3, K::kInteger},
    {"ParamStr", 1, 1, K::kVariant},
    {"ExportAFile", 3, 3, K::kVariant},
    {"RunAProgram", 5, 5, K::kVariant},
    {"CreateVirtualFile", 1, 1, K::kVariant},
    {"UnpackVirtualResource", 2, 2, K::kVariant},
    {"RemoveVirtualResource", 1, 1, K::kNone},
    {"SelectDirectory", 2, 2, K::kVariant},
    {"ShowFindDialog", 1, 1, K::kNone},
    {"FindTextInPage", 3, 3, K::kVariant},
    {"StartFullSearch", 2, 2, K::kNone},
    {"SetOpticalZoom", 1, 1, K::kNone},
    {"GetOpticalZoom", 0, 0, K::kFloat},
    {"SaveWindowState", 0, 0, K::kNone},
    {"RestoreWindowState", 0, 0, K::kNone},
    {"StopMediaPlayer", 0, 0, K::kNone},
    {"PlayMediaFile", 2, 2, K::kNone},
    {"RunSecurityProfile", 3, 3, K::kVariant},
    {"MD5OfAString", 1, 1, K::kVariant},
    {"MD5OfAStringUnicode", 1, 1, K::kVariant},
    {"MD5OfAFile", 1, 1, K::kVariant},
    {"ShowPrintPreview", 1, 1, K::kNone},
    {"PrintPages", 0, 0, K::kNone},
    {"PrintPDF", 0, 0, K::kNone},
    {"PrintPDFFile", 1, 1, K::kNone},
    {"ExitPublication", 0, 0, K::kNone},
    {"GoToPage", 2, 2, K::kNone},
    {"UseMapID", 1, 1, K::kNone},
    {"ReloadPage", 0, 0, K::kNone},
    {"GetCurrentHTMLPagePath", 0, 0, K::kVariant},
    {"NavigateCommand", 1, 1, K::kNone},
    {"GetFormFieldValue", 2, 2, K::kVariant},
    {"ExecuteHTMLScript", 2, 2, K::kNone},
    {"ExecutePHPScript", 1, 1, K::kVariant},
    {"ExecuteLiveDODudizu", 2, 2, K::kVariant},
    {"LoadHTMLFromMemory", 2, 2, K::kNone},
    {"ClearVirtualCache", 0, 0, K::kNone},
    {"DisplayCustomDialog", 2, 2, K::kNone},
    {"CloseCurrentDialog", 0, 0, K::kNone},
    {"CDialogCContent", 1, 1, K::kNone},
    {"ShowAboutBox", 0, 0, K::kNone},
    {"InputBox", 3, 3, K::kVariant},
    {"RunSimpleBooleanFunc", 2, 2, K::kVariant},
    {"RunSimpleProcedure", 1, 1, K::kNone},
    {"IsIEEngine", 0, 0, K::kVariant},
    {"RunSimpleProcOrFunc", 1, 1, K::kNone},
    {"SaveFormResultsToFile", 1, 1, K::kVariant},
    {"GetTemporaryFilename", 0, 0, K::kVariant},
    {"StartTimer", 2, 2, K::kNone},
    {"StopTimer", 1, 1, K::kNone},
    {"StrToHTML", 1, 1, K::kVariant},
    {"StrUnicodeToUtf8", 1, 1, K::kVariant},
    {"StrUtf8ToUnicode", 1, 1, K::kVariant},
    {"MessageDlg", 4, 4, K::kInteger},
    {"ClearIECacheOrHistory", 1, 1, K::kNone},
    {"OpenFileDialog", 5, 5, K::kVariant},
    {"SaveFileDialog", 5, 5, K::kVariant},
    {"strExtract", 3, 3, K::kVariant},
    {"strCountExtract", 2, 2, K::kInteger},
    {"RegInt", 1, 1, K::kInteger},
    {"SetClipboardText", 1, 1, K::kNone},
    {"GetClipboardText", 0, 0, K::kVariant},
    {"CheckPattern", 2, 2, K::kVariant},
    {"ManageWaitForm", 2, 2, K::kNone},
    {"GetSpecialFolderPath", 1, 1, K::kVariant},
    {"LoadUIItem", 3, 3, K::kNone},
};
static_assert(std::size(kMethods) == 102);

constexpr std::string_view kRootKeys[] = {"hkClassesRoot", "hkCurrentConfig", "hkCurrentUser",
                                          "hkDynData",     "hkLocalMachine",  "hkUsers"};
constexpr std::string_view kMsgDlgBtn[] = {"mbYes",    "mbNo",  "mbOK",      "mbCancel",   "mbAbort", "mbRetry",
                                           "mbIgnore", "mbAll", "mbNoToAll", "mbYesToAll", "mbHelp",  "mbClose"};

std::vector<ZvConstant> MakeConstants() {
  using scripter::Variant;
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

void AddEnumerationMembers(scripter::Engine& engine, std::string_view type_name,
                           std::span<const std::string_view> members) {
  auto type = std::make_shared<scripter::TypeInfo>();
  type->kind = scripter::TypeKind::kInteger;
  engine.AddTypeAlias(type_name, type);
  for (size_t i = 0; i < members.size(); ++i) engine.AddConstant(members[i], scripter::Variant(uint32_t(i)));
}

}  // namespace

ZvHost& TheZvHost() {
  static ZvHost host;
  return host;
}

std::span<const ZvMethodSpec> ZvMethodTable() { return kMethods; }

void ZvDefine(scripter::Engine& engine, std::string_view name, ZvBody body) {
  for (const ZvMethodSpec& method : kMethods) {
    if (method.name != name) continue;
    engine.AddFunction(std::string(name), method.min_args, method.max_args, std::move(body));
    return;
  }
  throw Error("No ZV method is called " + std::string(name));
}

ScriptPublication* ZvPublication() { return TheZvHost().publication; }
Tfview* ZvMainWindow() { return TheZvHost().main_window; }
ui::Application* ZvApplication() { return TheZvHost().application; }
EnginePublicationScripts* ZvScripts() { return TheZvHost().scripts; }
ScriptPublication& ZvRequirePublication(std::string_view method) {
  if (ScriptPublication* publication = ZvPublication()) return *publication;
  ZvFail(std::string(method) + ": no publication is open");
}

std::span<const ZvConstant> ZvConstantTable() {
  static const std::vector<ZvConstant> constants = MakeConstants();
  return constants;
}
std::span<const std::string_view> ZvRootKeysMembers() { return kRootKeys; }
std::span<const std::string_view> ZvMsgDlgBtnMembers() { return kMsgDlgBtn; }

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
  for (const ZvMethodSpec& method : kMethods) {
    const scripter::HostEntry* entry = engine.FindHostEntry(scripter::FoldName(method.name));
    if (entry && entry->kind == scripter::HostEntry::Kind::kFunction) continue;
    std::string name(method.name);
    engine.AddFunction(name, method.min_args, method.max_args, [name](scripter::CallContext&, scripter::Args&) {
      throw scripter::ScriptRaise("Exception", "The script method " + name + " is not available");
      return scripter::Variant();
    });
  }
  for (const ZvConstant& constant : ZvConstantTable()) engine.AddConstant(constant.name, constant.value);
  AddEnumerationMembers(engine, "TRootKeys", kRootKeys);
  AddEnumerationMembers(engine, "TMsgDlgBtn", kMsgDlgBtn);
}

}  // namespace kestrune
