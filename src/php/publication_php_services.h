// What the program's assembly installs so that a starting publication gets its PHP side, its
// FastCGI pool and its IPC server: the PHP steps of the start and the two factories of
// PubManagerServices, sharing the run's private folder and telling each other when the IPC
// server must listen before a PHP process starts.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "ipc/publication_ipc_host.h"
#include "publication/pub_manager_services.h"

namespace kestrune {

struct PhpServicesOptions {
  // The run's private folder (os::RunFolder): the IPC and FastCGI sockets and the exchange file.
  std::filesystem::path run_folder;
  PublicationIpcSettings ipc;
  std::chrono::milliseconds terminate_grace{1000};
};

// Fills services.php_side, services.create_php_pool and services.create_ipc_server.
void InstallPhpServices(PubManagerServices& services, PhpServicesOptions options);

}  // namespace kestrune
