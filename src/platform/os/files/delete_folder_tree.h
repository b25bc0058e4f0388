// Deletes a folder with everything in it, without ever following a symbolic link.
#pragma once

#include <string_view>

namespace kestrune::os {

// Deletes `folder` and all it holds; true when everything is gone. A link inside the tree is
// removed as a link (what it points to is left alone); a folder that is itself a link, and an
// empty path, are refused (false, nothing touched). Folders without write or search permission
// for their owner are given it so that their content can go. What cannot be deleted is left.
bool DeleteFolderTree(std::string_view folder);

}  // namespace kestrune::os
