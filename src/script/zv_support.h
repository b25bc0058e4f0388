// What the groups of the library "ZV" share: defining a method with the table's argument
// counts, reading arguments, making results, and reaching the host's objects.
#pragma once

#include <string>
#include <string_view>

#include "platform/scripter/engine.h"
#include "platform/scripter/errors.h"
#include "script/script_publication.h"
#include "script/zv_library.h"

namespace kestrune {

using ZvBody = std::function<scripter::Variant(scripter::CallContext&, scripter::Args&)>;

// Defines the method `name` of the table with its argument counts; a name the table lacks is a
// programming error (thrown at install).
void ZvDefine(scripter::Engine& engine, std::string_view name, ZvBody body);

// Arguments by position, converted as the engine converts values.
inline std::string ZvText(const scripter::Args& args, size_t i) { return args.at(i).ToUtf8(); }
inline std::u16string ZvText16(const scripter::Args& args, size_t i) { return args.at(i).ToString(); }
inline int32_t ZvInt(const scripter::Args& args, size_t i) { return args.at(i).ToInt32(); }
inline bool ZvBool(const scripter::Args& args, size_t i) { return args.at(i).ToBoolean(); }

inline scripter::Variant ZvResult(std::string_view utf8) { return scripter::Variant::FromUtf8(utf8); }

// A run-time error of the calling script (class "Exception").
[[noreturn]] inline void ZvFail(const std::string& message) { throw scripter::ScriptRaise("Exception", message); }

// A JavaScript string literal holding text, for script code sent to a page.
std::string ZvJavaScriptString(std::string_view text);

// The host's objects; null while they do not exist.
ScriptPublication* ZvPublication();
Tfview* ZvMainWindow();
EnginePublicationScripts* ZvScripts();
ui::Application* ZvApplication();
// The publication, or a run-time error naming the method.
ScriptPublication& ZvRequirePublication(std::string_view method);

}  // namespace kestrune
