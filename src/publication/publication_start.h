// Pieces of the publication's start that stand alone (the start itself is
// TZVPubManager::LoadPublicationSettings, in publication_start.cpp).
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/virt/virtual_environment.h"

namespace kestrune {

// What the start tells the user when the publication asks for kiosk printing
// ("EnableKioskPrint") and the virtual environment will not take over the print dialog, or
// took it over without the system's own dialog to fall back on.
inline constexpr char kKioskPrintNotHookedText[] =
    "Kiosk printing cannot be set up: the print dialog could not be taken over.";
inline constexpr char kKioskPrintNoOriginalText[] =
    "Kiosk printing cannot be set up: the system's print dialog is not available.";

// The debug log beside the executable: ".log" appended to its file name, so no folder name
// is ever changed.
std::string DebugLogPathFor(const std::string& executable);

// The folder part of a package entry name, up to and including its last "\"; empty for an entry
// at the top.
std::string PackageFolderPart(std::string_view entry_name);

// Comma-separated items; an item may be put in double quotes ("" inside is one quote), blanks
// around unquoted items are dropped, and empty items are left out.
std::vector<std::string> SplitCommaText(std::string_view text);

// Makes folder and every missing folder between it and `top` (an existing folder above it)
// virtual folders, from the top down; hidden when `hidden`. A folder exists when the path the
// environment maps it to is a folder, or when it is in `made` (the folders this walk made, which
// it adds to). False when one could not be made.
bool EnsureVirtualFolders(virt::VirtualEnvironment& environment, const std::filesystem::path& top,
                          const std::filesystem::path& folder, bool hidden,
                          std::set<std::filesystem::path>* made = nullptr);

}  // namespace kestrune
