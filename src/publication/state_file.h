// The publication state file: where it lives (the user's data folder, or beside the executable
// in portable mode), loading it into the state document and saving the stored variables to it.
// Its content is a zlib stream of the binary XML document whose root carries the Info attribute.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "publication/pub_variables.h"

namespace kestrune {

inline constexpr std::string_view kStateFileInfo = "Kestrune - Publication State File";
inline constexpr std::string_view kStateFileName = "state.zvd";
inline constexpr std::string_view kPortableExtension = ".userpref";

// What the place of the state file is derived from.
struct StatePlaceInputs {
  std::filesystem::path local_app_data;                    // the user's local application data folder
  std::string upref_folder = "Kestrune\\UserApplication";  // setting "UPrefFolder"
  std::string pub_id;                                      // the publication's ID
  std::filesystem::path executable;                        // the publication's executable file
};

struct StatePlace {
  std::filesystem::path storage_folder;
  std::filesystem::path state_file;
  bool portable = false;  // beside the executable
};

// local application data / UPrefFolder / PubID / "state.zvd" ("\" in the setting becomes "/").
StatePlace LocalStatePlace(const StatePlaceInputs& inputs);
// The executable's path with its file name's extension replaced by ".userpref", or with
// ".userpref" appended when the file name has no extension.
std::filesystem::path PortableStateFile(const std::filesystem::path& executable);
// Whether a new file can be made in the folder: a temporary file is created there and removed;
// no existing file is opened or rewritten.
bool CanWriteInFolder(const std::filesystem::path& folder);
// Portable mode uses the executable's folder when it can be written, else the local place.
StatePlace ChooseStatePlace(const StatePlaceInputs& inputs, bool portable);

struct StateFileOptions {
  bool portable = false;       // setting "enablepob"
  bool store_cookies = false;  // setting "storcok"
};

class StateFile {
 public:
  StateFile(PubVariables& variables, StatePlaceInputs inputs, StateFileOptions options);

  StatePlace place() const;
  // Creates the storage folder on disk when it does not exist; false when that fails.
  bool CreateStorageFolder() const;

  // Replaces the state document by the file's document. A missing file, or one that is empty,
  // damaged or foreign (another Info), leaves the document as it was: the result is false and
  // *problem (when given) says why. The file itself is never changed.
  bool LoadStateFile(std::string* problem = nullptr);

  // The same, telling a missing file from one that was refused.
  enum class LoadResult { kLoaded, kNoFile, kRefused };
  LoadResult Load(std::string* problem = nullptr);
  // Moves a refused file aside, beside itself as "<name>.unreadable-<n>", so that the next save
  // does not replace it; the new path, or empty when it could not be moved.
  std::filesystem::path SetAside();
  // Removes the temporary files that saves cut short (a killed process) left beside the file.
  void RemoveSaveLeftovers() const;

  // Writes the stored variables (and the cookies with "storcok"). The file is replaced
  // atomically: a new file is written beside it, flushed to disk and renamed over it, so a
  // failure leaves the previous file whole. Throws Error when the file cannot be written, or
  // when the next start could not load what it would hold (then nothing is written).
  void SaveStateFile();

  // The document that a save writes, built from the state document (exposed for tests).
  static xml::Document BuildSavedDocument(const xml::Document& state, bool store_cookies);

 private:
  PubVariables& variables_;
  const StatePlaceInputs inputs_;
  const StateFileOptions options_;
  StatePlace place_;  // guarded by the variables' lock once constructed
};

}  // namespace kestrune
