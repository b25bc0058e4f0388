/*
 * Holds the built-in string table as a fixed array of ids and texts, offered both as a read-only
 * view and as a freshly built resource block.
 */
#include "resources/default_strings.h"

namespace kestrune {
namespace {

// Entries are in ascending id order from 1 to 23 with no id repeated. Texts with %s take a
// formatted argument where they are used.
constexpr DefaultString kDefaultStrings[] = {
    {1, "Error"},
    {2, "This program is corrupted."},
    {3, "Unable to read the attached data (or it may be corrupted): cannot continue."},
    {4, "This program has got corrupted data."},
    {5, "Error while unpacking data."},
    {6, "The DLL runtime module is corrupted."},
    {7, "FALSE"},
    {8, "FALSE"},
    {9, "This program requires a more recent Windows version such as Windows 10 or higher, cannot continue."},
    {10, "Error: PHP process connection lost. Try to reload the page."},
    {11, "PHP has encountered an error while processing the request!"},
    {12, "PHP is already connected"},
    {13, "Could not start communication with PHP process"},
    {14, "Could not create exchange file"},
    {15, "Could not load PHP DLL in memory"},
    {16, "Could not locate PHP DLL in memory"},
    {17, "A required temporary resource file was not found (%s). Please restart this application"},
    {18,
     "Cannot start virtualization process. Ensure you have enough free memory and no third-party program that could "
     "interfere."},
    {19, "Cannot start virtualization process 2"},
    {20, "Cannot create temporary folder %s"},
    {21, "Unable to initialize the Chromium engine. Cannot continue; please restart this program"},
    {22, "Unable to open the PHP runtime"},
    {23,
     "Cannot find required Chromium Embedded Framework files on your computer. Please contact your software provider "
     "to obtain them. Code:"},
};

}  // namespace

// The span views static storage, so it stays valid for the whole run.
std::span<const DefaultString> DefaultProgramStrings() { return kDefaultStrings; }

ResourceBlock DefaultResourceBlock() {
  ResourceBlock block;
  // Each entry becomes one string of the block, copied from its view.
  for (const auto& entry : kDefaultStrings) block.SetString(entry.id, std::string(entry.text));
  return block;
}

}  // namespace kestrune
