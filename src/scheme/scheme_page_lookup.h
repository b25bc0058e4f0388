// Finds the body of a static page: the open HTML dialog's page, the site archive, the data
// folder, the executable's folder, in that order.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scheme/scheme_context.h"

namespace kestrune {

inline constexpr std::string_view kDialogPagePath = "zvintsys\\dlg.htm";
inline constexpr std::string_view kErrorPagePath = "zvintsys\\errormsg.htm";

struct PageResource {
  bool found = false;
  std::unique_ptr<engine::BodyReader> body;  // always set; empty when not found
};

// Throws Error when the site archive's entry is corrupt. A missing page sets the temporary
// publication variables "zvlasterrormessage" and "requestedfile". `ranged`: the body is served
// by byte range, so a stored or large compressed entry may be read from the archive as the
// engine pulls it.
PageResource GetPageResource(const std::string& requested, SchemeContext& context, bool ranged = false);

// The same page when the site archive can give it at once (decoded in memory already, or a small
// entry): never waits on another thread. nullopt when the full lookup is needed.
std::optional<PageResource> GetPageResourceAtOnce(const std::string& requested, SchemeContext& context);

// The package's error page (kErrorPagePath), answered where a page is missing or its request
// failed; the caller first sets the variables the page shows ("zvlasterrormessage" and the like).
// When the package has none, BuiltInErrorPage of "zvlasterrormessage"; empty when the
// package's page cannot be read (a debug-log line says why).
std::string ErrorPageText(SchemeSiteArchive& archive, SchemePublication& publication);

// A plain page that shows `message` (HTML-escaped) under "Page not available".
std::string BuiltInErrorPage(const std::string& message);

// The site's top php.ini configures PHP and is never a page, on any road (the private scheme, the
// internal host, the local server): neither its bytes nor PHP run on it.
bool IsRefusedPagePath(std::string_view path);

// The real path of `package_path` below `root` when it is a regular file that stays under the
// root once links are resolved and is none of `refused` (compared after resolving too). No name
// beginning with a dot, in the path asked for or in the file's real path below the root, is
// served from a folder: the program's folder may hold anything of the user's.
std::optional<std::string> ResolveFileUnderRoot(const std::string& root, const std::string& package_path,
                                                const std::vector<std::string>& refused);

}  // namespace kestrune
