// Writing the exchange file, readable by its owner only.
#include "php/exchange_file.h"

#include "base/error.h"
#include "platform/os/files/private_file.h"
#include "platform/os/system/process_info.h"

namespace kestrune {

std::string ExchangeFileText(const PhpExchangeValues& values, unsigned long starting_thread_id) {
  const std::string lines[] = {
      std::to_string(starting_thread_id),
      values.ipc_server_name,
      values.data_folder,
      values.php_extension_list,
      values.pronom,
      std::to_string(values.php_extension_flag),
      values.php_dll_name,
      "1",
      values.bida,
      values.bidx,
  };
  std::string text = "\xEF\xBB\xBF";
  for (const auto& line : lines) text += line + "\r\n";
  return text;
}

bool WriteExchangeFile(const std::string& path, const PhpExchangeValues& values) {
  const std::string text = ExchangeFileText(values, static_cast<unsigned long>(os::CurrentThreadId()));
  try {
    // The file is read once by the starting process and removed: no flush to disk.
    return os::WritePrivateFile(path, text, {.create_new = true, .durable = false});
  } catch (const Error&) {
    // The caller reports every failure with the one message of a start without exchange file.
    return false;
  }
}

}  // namespace kestrune
