// The shell binary end to end on the real platform layers: a copy carrying the demo package
// opens it and closes without leaving its per-run folder or virtual files; the shell without a
// package reports that it has no attached data.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "resources/program_strings.h"
#include "support/scratch_folder.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

const std::string kShell = std::string(KESTRUNE_BINARY_DIR) + "/src/kestrune";
const std::string kPack = std::string(KESTRUNE_BINARY_DIR) + "/tools/package_writer/kvr-pack";
const std::string kDemoSite = std::string(KESTRUNE_SOURCE_DIR) + "/examples/demo";
const std::string kDemoRuntime = std::string(KESTRUNE_SOURCE_DIR) + "/examples/demo-runtime";

struct ShellRun {
  int exit_code = -1;
  std::string errors;
};

class ShellOpenPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"home", "config", "cache", "data", "tmp", "runtime", "pub"})
      fs::create_directory(scratch_ / name);
    chmod((scratch_ / "runtime").c_str(), 0700);
  }

  // Runs program with the user's folders inside the scratch folder and no session bus.
  ShellRun RunShell(const std::string& program) {
    const fs::path root = scratch_.path();
    const fs::path errors = root / "errors.txt";
    const std::string command =
        "env -u DBUS_SESSION_BUS_ADDRESS HOME='" + (root / "home").string() +
        "' XDG_CONFIG_HOME='" + (root / "config").string() + "' XDG_CACHE_HOME='" +
        (root / "cache").string() + "' XDG_DATA_HOME='" + (root / "data").string() + "' TMPDIR='" +
        (root / "tmp").string() + "' XDG_RUNTIME_DIR='" + (root / "runtime").string() + "' '" +
        program + "' </dev/null >/dev/null 2>'" + errors.string() + "'";
    const int status = std::system(command.c_str());
    ShellRun run;
    if (status != -1 && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    run.errors = testing::ReadTextFile(errors);
    return run;
  }

  std::string PackDemo() {
    const std::string output = (scratch_ / "pub" / "demo-publication").string();
    const std::string command =
        "'" + kPack + "' --shell '" + kShell + "' --site '" + kDemoSite + "' --runtime '" + kDemoRuntime +
        "' --output '" + output + "' >/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return output;
  }

  std::vector<std::string> RunFoldersLeft() const {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(scratch_ / "runtime"))
      if (entry.path().filename().string().starts_with("kestrune-run-")) left.push_back(entry.path().string());
    return left;
  }

  // The runtime archive's files, written as real files below the engine-files folder.
  std::vector<fs::path> EngineFilesWritten() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(scratch_ / "cache"))
      if (entry.is_regular_file()) found.push_back(entry.path());
    return found;
  }

  testing::ScratchFolder scratch_;
};

TEST_F(ShellOpenPackageTest, ThePackedDemoOpensAndClosesCleanlyOnEveryStart) {
  const std::string packed = PackDemo();
  for (int start = 1; start <= 2; ++start) {
    const ShellRun run = RunShell(packed);
    EXPECT_EQ(run.exit_code, 0) << "start " << start << ": " << run.errors;
    EXPECT_EQ(run.errors, "") << "start " << start;
    EXPECT_TRUE(RunFoldersLeft().empty()) << "start " << start;
    // The data folder did not exist beside the executable: it was virtual and is gone.
    EXPECT_FALSE(fs::exists(scratch_ / "pub" / "Data")) << "start " << start;
    const std::vector<fs::path> engine_files = EngineFilesWritten();
    ASSERT_EQ(engine_files.size(), 1u) << "start " << start;
    EXPECT_EQ(engine_files[0].filename(), "readme.txt");
    EXPECT_EQ(engine_files[0].parent_path().filename(), "engine");
  }
}

TEST_F(ShellOpenPackageTest, TheShellWithoutAPackageReportsMissingAttachedData) {
  const ShellRun run = RunShell(kShell);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.errors, "Error: " + ProgramStringText(kStringCannotReadAttachedData) + "\n");
  EXPECT_TRUE(RunFoldersLeft().empty());
}

TEST_F(ShellOpenPackageTest, ADamagedPackageFailsWithoutLeavingItsRunFolder) {
  const std::string packed = PackDemo();
  // Cut the package in the middle: the trailer that locates it is gone.
  fs::resize_file(packed, fs::file_size(packed) - 64);
  const ShellRun run = RunShell(packed);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(run.errors.starts_with("Error: ")) << run.errors;
  EXPECT_TRUE(RunFoldersLeft().empty());
  EXPECT_FALSE(fs::exists(scratch_ / "pub" / "Data"));
}

}  // namespace
}  // namespace kestrune
