// Steps of opening the package that stand alone: the data folder's place and the names the
// runtime archive's entries are written under.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "publication/system_hooks.h"

namespace kestrune {

inline constexpr std::string_view kDefaultSubFolderName = "Data\\";

// The data folder for the setting "subfoldername", with exe_folder the executable's folder
// ending with "/". "Data\" gives exe_folder + "Data/"; an absolute path is taken as it is; one
// holding "%EXEDIR%" (in any letter case) has it replaced by exe_folder without its "/"; any
// other name is put below exe_folder. "\" become "/" and the result always ends with "/".
std::string ResolveDataFolder(std::string_view exe_folder, std::string_view sub_folder_name);

// The three values the virtual registry receives while the package opens.
const std::array<VirtualRegistryValue, 3>& PublicationRegistryValues();

}  // namespace kestrune
