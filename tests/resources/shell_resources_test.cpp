/*
 * Checks the resource block embedded in the built shell executable. Blocks are read back with
 * LoadExecutableResources and edited through RewriteShellResources, whose callback changes the
 * block written into a new copy while the source stays as it was. Rewrites can be chained and may
 * shrink the block. A rewritten executable still runs, one whose section was stripped gets a block
 * seeded from the built-in string table, and writing over the source itself throws Error.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>

#include "base/error.h"
#include "resource_block/resource_block_writer.h"
#include "resources/default_strings.h"
#include "resources/program_resources.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh mkdtemp folder under the system temp directory, removed in TearDown;
// shell_ is the built kestrune binary under KESTRUNE_BINARY_DIR.
class ShellResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kestrune-res-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place and returns null on failure, so the pattern
    // string's buffer must be writable.
    ASSERT_TRUE(mkdtemp(pattern.data()));
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }

  const fs::path shell_ = fs::path(KESTRUNE_BINARY_DIR) / "src" / "kestrune";
  fs::path folder_;
};

TEST_F(ShellResourcesTest, TheBuiltShellCarriesTheDefaultBlock) {
  const auto block = LoadExecutableResources(shell_);
  ASSERT_TRUE(block);
  for (const auto& entry : DefaultProgramStrings()) {
    ASSERT_TRUE(block->FindString(entry.id)) << entry.id;
    EXPECT_EQ(*block->FindString(entry.id), entry.text) << entry.id;
  }
  // The shipped shell has no CLIB data entry; only rewritten copies gain one.
  EXPECT_FALSE(block->Find(ResourceType::kData, "CLIB"));
}

TEST_F(ShellResourcesTest, RewritingACopyChangesOnlyTheCopy) {
  const fs::path copy = folder_ / "app";
  // The explicit length of 19 (3 control bytes plus 16 characters) keeps the leading NUL, which
  // the C-string constructor would stop at.
  const std::string clib = std::string("\x00\x01\x02resource archive", 19);
  tools::RewriteShellResources(shell_, copy, [&](ResourceBlock& block) {
    block.SetString(7, "Loading...");
    block.SetString(8, "MyAppInstance");
    block.Set(ResourceType::kData, "CLIB", clib);
  });
  auto rewritten = LoadExecutableResources(copy);
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(*rewritten->FindString(7), "Loading...");
  EXPECT_EQ(*rewritten->FindString(8), "MyAppInstance");
  // Strings the callback leaves alone are carried over from the shell's block unchanged.
  EXPECT_EQ(*rewritten->FindString(3), *LoadExecutableResources(shell_)->FindString(3));
  EXPECT_EQ(*rewritten->Find(ResourceType::kData, "CLIB"), clib);
  // The source shell still holds its own string 7 after the copy was rewritten.
  EXPECT_EQ(*LoadExecutableResources(shell_)->FindString(7), "FALSE");

  // A second rewrite replaces the block that is there (and may shrink it).
  const fs::path second = folder_ / "app2";
  // This rewrite starts from the copy's block, so string 8 from the first rewrite survives while
  // CLIB is dropped.
  tools::RewriteShellResources(copy, second, [](ResourceBlock& block) {
    block.Remove(ResourceType::kData, "CLIB");
    block.SetString(7, "FALSE");
  });
  rewritten = LoadExecutableResources(second);
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(*rewritten->FindString(7), "FALSE");
  EXPECT_EQ(*rewritten->FindString(8), "MyAppInstance");
  EXPECT_FALSE(rewritten->Find(ResourceType::kData, "CLIB"));
}

TEST_F(ShellResourcesTest, ARewrittenProgramStillRuns) {
  // kvr-res stands in for a program here: its behaviour stays fixed while the shell's grows.
  const fs::path tool = fs::path(KESTRUNE_BINARY_DIR) / "tools" / "resource_block" / "kvr-res";
  const fs::path copy = folder_ / "tool";
  tools::RewriteShellResources(tool, copy, [](ResourceBlock& block) { block.SetString(7, "Running"); });
  const fs::path listing = folder_ / "listing.txt";
  // The rewritten copy runs its own show command on itself, with output redirected to a file; a
  // zero exit status shows the edited executable still starts.
  ASSERT_EQ(std::system((copy.string() + " show " + copy.string() + " > " + listing.string()).c_str()), 0);
  // The listing line gives the quoted name, the id, the byte count and the text, e.g. 7 bytes for
  // "Running".
  EXPECT_NE(tools::ReadBinaryFile(listing).find("\"7\" 7 byte(s): Running"), std::string::npos);
}

TEST_F(ShellResourcesTest, AnExecutableWithoutABlockGetsOne) {
  const fs::path copy = folder_ / "plain";
  fs::copy_file(shell_, copy);
  // Stripping the .kestrune.res section with objcopy leaves an executable that
  // LoadExecutableResources finds no block in.
  ASSERT_EQ(std::system(("objcopy --remove-section .kestrune.res " + copy.string()).c_str()), 0);
  EXPECT_FALSE(LoadExecutableResources(copy));
  const fs::path with_block = folder_ / "with-block";
  tools::RewriteShellResources(copy, with_block, [](ResourceBlock& block) { block.SetString(8, "Guard"); });
  const auto block = LoadExecutableResources(with_block);
  ASSERT_TRUE(block);
  EXPECT_EQ(*block->FindString(8), "Guard");
  EXPECT_EQ(*block->FindString(1), "Error");  // started from the built-in table
}

TEST_F(ShellResourcesTest, TheCopyMustNotBeTheShell) {
  const fs::path copy = folder_ / "app";
  fs::copy_file(shell_, copy);
  // Using the same path as source and copy throws Error.
  EXPECT_THROW(tools::RewriteShellResources(copy, copy, [](ResourceBlock&) {}), Error);
}

}  // namespace
}  // namespace kestrune
