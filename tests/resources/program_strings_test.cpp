/*
 * Checks how program strings are looked up, with and without a resource block installed through
 * UseProgramResources. InjectedResources installs a block for one test and clears it on
 * destruction, so each test starts from the built-in table. The tests cover fallback to built-in
 * texts, trimming by LoadProgramString but not by ProgramStringText, ids missing from an injected
 * block, and the 4095-unit length cap.
 */
#include "resources/program_strings.h"

#include <gtest/gtest.h>

#include <memory>

#include "resources/default_strings.h"
#include "resources/program_resources.h"

namespace kestrune {
namespace {

// Puts a block in place for one test and goes back to the program's own afterwards.
class InjectedResources {
 public:
  // The block is installed for every later LoadProgramString call, and the destructor passes
  // nullptr so later tests see the built-in table again.
  explicit InjectedResources(ResourceBlock block) {
    UseProgramResources(std::make_shared<const ResourceBlock>(std::move(block)));
  }
  ~InjectedResources() { UseProgramResources(nullptr); }
};

TEST(ProgramStringsTest, WithoutABlockTheBuiltInTableAnswers) {
  // This test program carries no resource section.
  EXPECT_EQ(LoadProgramString(kStringStartupProgressText), "FALSE");
  EXPECT_EQ(LoadProgramString(kStringSingleInstanceName), "FALSE");
  EXPECT_EQ(LoadProgramString(kStringCannotReadAttachedData),
            "Unable to read the attached data (or it may be corrupted): cannot continue.");
  EXPECT_EQ(LoadProgramString(kStringCorruptedData), "This program has got corrupted data.");
  EXPECT_EQ(LoadProgramString(kStringEngineFilesMissing),
            "Cannot find required Chromium Embedded Framework files on your computer. Please "
            "contact your software provider to obtain them. Code:");
  // Ids 0 and 24 fall outside 1 to 23 and give empty text.
  EXPECT_EQ(LoadProgramString(0), "");
  EXPECT_EQ(LoadProgramString(24), "");
  EXPECT_EQ(DefaultProgramStrings().size(), 23u);
  for (uint32_t id = 1; id <= 23; ++id) EXPECT_FALSE(LoadProgramString(id).empty()) << id;
}

TEST(ProgramStringsTest, InjectedTextsAreTrimmedByLoadProgramStringOnly) {
  ResourceBlock block = DefaultResourceBlock();
  block.SetString(7, " \t Loading the publication...\r\n");
  block.SetString(8, "");
  InjectedResources injected(std::move(block));
  EXPECT_EQ(LoadProgramString(7), "Loading the publication...");
  // ProgramStringText returns the stored text untrimmed.
  EXPECT_EQ(ProgramStringText(7), " \t Loading the publication...\r\n");
  EXPECT_EQ(LoadProgramString(8), "");
  // An id not overridden keeps its text from DefaultResourceBlock.
  EXPECT_EQ(LoadProgramString(1), "Error");
}

TEST(ProgramStringsTest, AnInjectedBlockIsAuthoritative) {
  ResourceBlock block;
  block.SetString(7, "Starting");
  InjectedResources injected(std::move(block));
  EXPECT_EQ(LoadProgramString(7), "Starting");
  EXPECT_EQ(LoadProgramString(1), "");  // the table lacks it
}

TEST(ProgramStringsTest, LongTextsStopAt4095Utf16Units) {
  ResourceBlock block;
  block.SetString(1, std::string(5000, 'a'));
  // 4094 units of "b", then a character outside the basic plane (two units) that would not fit.
  block.SetString(2, std::string(4094, 'b') + "\xF0\x9F\x98\x80" + "c");
  block.SetString(3, std::string(4093, 'd') + "\xC3\xA9" + "\xC3\xA9" + "e");
  InjectedResources injected(std::move(block));
  // 5000 units are cut to the first 4095.
  EXPECT_EQ(LoadProgramString(1), std::string(4095, 'a'));
  // The two-unit character would make 4096 units, so it and everything after it are dropped
  // instead of split.
  EXPECT_EQ(LoadProgramString(2), std::string(4094, 'b'));
  // Each é is one unit, so 4093 plus 2 fills 4095 exactly and only "e" is dropped.
  EXPECT_EQ(LoadProgramString(3), std::string(4093, 'd') + "\xC3\xA9\xC3\xA9");
}

}  // namespace
}  // namespace kestrune
