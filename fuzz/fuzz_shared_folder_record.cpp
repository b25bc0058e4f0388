// The record of the files the shell wrote into a data folder, as another program or a damaged
// disk may leave it: reading it, joining and leaving the folder never touch a file outside it.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/error.h"
#include "platform/virt/shared_folder_record.h"

namespace {

namespace fs = std::filesystem;

// One scratch folder per fuzzing process: the data folder, and a file beside it that no record
// may reach.
struct Scratch {
  Scratch() {
    const fs::path root = fs::temp_directory_path() / ("kestrune-fuzz-record-" + std::to_string(::getpid()));
    fs::remove_all(root);
    folder = root / "data";
    outside = root / "outside.php";
  }
  fs::path folder;
  fs::path outside;
};

void Write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune;
  static const Scratch scratch;
  fs::remove_all(scratch.folder);
  fs::create_directories(scratch.folder / "sub");
  Write(scratch.outside, "<?php outside");
  Write(scratch.folder / "a.php", "<?php a");
  Write(scratch.folder / "sub" / "b.php", "<?php b");
  Write(scratch.folder / virt::SharedFolderRecord::kFileName, std::string(reinterpret_cast<const char*>(data), size));

  try {
    virt::SharedFolderRecord record(scratch.folder, os::CurrentProcessIdentity(), "package");
    record.Join();
    record.IsShellFile(scratch.folder / "a.php");
    record.Reusable(scratch.folder / "sub" / "b.php", "sub/b.php");
    record.RemoveOtherPackages();
    record.Leave();
  } catch (const Error&) {
    // A record that cannot be read is refused with an error: that is a fine outcome.
  }
  if (!fs::exists(scratch.outside)) __builtin_trap();
  return 0;
}
