// The record of the files the shell wrote into a data folder, as another program or a damaged
// disk may leave it: reading it, joining and leaving the folder never touch a file outside it.
// The folder holds links to a folder and a file outside, and the record may name the fixture's
// files by their identities as they are now ("@a" stands for the identity and content stamp of
// a.php, "#a" for its identity alone; b, o and v for sub/b.php, the outside file and the file
// behind the folder link), so that a record can name an outside file in every way but its place.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/virt/shared_folder_record.h"

namespace {

namespace fs = std::filesystem;
using kestrune::virt::RegularFileState;

// One scratch folder per fuzzing process: the data folder, and what lies beside it, which no
// record may reach.
struct Scratch {
  Scratch() {
    root = fs::temp_directory_path() / ("kestrune-fuzz-record-" + std::to_string(::getpid()));
    fs::remove_all(root);
    folder = root / "data";
    elsewhere = root / "elsewhere";
    outside = root / "outside.php";
  }
  fs::path root;
  fs::path folder;
  fs::path elsewhere;
  fs::path outside;
};

void Write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Fields(const RegularFileState& state, bool with_content) {
  const auto& id = state.identity;
  std::string text = std::to_string(id.device) + " " + std::to_string(id.inode) + " " +
                     std::to_string(id.birth_seconds) + " " + std::to_string(id.birth_nanoseconds);
  if (!with_content) return text;
  const auto& c = state.content;
  return text + " " + std::to_string(c.size) + " " + std::to_string(c.modified_seconds) + " " +
         std::to_string(c.modified_nanoseconds) + " " + std::to_string(c.changed_seconds) + " " +
         std::to_string(c.changed_nanoseconds);
}

// Everything below root but the data folder's insides: names, kinds, identities and contents.
std::map<std::string, std::string> OutsideState(const Scratch& scratch) {
  std::map<std::string, std::string> state;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(scratch.root, error); !error && it != fs::end(it);
       it.increment(error)) {
    const fs::path& path = it->path();
    const std::string relative = path.lexically_relative(scratch.root).string();
    if (relative.starts_with("data/")) {
      // The links in the data folder stay links to where they led.
      if (it->is_symlink(error)) state[relative] = "link " + fs::read_symlink(path, error).string();
      continue;
    }
    if (const auto file = kestrune::virt::RegularFileStateOf(path)) {
      state[relative] = Fields(*file, true) + " " + ReadAll(path);
    } else {
      state[relative] = it->is_directory(error) ? "folder" : "other";
    }
  }
  return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune;
  static const Scratch scratch;
  fs::remove_all(scratch.root);
  fs::create_directories(scratch.folder / "sub");
  fs::create_directories(scratch.elsewhere / "empty");
  Write(scratch.outside, "<?php outside");
  Write(scratch.elsewhere / "victim.php", "<?php victim");
  Write(scratch.folder / "a.php", "<?php a");
  Write(scratch.folder / "sub" / "b.php", "<?php b");
  fs::create_directory_symlink("../elsewhere", scratch.folder / "link");
  fs::create_directory_symlink("../../elsewhere", scratch.folder / "sub" / "up");
  fs::create_symlink("../outside.php", scratch.folder / "file-link");
  // The mode the shell gives its files: a record naming them may have them taken over.
  for (const fs::path& file :
       {scratch.outside, scratch.elsewhere / "victim.php", scratch.folder / "a.php", scratch.folder / "sub" / "b.php"})
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);

  const std::map<char, fs::path> named{{'a', scratch.folder / "a.php"},
                                       {'b', scratch.folder / "sub" / "b.php"},
                                       {'o', scratch.outside},
                                       {'v', scratch.elsewhere / "victim.php"}};
  std::string record;
  const std::string input(reinterpret_cast<const char*>(data), size);
  for (size_t i = 0; i < input.size(); ++i) {
    const auto found =
        i + 1 < input.size() && (input[i] == '@' || input[i] == '#') ? named.find(input[i + 1]) : named.end();
    const auto state = found == named.end() ? std::nullopt : virt::RegularFileStateOf(found->second);
    if (!state) {
      record += input[i];
      continue;
    }
    record += Fields(*state, input[i] == '@');
    ++i;
  }
  Write(scratch.folder / virt::SharedFolderRecord::kFileName, record);
  const auto before = OutsideState(scratch);

  // What the shell would write there: the bytes a file holds now, so that a record naming it is
  // taken at its word wherever the place is right.
  const auto holding = [](const fs::path& path) -> virt::ExpectedBytes {
    return [path](uint64_t) -> std::optional<std::string> { return ReadAll(path); };
  };
  try {
    virt::SharedFolderRecord record_of(scratch.folder, os::CurrentProcessIdentity(), "package");
    record_of.Join();
    record_of.IsShellFile(scratch.folder / "a.php");
    record_of.IsShellFile(scratch.folder / "link" / "victim.php");
    record_of.Reusable(scratch.folder / "sub" / "b.php", "sub/b.php");
    const auto victim = holding(scratch.elsewhere / "victim.php");
    const auto outside = holding(scratch.outside);
    record_of.Reusable(scratch.folder / "link" / "victim.php", "k", &victim);
    record_of.Reusable(scratch.folder / "sub" / "up" / "victim.php", "k", &victim);
    record_of.Reusable(scratch.folder / "file-link", "k", &outside);
    const auto own = holding(scratch.folder / "a.php");
    record_of.Reusable(scratch.folder / "a.php", "k", &own);
    record_of.RemoveOtherPackages();
    record_of.Leave();
  } catch (const Error&) {
    // A record that cannot be read is refused with an error: that is a fine outcome.
  }
  if (OutsideState(scratch) != before) __builtin_trap();
  return 0;
}
