// The engine's debug log: a replaceable sink for the lines the engine writes about things it
// skips on purpose (an unregistered library, a failed load). Standard error by default.
#pragma once

#include <functional>
#include <string_view>

namespace kestrune::scripter {

using DebugLogSink = std::function<void(std::string_view line)>;
void SetDebugLogSink(DebugLogSink sink);  // an empty sink restores standard error
void DebugLog(std::string_view line);

}  // namespace kestrune::scripter
