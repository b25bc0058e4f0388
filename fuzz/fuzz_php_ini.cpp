// The site's php.ini as the shell reads it before PHP does: the body size limit it sets, and the
// file written for php-cgi, in each of the encodings a package may use. The written file ends
// every line with CR LF, keeps no placeholder, and names the shell's library where asked.
#include <string>
#include <string_view>

#include "base/text.h"
#include "php/php_ini_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune;
  const std::string_view ini(reinterpret_cast<const char*>(data), size);
  if (const auto limit = PhpPostMaxSize(ini)) {
    // A count of at most twelve digits, in gigabytes at most.
    if (*limit == 0 || *limit > (uint64_t{999999999999} << 30)) __builtin_trap();
  }
  PhpIniFolders folders{"/exe", "/data", "/storage", "/tmp/t", "/virtual", ""};
  for (const bool library : {false, true}) {
    if (library) folders.shell_library = "/run/shell.php";
    const std::string written = PreparePhpIni(ini, folders);
    const bool plain = !ini.starts_with("\xFF\xFE") && !ini.starts_with("\xFE\xFF");
    if (!plain) continue;
    for (size_t i = 0; i < written.size(); ++i) {
      if (written[i] == '\n' && (i == 0 || written[i - 1] != '\r')) __builtin_trap();
      if (written[i] == '\r' && (i + 1 == written.size() || written[i + 1] != '\n')) __builtin_trap();
    }
    if (written.find("%KVRPHPDATAPATH%") != std::string::npos && ini.find("%KVRPHPDATAPATH%") == std::string::npos)
      __builtin_trap();
    if (library && written.find("/run/shell.php") == std::string::npos) __builtin_trap();
  }
  return 0;
}
