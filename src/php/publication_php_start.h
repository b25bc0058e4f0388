// The PHP side of a publication's start: the run-time check while the package opens, the IPC
// server's name, the FastCGI pool's sizes, and php.ini with the shell's PHP library written
// where php-cgi finds them.
#pragma once

#include <string>

#include "publication/pub_manager_services.h"

namespace kestrune {

class PublicationPhpStart final : public PublicationPhpSide {
 public:
  void CheckRuntime(const PubManagerServices& services) override;
  std::string NewIpcServerName() override;
  PhpPoolSettings PoolSettings() override;
  // php.ini goes into the data folder as a hidden virtual file and, as the run's own copy, into
  // the temporary folder beside the shell's library (PHPRC names that folder).
  void WriteConfiguration(TZVPubManager& manager, const std::string& executable_folder) override;
};

}  // namespace kestrune
