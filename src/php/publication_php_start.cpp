// The PHP steps of opening and starting a publication.
#include "php/publication_php_start.h"

#include <filesystem>

#include "base/error.h"
#include "base/text.h"
#include "php/ipc_server_name.h"
#include "php/php_ini_file.h"
#include "php/php_pool_defaults.h"
#include "php/php_shell_library.h"
#include "php/vc_runtime_check.h"
#include "platform/os/files/private_file.h"
#include "publication/pub_manager.h"

namespace fs = std::filesystem;

namespace kestrune {

void PublicationPhpStart::CheckRuntime(const PubManagerServices& services) {
  services.ui->main_thread().Require();
  CheckVCRuntime(*services.registry, services.show_dialog, services.open_url);
}

std::string PublicationPhpStart::NewIpcServerName() { return kestrune::NewIpcServerName(); }

PhpPoolSettings PublicationPhpStart::PoolSettings() {
  PhpPoolSettings pool;
  pool.pool_size = static_cast<int>(kPhpPoolSize);
  pool.requests_per_process = kPhpRequestsPerProcess;
  pool.timeout_ms = 20000;
  return pool;
}

void PublicationPhpStart::WriteConfiguration(TZVPubManager& manager, const std::string& executable_folder) {
  manager.ui().main_thread().Require();
  const auto real = [&manager](const std::string& folder) {
    return WithoutTrailingSlash(manager.environment().MapPath(folder).string());
  };
  PhpIniFolders folders;
  folders.executable_folder = real(executable_folder);
  folders.data_folder = real(manager.DataFolder());
  folders.storage_folder = real(manager.StorageFolder());
  folders.temp_folder = real(manager.PublicationTempFolder());
  folders.virtual_temp = real(manager.VirtualTempFolder());
  // The shell's PHP side, loaded before every script; it lives as long as the run.
  try {
    const fs::path library = fs::path(folders.temp_folder) / std::string(kPhpShellLibraryFileName);
    os::PrivateFileOptions private_options;
    private_options.durable = false;
    os::WritePrivateFile(library, PhpShellLibrarySource(), private_options);
    folders.shell_library = library.string();
  } catch (const Error& error) {
    manager.WriteDebugLog(std::string("PHP side of the shell not written: ") + error.what());
  }
  const std::string ini =
      PreparePhpIni(manager.ExtractPackageEntryToMemory(kPackagePhpIniEntry).value_or(std::string()), folders);
  if (!manager.WriteVirtualFile(kPhpIniFileName, &ini)) manager.WriteDebugLog("php-cgi-fcgi.ini not written");
  manager.SetPhpPostMaxSize(PhpPostMaxSize(ini));
  manager.environment().SetHidden(manager.DataFolder() + std::string(kPhpIniFileName), true);
  // Another run sharing a real data folder rewrites the file there with its own folders: the
  // run's php-cgi reads this run's copy first (PHPRC names the temporary folder).
  try {
    os::PrivateFileOptions private_options;
    private_options.durable = false;
    os::WritePrivateFile(fs::path(folders.temp_folder) / std::string(kPhpIniFileName), ini, private_options);
  } catch (const Error& error) {
    manager.WriteDebugLog(std::string("Run's own php-cgi-fcgi.ini not written: ") + error.what());
  }
}

}  // namespace kestrune
