// Saving and loading the publication state file; a save replaces the file whole through the
// os layer's private-file writer.
#include "publication/state_file.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "platform/os/files/file_checks.h"
#include "platform/os/files/folder_lock.h"
#include "platform/os/files/private_file.h"
#include "platform/xml/binary_xml.h"
#include "publication/zlib_stream.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// A state document is small; anything that unpacks beyond this is not one.
constexpr size_t kMaxStateBytes = size_t{64} << 20;

bool IsEmptyElement(const xml::Node& node) {
  return node.IsElement() && node.attributes().empty() && node.children().empty();
}

// Deletes, below the node, every element without text, attributes or children; an element
// left empty by that goes too.
void DeleteEmptyElements(xml::Node& node) {
  std::vector<const xml::Node*> empty;
  for (const auto& child : node.children()) {
    if (!child->IsElement()) continue;
    DeleteEmptyElements(*child);
    if (IsEmptyElement(*child)) empty.push_back(child.get());
  }
  for (const xml::Node* child : empty) node.Delete(*child);
}

// The state document the file holds now, or nothing when it holds none a start would load.
std::optional<xml::Document> ReadStoredDocument(const fs::path& file) {
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(file, error))) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string compressed{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  xml::Document loaded;
  try {
    loaded.Load(DecompressStream(compressed, kMaxStateBytes));
  } catch (const FormatError&) {
    return std::nullopt;
  }
  const xml::Node* root = loaded.Root();
  if (!root || !EqualsIgnoreAsciiCase(root->AttributeValue("Info"), kStateFileInfo)) return std::nullopt;
  return loaded;
}

// The stored variables as the file holds them now (another instance may have saved since this
// one loaded), with this instance's changes on top: the last writer wins per variable.
void MergeStoredVariables(xml::Node& saved_root, const xml::Node& stored_root, const std::set<std::string>& changed) {
  std::vector<xml::Node::Ptr> merged;
  if (const xml::Node* stored = stored_root.FindElement(kPermVarGroup)) {
    for (const auto& child : stored->children())
      if (child->IsElement() && !changed.contains(child->name())) merged.push_back(child->Clone());
  }
  xml::Node& group = saved_root.FindOrCreateElement(kPermVarGroup);
  std::vector<const xml::Node*> old;
  for (const auto& child : group.children()) {
    if (child->IsElement() && changed.contains(child->name())) merged.push_back(child->Clone());
    old.push_back(child.get());
  }
  for (const xml::Node* child : old) group.Delete(*child);
  for (auto& child : merged) group.Append(std::move(child));
}

}  // namespace

StatePlace LocalStatePlace(const StatePlaceInputs& inputs) {
  std::string upref = inputs.upref_folder;
  for (char& c : upref)
    if (c == '\\') c = '/';
  // The setting is a folder below the data folder, joined as text: a leading "/" does not
  // make it absolute.
  while (!upref.empty() && upref.front() == '/') upref.erase(0, 1);
  StatePlace place;
  place.storage_folder = inputs.local_app_data / upref / inputs.pub_id;
  place.state_file = place.storage_folder / kStateFileName;
  return place;
}

fs::path PortableStateFile(const fs::path& executable) {
  fs::path candidate = executable;
  if (candidate.has_extension()) {
    candidate.replace_extension(kPortableExtension);
  } else {
    candidate += kPortableExtension;
  }
  return candidate;
}

bool CanWriteInFolder(const fs::path& folder) {
  return os::CanCreateFileIn(folder.empty() ? fs::path(".") : folder, ".kestrune-probe");
}

StatePlace ChooseStatePlace(const StatePlaceInputs& inputs, bool portable) {
  if (portable) {
    const fs::path candidate = PortableStateFile(inputs.executable);
    if (CanWriteInFolder(candidate.parent_path())) {
      return {candidate.parent_path(), candidate, true};
    }
  }
  return LocalStatePlace(inputs);
}

StateFile::StateFile(PubVariables& variables, StatePlaceInputs inputs, StateFileOptions options)
    : variables_(variables),
      inputs_(std::move(inputs)),
      options_(options),
      place_(ChooseStatePlace(inputs_, options_.portable)) {}

StatePlace StateFile::place() const {
  return variables_.WithDocument([&](xml::Document&) { return place_; });
}

bool StateFile::CreateStorageFolder() const {
  const fs::path folder = place().storage_folder;
  std::error_code error;
  fs::create_directories(folder, error);
  return !error && fs::is_directory(folder);
}

bool StateFile::LoadStateFile(std::string* problem) { return Load(problem) == LoadResult::kLoaded; }

