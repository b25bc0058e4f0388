// The exchange file: ten lines that hand a starting PHP process its parameters (the IPC
// server's name, the data folder, the protected "pronom" text and the rest).
#pragma once

#include <string>

namespace kestrune {

struct PhpExchangeValues {
  std::string ipc_server_name;
  std::string data_folder;
  std::string php_extension_list = ".PHP;.PHP5;.INC";
  std::string pronom;  // deciphered: the file is readable by its owner only
  int php_extension_flag = 1;
  std::string php_dll_name = "php5.dll";
  std::string bida;
  std::string bidx;
};

inline constexpr char kExchangeFileName[] = "kvr-echange.dat";
// A process start's own exchange file in the run folder: the prefix, 32 hex digits, the suffix.
inline constexpr char kExchangeFilePrefix[] = "kvr-echange-";
inline constexpr char kExchangeFileSuffix[] = ".dat";

// The file's bytes: UTF-8 byte-order mark, then the ten lines, each ended by CR LF.
std::string ExchangeFileText(const PhpExchangeValues& values, unsigned long starting_thread_id);

// Creates the file new (never over an existing one) with mode 0600 and writes it; false when it
// cannot be created.
bool WriteExchangeFile(const std::string& path, const PhpExchangeValues& values);

}  // namespace kestrune
