// The kvr-pack and kvr-inspect commands: a packed copy of an executable is found by the shell's
// reader, and the inspector shows key lengths but never key bytes.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "package/package_locator.h"
#include "package/synthetic_executables.h"
#include "package_writer/package_writer.h"

namespace kestrune {
namespace {

const std::string kToolsDir = std::string(KESTRUNE_BINARY_DIR) + "/tools";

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
  const std::string output = (folder_ / "publication").string();
  int status = -1;
  const std::string log = RunCommand(kToolsDir + "/package_writer/kvr-pack --shell " + shell_ + " --site " +
                                         KESTRUNE_SOURCE_DIR "/examples/demo --output " + output,
                                     status);
  ASSERT_EQ(status, 0) << log;
  const LocatedPackage package = LocatePackage(output);
  EXPECT_EQ(package.marker_offset, 640);
  EXPECT_TRUE(package.header.UsesCounterMode());
  EXPECT_FALSE(package.header.ArchiveKey.empty());
  EXPECT_FALSE(package.header.StringKey.empty());

  EXPECT_NE(RunCommand(kToolsDir + "/package_writer/kvr-pack --shell " + shell_, status).find("usage"),
            std::string::npos);
  EXPECT_NE(status, 0);
}

TEST_F(PackageToolsTest, InspectorShowsKeyLengthsOnly) {
  package_writer::HeaderFields fields;
  fields.archive_key = "ArchiveKeyBytes";
  fields.string_key = "StringKeyBytes!";
  const std::string output = (folder_ / "publication").string();
  package_writer::WritePackagedExecutable(shell_, package_writer::BuildPackage(fields, "rt", "in", "site"), output);

  int status = -1;
  const std::string log = RunCommand(kToolsDir + "/inspector/kvr-inspect " + output, status);
  ASSERT_EQ(status, 0) << log;
  EXPECT_NE(log.find("archive key   15 bytes"), std::string::npos) << log;
  EXPECT_NE(log.find("ECB"), std::string::npos) << log;
  EXPECT_EQ(log.find("ArchiveKey"), std::string::npos) << log;
  EXPECT_EQ(log.find("StringKey"), std::string::npos) << log;

  EXPECT_NE(RunCommand(kToolsDir + "/inspector/kvr-inspect " + shell_, status).find("Unable to read the attached data"),
            std::string::npos);
  EXPECT_NE(status, 0);
}

}  // namespace
}  // namespace kestrune