StateFile::LoadResult StateFile::Load(std::string* problem) {
  return variables_.WithStoredChanges([&](xml::Document& document, std::set<std::string>& changed) {
    const auto reject = [&](const std::string& why) {
      if (problem) *problem = "state file " + place_.state_file.string() + " ignored: " + why;
      return LoadResult::kRefused;
    };
    std::error_code error;
    if (!fs::exists(fs::symlink_status(place_.state_file, error))) {
      if (problem) *problem = "state file " + place_.state_file.string() + " ignored: it does not exist";
      return LoadResult::kNoFile;
    }
    if (!fs::is_regular_file(place_.state_file, error)) return reject("it is not a file");
    std::ifstream in(place_.state_file, std::ios::binary);
    if (!in) return reject("it cannot be opened");
    const std::string compressed{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return reject("it cannot be read");
    xml::Document loaded;
    try {
      loaded.Load(DecompressStream(compressed, kMaxStateBytes));
    } catch (const FormatError& e) {
      return reject(e.what());
    }
    const xml::Node* root = loaded.Root();
    if (!root || !EqualsIgnoreAsciiCase(root->AttributeValue("Info"), kStateFileInfo))
      return reject("it is not a state file of this system");
    document = std::move(loaded);
    changed.clear();
    return LoadResult::kLoaded;
  });
}

fs::path StateFile::SetAside() {
  return variables_.WithDocument([&](xml::Document&) {
    for (int n = 1; n < 1000; ++n) {
      fs::path aside = place_.state_file;
      aside += ".unreadable-" + std::to_string(n);
      // A hard link never replaces a name that appeared meanwhile; the old name goes once the new one holds.
      std::error_code error;
      fs::create_hard_link(place_.state_file, aside, error);
      if (error) {
        if (error == std::errc::file_exists) continue;
        return fs::path();
      }
      if (!fs::remove(place_.state_file, error)) {
        fs::remove(aside, error);
        return fs::path();
      }
      return aside;
    }
    return fs::path();
  });
}

void StateFile::RemoveSaveLeftovers() const {
  const StatePlace where = place();
  // The private-file writer's temporary names: "." + file name + ".tmp-" + 16 hex digits.
  const std::string prefix = "." + where.state_file.filename().string() + ".tmp-";
  std::error_code error;
  for (fs::directory_iterator it(where.state_file.parent_path(), error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + 16 || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.find_first_not_of("0123456789abcdef", prefix.size()) != std::string::npos) continue;
    std::error_code ignored;
    if (it->is_regular_file(ignored) && !it->is_symlink(ignored)) fs::remove(it->path(), ignored);
  }
}

xml::Document StateFile::BuildSavedDocument(const xml::Document& state, bool store_cookies) {
  xml::Document saved;
  const xml::Node* root = state.Root();
  xml::Node& copy = root ? saved.Append(root->Clone()) : saved.ResetRoot("zvpub");
  copy.DeleteElements(kTempVarGroup);
  copy.SetAttribute("Info", kStateFileInfo);
  if (!store_cookies) copy.DeleteElements("cookies");
  DeleteEmptyElements(copy);
  return saved;
}

void StateFile::SaveStateFile() {
  variables_.WithStoredChanges([&](xml::Document& document, std::set<std::string>& changed) {
    if (place_.portable && !CanWriteInFolder(place_.state_file.parent_path())) {
      place_ = LocalStatePlace(inputs_);  // for this save and the rest of the run
    }
    std::error_code error;
    fs::create_directories(place_.state_file.parent_path(), error);
    if (error) throw Error("Cannot create folder " + place_.state_file.parent_path().string() + ": " + error.message());
    // Several instances may run at once: what another one stored since this one loaded stays.
    // The lock is the folder's: a save renames a new file over the old one.
    const fs::path folder = place_.state_file.parent_path();
    const os::FolderLock lock(folder.empty() ? fs::path(".") : folder);
    xml::Document saved = BuildSavedDocument(document, options_.store_cookies);
    if (const auto stored = ReadStoredDocument(place_.state_file)) {
      MergeStoredVariables(*saved.Root(), *stored->Root(), changed);
      DeleteEmptyElements(*saved.Root());
    }
    const std::string plain = saved.SaveBinary();
    // What the next start would refuse is never written over the file it would load.
    const auto refuse = [&](const std::string& why) {
      throw Error("The stored variables were not saved, the previous state file is kept: " + why);
    };
    if (plain.size() > kMaxStateBytes)
      refuse("they take " + std::to_string(plain.size() >> 20) + " MB, more than the " +
             std::to_string(kMaxStateBytes >> 20) + " MB a state file may hold");
    try {
      xml::ReadBinaryXml(plain);
    } catch (const FormatError& e) {
      refuse(e.what());
    }
    os::WritePrivateFile(place_.state_file, CompressStream(plain));
    changed.clear();
  });
}

}  // namespace kestrune
