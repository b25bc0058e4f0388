// Writing the exchange file, readable by its owner only.
#include "php/exchange_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kestrune {

std::string ExchangeFileText(const PhpExchangeValues& values, unsigned long starting_thread_id) {
  const std::string lines[] = {
      std::to_string(starting_thread_id), values.ipc_server_name, values.data_folder,
      values.php_extension_list,           values.pronom,          std::to_string(values.php_extension_flag),
      values.php_dll_name,                 "1",                    values.bida,
      values.bidx,
  };
  std::string text = "\xEF\xBB\xBF";
  for (const auto& line : lines) text += line + "\r\n";
  return text;
}

bool WriteExchangeFile(const std::string& path, const PhpExchangeValues& values) {
  const std::string text = ExchangeFileText(values, static_cast<unsigned long>(::gettid()));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  std::string_view rest = text;
  bool ok = true;
  while (!rest.empty()) {
    ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      ok = false;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(written));
  }
  if (::close(fd) != 0) ok = false;
  if (!ok) ::unlink(path.c_str());
  return ok;
}

}  // namespace kestrune
