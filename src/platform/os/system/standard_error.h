// Writing to the standard error stream without the C++ streams.
#pragma once

#include <string_view>

namespace kestrune::os {

// One plain write to descriptor 2. Takes no lock, so it is safe beside a thread that holds
// the streams' locks; a failure is ignored (there is nowhere left to report it).
void WriteToStandardError(std::string_view text) noexcept;

}  // namespace kestrune::os
