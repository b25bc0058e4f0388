// The publication's debug log: one line per call, appended under the shared debug-log lock so
// that lines from several threads never interleave. Logging never throws and never reports to
// its caller; the file is created readable and writable by the user only.
#pragma once

#include <string>
#include <string_view>

namespace kestrune {

// The text with the query (and fragment) of every http, https and ftp address removed, so that
// tokens and form values carried in addresses do not reach the log.
std::string StripUrlQueries(std::string_view text);

// Builds the line "<local date> <local time> <text>" followed by CR LF.
std::string FormatDebugLogLine(std::string_view text);

// Appends the line for text to the log at path (created mode 0600 when missing; a symbolic link
// in its place is refused). False when the line could not be written; never throws.
bool AppendDebugLogLine(const std::string& path, std::string_view text) noexcept;

}  // namespace kestrune
