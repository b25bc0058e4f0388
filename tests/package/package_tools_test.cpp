// The kvr-pack and kvr-inspect commands: a packed copy of an executable is found by the shell's
// reader, and the inspector shows key lengths but never key bytes.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "package/package_locator.h"
#include "package/synthetic_executables.h"
#include "package_writer/package_writer.h"
#include "resources/program_resources.h"
#include "support/wait_until.h"

namespace kestrune {
namespace {

// KESTRUNE_BINARY_DIR is supplied by the build, and the tools are run from their built location
// under it.
const std::string kToolsDir = std::string(KESTRUNE_BINARY_DIR) + "/tools";

// stderr is merged into the output. status is set only after pclose, to the command's wait status,
// so if popen fails the caller's value stays and the output is empty.
std::string RunCommand(const std::string& command, int& status) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return output;
  char chunk[512];
  size_t count;
  while ((count = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, count);
  status = pclose(pipe);
  return output;
}

class PackageToolsTest : public ::testing::Test {
 protected:
  // The shell is a 640-byte ELF image with no sections, so a package written behind it starts at
  // 640.
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrune-tools-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    shell_ = (folder_ / "shell").string();
    const std::string image = test::MakeElf(true, {{0, 640}}, {}, 0, 0);
    std::ofstream(shell_, std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::filesystem::path folder_;
  std::string shell_;
};

TEST_F(PackageToolsTest, PackedCopyIsLocatedByTheReader) {
  // Into a folder that does not exist yet, as the guide's `--output dist/myapp` does.
  const std::string output = (folder_ / "dist" / "publication").string();
  int status = -1;
  const std::string log = RunCommand(kToolsDir + "/package_writer/kvr-pack --shell " + shell_ + " --site " +
                                         KESTRUNE_SOURCE_DIR "/examples/demo --output " + output,
                                     status);
  // On failure the tool's own output is printed, to show why it failed.
  ASSERT_EQ(status, 0) << log;
  const LocatedPackage package = LocatePackage(output);
  EXPECT_EQ(package.marker_offset, 640);
  // A header made by kvr-pack uses counter mode and carries both keys.
  EXPECT_TRUE(package.header.UsesCounterMode());
  EXPECT_FALSE(package.header.ArchiveKey.empty());
  EXPECT_FALSE(package.header.StringKey.empty());

  // Without --site and --output the tool prints its usage and exits with a nonzero status.
  EXPECT_NE(RunCommand(kToolsDir + "/package_writer/kvr-pack --shell " + shell_, status).find("usage"),
            std::string::npos);
  EXPECT_NE(status, 0);
}

// The strings an author sets reach the copy's string table (single instance, the progress
// text, a message); a bad one is refused with its reason.
TEST_F(PackageToolsTest, PackSetsTheStringsOfTheTable) {
  const std::string shell = (folder_ / "true").string();
  // A real executable is used here, so that LoadExecutableResources finds a string table to edit.
  std::filesystem::copy_file("/bin/true", shell);
  const std::string output = (folder_ / "publication").string();
  int status = -1;
  std::string log = RunCommand(kToolsDir + "/package_writer/kvr-pack --shell " + shell +
                                   " --instance-name HerbAtlas --progress-text 'Opening the atlas' --string "
                                   "'20=Kein Ordner %s' --output " +
                                   output,
                               status);
  ASSERT_EQ(status, 0) << log;
  const std::optional<ResourceBlock> block = LoadExecutableResources(output);
  ASSERT_TRUE(block.has_value());
  const struct {
    uint32_t id;
    const char* text;
  } cases[] = {{8, "HerbAtlas"}, {7, "Opening the atlas"}, {20, "Kein Ordner %s"}, {1, "Error"}};
  for (const auto& c : cases) {
    ASSERT_NE(block->FindString(c.id), nullptr) << c.id;
    EXPECT_EQ(*block->FindString(c.id), c.text) << c.id;
  }
  EXPECT_EQ(LocatePackage(output).header.ArchiveKey.empty(), false) << "the package follows the edited program";
  // No side file named after the output with ".kvr-strings" is left behind.
  EXPECT_FALSE(std::filesystem::exists(output + ".kvr-strings"));

  // A zero id, a non-numeric id, id 70000 and an empty instance name must each fail, with a
  // message that names the option.
  for (const char* bad : {"--string 0=x", "--string x=1", "--string 70000=x", "--instance-name ''"}) {
    log =
        RunCommand(kToolsDir + "/package_writer/kvr-pack --shell " + shell + " " + bad + " --output " + output, status);
    EXPECT_NE(status, 0) << bad;
    EXPECT_NE(log.find("kvr-pack: --"), std::string::npos) << bad << ": " << log;
  }
}

// A program that runs cannot be replaced; the tool says so rather than a bare "cannot write".
TEST_F(PackageToolsTest, PackNamesARunningProgramAsTheReason) {
  const std::string running = (folder_ / "running").string();
  std::filesystem::copy_file("/bin/sleep", running);
  // The shell starts the copy in the background and prints its pid; pclose returns when the shell
  // exits, while the copy keeps running.
  FILE* child = popen((running + " 600 & echo $!").c_str(), "r");
  ASSERT_NE(child, nullptr);
  char pid_text[32] = {};
  ASSERT_NE(fgets(pid_text, sizeof pid_text, child), nullptr);
  pclose(child);
  std::string pid = pid_text;
  pid = pid.substr(0, pid.find('\n'));
  // The program is running once the system shows it under its path.
  std::error_code error;
  // Waits until /proc shows the copied path as the process's executable, or the process has gone;
  // the next check tells which.
  ASSERT_TRUE(testing::WaitUntil([&] {
    return std::filesystem::read_symlink("/proc/" + pid + "/exe", error).string() == running ||
           !std::filesystem::exists("/proc/" + pid);
  }));
  ASSERT_TRUE(std::filesystem::exists("/proc/" + pid)) << "the program ended";
  int status = -1;
  const std::string log =
      RunCommand(kToolsDir + "/package_writer/kvr-pack --shell " + shell_ + " --output " + running, status);
  int kill_status = -1;
  // The process is killed before the expectations, so a failed check cannot leave it running.
  RunCommand("kill " + pid, kill_status);
  EXPECT_NE(status, 0);
  EXPECT_NE(log.find("the program is running"), std::string::npos) << log;
}

TEST_F(PackageToolsTest, InspectorShowsKeyLengthsOnly) {
  package_writer::HeaderFields fields;
  fields.archive_key = "ArchiveKeyBytes";
  fields.string_key = "StringKeyBytes!";
  const std::string output = (folder_ / "publication").string();
  // Both keys are 15 bytes long, and the header is built directly here without kvr-pack.
  package_writer::WritePackagedExecutable(shell_, package_writer::BuildPackage(fields, "rt", "in", "site"), output);

  int status = -1;
  const std::string log = RunCommand(kToolsDir + "/inspector/kvr-inspect " + output, status);
  ASSERT_EQ(status, 0) << log;
  EXPECT_NE(log.find("archive key   15 bytes"), std::string::npos) << log;
  // The inspector reports ECB for this header.
  EXPECT_NE(log.find("ECB"), std::string::npos) << log;
  // The key contents must never appear in the output, so the start of each key's bytes is searched
  // for.
  EXPECT_EQ(log.find("ArchiveKey"), std::string::npos) << log;
  EXPECT_EQ(log.find("StringKey"), std::string::npos) << log;

  // The shell alone has no package, so the inspector prints the cannot-read text and fails.
  EXPECT_NE(RunCommand(kToolsDir + "/inspector/kvr-inspect " + shell_, status).find("Unable to read the attached data"),
            std::string::npos);
  EXPECT_NE(status, 0);
}

}  // namespace
}  // namespace kestrune
