/*
 * Defines the data group of the library: publication variables, local strings, general and page
 * settings, replacing and comparing text without case, command-line parameters and the network
 * state. Each method is registered with ZvDefine. SetGlobalVar, GetGlobalVar and
 * SynchronizeGlobalVar go through ZvRequirePublication, while the readers of strings and
 * properties answer an empty Variant when ZvPublication gives no publication.
 */
#include <algorithm>

#include "platform/os/desktop/network_state.h"
#include "platform/scripter/names.h"
#include "publication/command_line.h"
#include "publication/settings_reader.h"
#include "script/zv_support.h"

namespace kestrune {

namespace {

using scripter::Args;
using scripter::CallContext;
using scripter::FoldChar;
using scripter::Variant;

// Equal only at equal lengths, since the four-iterator std::equal compares sizes. Each byte goes
// through uint8_t so that a byte above 127 never reaches tolower as a negative value.
bool SameTextAscii(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return std::tolower(uint8_t(x)) == std::tolower(uint8_t(y)); });
}

// Matches on folded copies but copies the text from the original, so unmatched text keeps its
// case, and matches never overlap. Example: "aBcabc" with "ABC" and "x" matches at 0 and 3 and
// gives "xx".
std::u16string ZvReplaceTextIgnoringCase(std::u16string_view original, std::u16string_view old_pattern,
                                         std::u16string_view new_pattern) {
  // An empty pattern would match at every position without moving from forward, so the text comes
  // back unchanged.
  if (old_pattern.empty()) return std::u16string(original);
  std::u16string folded_original(original), folded_pattern(old_pattern);
  for (char16_t& c : folded_original) c = FoldChar(c);
  for (char16_t& c : folded_pattern) c = FoldChar(c);
  std::u16string out;
  size_t from = 0;
  for (size_t at = folded_original.find(folded_pattern); at != std::u16string::npos;
       at = folded_original.find(folded_pattern, from)) {
    out.append(original.substr(from, at - from));
    out.append(new_pattern);
    // Folding maps one unit to one unit, so an index into the folded copy holds in the original.
    from = at + old_pattern.size();
  }
  out.append(original.substr(from));
  return out;
}

// Answers the difference of the first unequal folded units, else the difference of the lengths:
// "abc" against "AB" gives 3 - 2 = 1. Only the sign tells the order.
int32_t ZvCompareText(std::u16string_view a, std::u16string_view b) {
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    const int32_t x = FoldChar(a[i]), y = FoldChar(b[i]);
    if (x != y) return x - y;
  }
  return static_cast<int32_t>(a.size()) - static_cast<int32_t>(b.size());
}

}  // namespace

void InstallZvDataMethods(scripter::Engine& engine) {
  ZvDefine(engine, "SetGlobalVar", [](CallContext&, Args& args) {
    ZvRequirePublication("SetGlobalVar").Variables().SetPubVariable(ZvText(args, 0), ZvText(args, 1), ZvBool(args, 2));
    return Variant();
  });
  ZvDefine(engine, "GetGlobalVar", [](CallContext&, Args& args) {
    return ZvResult(ZvRequirePublication("GetGlobalVar").Variables().GetPubVariable(ZvText(args, 0), ZvText(args, 1)));
  });
  ZvDefine(engine, "SynchronizeGlobalVar", [](CallContext&, Args&) {
    ZvRequirePublication("SynchronizeGlobalVar").SynchronizeVariables();
    return Variant();
  });
  ZvDefine(engine, "GetString", [](CallContext&, Args& args) {
    ScriptPublication* publication = ZvPublication();
    return publication ? ZvResult(publication->LocalString(ZvText(args, 0))) : Variant();
  });
  ZvDefine(engine, "GetProperty", [](CallContext&, Args& args) {
    ScriptPublication* publication = ZvPublication();
    if (!publication) return Variant();
    const std::string name = ZvText(args, 0);
    // The name is matched without case. This setting is read with an empty default and passed
    // through DecipherProtectedString, and the second argument is not used.
    if (SameTextAscii(name, "globalp"))
      return ZvResult(publication->DecipherProtectedString(publication->GeneralSetting("globalp", "")));
    return ZvResult(publication->GeneralSetting(name, ZvText(args, 1)));
  });
  ZvDefine(engine, "GetFileProperty", [](CallContext&, Args& args) {
    std::string file = ZvText(args, 0);
    const std::string property = ZvText(args, 1);
    // Only SecurityProfile, with the default "Default", and PageScript, with the default empty
    // text, are read. Any other property, or no publication, gives the default.
    const bool profile = SameTextAscii(property, "SecurityProfile");
    const bool page_script = SameTextAscii(property, "PageScript");
    std::string result = profile ? "Default" : "";
    // Backslashes become slashes, so "pages\a.htm" is looked up as "pages/a.htm".
    std::replace(file.begin(), file.end(), '\\', '/');
    ScriptPublication* publication = ZvPublication();
    if (publication && profile) result = publication->PageProperty(file, "Prof", "Default");
    if (publication && page_script) result = publication->PageProperty(file, "Script", "");
    return ZvResult(result);
  });
  ZvDefine(engine, "ReplaceString", [](CallContext&, Args& args) {
    return Variant(ZvReplaceTextIgnoringCase(ZvText16(args, 0), ZvText16(args, 1), ZvText16(args, 2)));
  });
  ZvDefine(engine, "MCompareText",
           [](CallContext&, Args& args) { return Variant(ZvCompareText(ZvText16(args, 0), ZvText16(args, 1))); });
  ZvDefine(engine, "ParamStr", [](CallContext&, Args& args) { return ZvResult(GetCommandLineParam(ZvInt(args, 0))); });
  ZvDefine(engine, "IsInternetConnected", [](CallContext&, Args&) { return Variant(os::IsNetworkAvailable()); });
}

}  // namespace kestrune
