// The one table from file extensions to MIME types, covering what web sites ship.
#pragma once

#include <string_view>

namespace kestrune {

// `extension` without its dot, in lower case; empty when the table knows none.
std::string_view MimeTypeForExtension(std::string_view extension);

}  // namespace kestrune
