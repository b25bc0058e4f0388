// A look at a site's PHP code for the calls that write files. PHP runs in the data folder, and
// without a real data folder beside the program that folder lasts one run: a site that writes
// where it runs (an install wizard, uploads, a file or SQLite database) then starts afresh each
// time. The look is a guess from the text, meant for a warning, never for a refusal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::tools {

struct SiteWrite {
  std::string file;  // below the site folder, with "/"
  std::string call;  // the first writing call found in it, as written
};

// PHP files larger than this are not looked into.
inline constexpr size_t kMaxScannedPhpBytes = size_t{8} << 20;

// The first call in PHP source that writes a file: file_put_contents, fopen with a mode that
// writes, mkdir, touch, move_uploaded_file, or a SQLite database opened by file. A call whose
// path names the storage folder (kvr_storage_folder(), or a variable or constant the file sets
// from it) does not count: what it writes lasts. Empty when there is none.
std::string FirstWritingCall(std::string_view source);

// The PHP files below folder (the internal folder "tzvint" left out) that write files, in
// path order, at most max_files of them; *writing_files (when given) receives how many there
// are in all. Throws std::runtime_error for a folder that cannot be read.
std::vector<SiteWrite> FindSiteWrites(const std::string& folder, size_t max_files, size_t* writing_files = nullptr);

}  // namespace kestrune::tools
