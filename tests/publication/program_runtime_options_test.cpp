/*
 * Checks that runtime options are read from the program's CLIB data resource. A well-formed
 * archive gives bool and text options and leaves the problem text empty. An absent resource gives
 * the caller's defaults. A truncated archive also gives defaults and fills in the problem text.
 */
#include "publication/program_runtime_options.h"

#include <gtest/gtest.h>

#include "package_writer/resource_archive_writer.h"
#include "publication/runtime_options.h"
#include "resources/program_resources.h"

namespace kestrune {
namespace {

class ProgramRuntimeOptionsTest : public ::testing::Test {
 protected:
  // Installs a new resource block as the program's resources. With nullopt the block has no CLIB
  // entry, which stands for a program that lacks the resource.
  void UseClib(std::optional<std::string> clib) {
    auto block = std::make_shared<ResourceBlock>();
    if (clib) block->Set(ResourceType::kData, "CLIB", *clib);
    UseProgramResources(block);
  }
  // Clears the installed program resources so that a block set up in one test is not seen by the
  // next one.
  void TearDown() override { UseProgramResources(nullptr); }
};

TEST_F(ProgramRuntimeOptionsTest, ReadsTheOptionsOfTheProgramsClibResource) {
  UseClib(tools::WriteResourceArchive(
      "<?xml version=\"1.0\"?><zvpub><win10min>True</win10min><cefcacfol>Cache</cefcacfol></zvpub>"));
  std::string problem;
  xml::Document options = LoadProgramRuntimeOptions(&problem);
  EXPECT_EQ(problem, "");
  EXPECT_TRUE(ReadRuntimeOptionBool(options, "win10min", false));
  EXPECT_EQ(ReadRuntimeOptionText(options, "cefcacfol", ""), "Cache");
}

TEST_F(ProgramRuntimeOptionsTest, MissingOrDamagedResourceGivesDefaultsAndSaysWhy) {
  UseClib(std::nullopt);
  // No problem pointer is passed here, and the default still comes back.
  EXPECT_EQ(ReadRuntimeOptionText(LoadProgramRuntimeOptions(), "cefcacfol", "dflt"), "dflt");

  std::string damaged = tools::WriteResourceArchive("<zvpub><a>1</a></zvpub>");
  // Dropping the last three bytes damages the archive, so loading it fails and the problem text is
  // set.
  damaged.resize(damaged.size() - 3);
  UseClib(damaged);
  std::string problem;
  xml::Document options = LoadProgramRuntimeOptions(&problem);
  EXPECT_NE(problem, "");
  EXPECT_EQ(ReadRuntimeOptionInteger(options, "a", 7), 7);
}

}  // namespace
}  // namespace kestrune
