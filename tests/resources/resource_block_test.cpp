/*
 * Pins the resource block format to a hand-made byte string. Parse must find its string and data
 * entries, and SerializeResourceBlock must rebuild the same bytes from a block filled with
 * SetString and Set. Set and Remove work by type plus case-folded name, and Parse must reject each
 * malformed variant of the bytes with FormatError.
 */
#include "resources/resource_block.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "resource_block/resource_block_writer.h"

namespace kestrune {
namespace {

// A block with string 7 = "FALSE" and the data resource "CLIB" = "\x01\x02", byte by byte.
const std::string kHandMadeBlock = std::string("KVRB") +
                                   std::string(
                                       "\x01\x00"
                                       "\x00\x00"
                                       "\x02\x00\x00\x00",
                                       8) +
                                   std::string(
                                       "\x01\x00"
                                       "\x01\x00"
                                       "\x05\x00\x00\x00",
                                       8) +
                                   "7" + "FALSE" +
                                   std::string(
                                       "\x02\x00"
                                       "\x04\x00"
                                       "\x02\x00\x00\x00",
                                       8) +
                                   "CLIB" + "\x01\x02";

TEST(ResourceBlockTest, ReadsHandMadeBytesAndTheWriterProducesThem) {
  // kHandMadeBlock is a 12-byte header followed by the entries, all little-endian. The header
  // holds the signature, a 16-bit version 1, a 16-bit reserved zero and a 32-bit count of 2. Each
  // entry holds a 16-bit type (1 for the string, 2 for data), a 16-bit name length, a 32-bit data
  // length, then the name and the data; string 7 is an entry named "7".
  const ResourceBlock block = ResourceBlock::Parse(kHandMadeBlock);
  ASSERT_EQ(block.entries().size(), 2u);
  ASSERT_TRUE(block.FindString(7));
  EXPECT_EQ(*block.FindString(7), "FALSE");
  ASSERT_TRUE(block.Find(ResourceType::kData, "clib"));  // names ignore ASCII case
  EXPECT_EQ(*block.Find(ResourceType::kData, "CLIB"), "\x01\x02");
  // Lookup is keyed by type as well as name, so the same name under kDialog is absent.
  EXPECT_FALSE(block.Find(ResourceType::kDialog, "CLIB"));
  EXPECT_FALSE(block.FindString(8));

  ResourceBlock written;
  written.SetString(7, "FALSE");
  written.Set(ResourceType::kData, "CLIB", "\x01\x02");
  // The writer's output must match the hand-made bytes exactly, header fields and entry layout
  // included, so any change to the writer's layout shows up here.
  EXPECT_EQ(tools::SerializeResourceBlock(written), kHandMadeBlock);
}

TEST(ResourceBlockTest, SetReplacesAndRemoveDeletes) {
  ResourceBlock block;
  block.Set(ResourceType::kData, "BAP", "old");
  // Same type and a name differing only in case, so this replaces the "BAP" entry instead of
  // adding one.
  block.Set(ResourceType::kData, "bap", "new");
  // The same name under another type is a separate entry, which is why the count is 2. Its 1000
  // zero bytes check that NUL-filled data longer than 255 bytes survives the write-and-parse round
  // trip.
  block.Set(ResourceType::kEngineExtension, "BAP", std::string(1000, '\0'));
  ASSERT_EQ(block.entries().size(), 2u);
  EXPECT_EQ(*block.Find(ResourceType::kData, "BAP"), "new");
  const ResourceBlock again = ResourceBlock::Parse(tools::SerializeResourceBlock(block));
  EXPECT_EQ(again.Find(ResourceType::kEngineExtension, "BAP")->size(), 1000u);
  EXPECT_TRUE(block.Remove(ResourceType::kData, "BAP"));
  // Removing an entry that is already gone reports false rather than throwing.
  EXPECT_FALSE(block.Remove(ResourceType::kData, "BAP"));
  // Set refuses an empty name up front, matching Parse's refusal of an empty name.
  EXPECT_THROW(block.Set(ResourceType::kData, "", "x"), Error);
}

TEST(ResourceBlockTest, RefusesMalformedBlocks) {
  std::string duplicate = kHandMadeBlock;
  duplicate[8] = 3;  // three entries: the third would need more bytes
  // Two string entries both named "7" with zero-length data; each is well formed alone, so only
  // the duplicate check can reject this.
  std::string twice = std::string("KVRB") + std::string("\x01\x00\x00\x00\x02\x00\x00\x00", 8) +
                      std::string("\x01\x00\x01\x00\x00\x00\x00\x00", 8) + "7" +
                      std::string("\x01\x00\x01\x00\x00\x00\x00\x00", 8) + "7";
  // A single string entry whose name length field is zero.
  std::string empty_name = std::string("KVRB") + std::string("\x01\x00\x00\x00\x01\x00\x00\x00", 8) +
                           std::string("\x01\x00\x00\x00\x00\x00\x00\x00", 8);
  std::string huge_data = kHandMadeBlock;
  huge_data[16] = '\xFF';  // first entry's data length: far beyond the block
  huge_data[17] = '\xFF';
  huge_data[18] = '\xFF';
  huge_data[19] = '\x7F';
  // Apart from "empty", each case changes one field or length of otherwise valid bytes, so each
  // expected throw pins down a single check in Parse.
  const std::pair<std::string, std::string> cases[] = {
      {"empty", ""},
      {"wrong signature", "KVRX" + kHandMadeBlock.substr(4)},
      {"version 2", "KVRB" + std::string("\x02\x00", 2) + kHandMadeBlock.substr(6)},
      {"reserved set", "KVRB" + std::string("\x01\x00\x01\x00", 4) + kHandMadeBlock.substr(8)},
      {"count past the entries", duplicate},
      {"cut inside an entry header", kHandMadeBlock.substr(0, 14)},
      {"cut inside the data", kHandMadeBlock.substr(0, kHandMadeBlock.size() - 1)},
      {"trailing byte", kHandMadeBlock + "x"},
      {"duplicate entry", twice},
      {"empty name", empty_name},
      {"data length past the end", huge_data},
  };
  // The exception must be FormatError specifically, and the case name is streamed into the failure
  // message to tell which variant slipped through.
  for (const auto& [name, bytes] : cases) EXPECT_THROW(ResourceBlock::Parse(bytes), FormatError) << name;
}

}  // namespace
}  // namespace kestrune
