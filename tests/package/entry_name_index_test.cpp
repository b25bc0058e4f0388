// The entry-name fold, the prime bucket counts, and the hash table's first-insert-wins rule.
#include <gtest/gtest.h>

#include "package/entry_name_index.h"

namespace kestrune {
namespace {

TEST(EntryNameIndex, FoldTouchesOnlyAsciiCapitalsAndThreeUmlauts) {
  struct Case {
    std::u16string name;
    std::u16string folded;
  };
  const Case cases[] = {
      {u"ABCXYZ@[`{", u"abcxyz@[`{"},
      {u"\u00C4\u00D6\u00DC", u"\u00E4\u00F6\u00FC"},
      {u"\u00C9\u00C5\u00DF\u0130\u0100", u"\u00C9\u00C5\u00DF\u0130\u0100"},  // É, Å, ß, İ, Ā stay
      {u"Site\\Index.HTM", u"site\\index.htm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    EXPECT_EQ(FoldEntryName(c.name), c.folded);
  }
  EXPECT_EQ(FoldEntryName(std::string("Daten\\\xC3\x84RGER-\xC3\x89T\xC3\x9C.PHP")),
            "daten\\\xC3\xA4rger-\xC3\x89t\xC3\xBC.php");
}

TEST(EntryNameIndex, NearPrime) {
  struct Case {
    uint32_t request;
    uint32_t prime;
  };
  const Case cases[] = {{1023, 1021}, {100, 97}, {25, 23}, {96, 97}, {10, 7}, {9, 7}, {8, 7},
                        {7, 7},       {4, 5},    {3, 3},   {2, 2},   {1, 7},  {0, 7}};
  for (const Case& c : cases) EXPECT_EQ(NearPrime(c.request), c.prime) << "request " << c.request;
  for (uint32_t n : {25u, 35u, 49u, 121u, 4294967295u}) EXPECT_FALSE(IsPrime(n)) << n;
  for (uint32_t n : {5u, 7u, 1021u, 4294967291u}) EXPECT_TRUE(IsPrime(n)) << n;
}

TEST(EntryNameIndex, FirstInsertWinsAndCaseVariantsFindTheFoldedName) {
  TZVHash index(1023, 1);
  EXPECT_EQ(index.Size(), 1021u);
  int first = 1;
  int second = 2;
  TZVHashData* item = index.Add(&first, FoldEntryName(u"Docs\\Readme.TXT"));
  EXPECT_EQ(index.Add(&second, FoldEntryName(u"DOCS\\README.txt")), item);
  EXPECT_EQ(item->Ptr, &first);
  EXPECT_EQ(index.Count(-1), 1);

  for (const char16_t* variant : {u"docs\\readme.txt", u"DoCs\\ReAdMe.TxT"}) {
    TZVHashData* found = index.Search(FoldEntryName(variant));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->Ptr, &first);
  }
  // É is not folded, so a name that differs only in the case of É is another name.
  index.Add(&first, FoldEntryName(u"caf\u00E9.htm"));
  EXPECT_EQ(index.Search(FoldEntryName(u"CAF\u00C9.HTM")), nullptr);
  EXPECT_TRUE(index.Delete(u"docs\\readme.txt"));
  EXPECT_FALSE(index.Delete(u"docs\\readme.txt"));
  EXPECT_EQ(index.Search(u"docs\\readme.txt"), nullptr);
}

TEST(EntryNameIndex, HashesReadOnlyTheFirstHalfOfAnAsciiKey) {
  // Keys of n characters hash over n bytes of UTF-16LE: "abcd" hashes 'a', 0, 'b', 0.
  EXPECT_EQ(TZVHash::HashMul43(u"abcd"), ((('a' * 43u) * 43u ^ 'b') * 43u));
  EXPECT_EQ(TZVHash::HashMul43(u"abcd"), TZVHash::HashMul43(u"abXY"));

  TZVHash index(97, 1);
  index.Add(1, u"abcd");
  index.Add(2, u"abXY");
  EXPECT_EQ(index.HashValue(u"abcd"), index.HashValue(u"abXY"));
  EXPECT_EQ(index.Count(static_cast<int>(index.HashValue(u"abcd"))), 2);
  EXPECT_EQ(index.Search(u"abXY")->Int, 2);
  EXPECT_EQ(index.Search(u"abcd")->Int, 1);
  EXPECT_EQ(index.OccupatedCount(), 1);
  EXPECT_DOUBLE_EQ(index.Stdev(), 0.0);
}

TEST(EntryNameIndex, HashTypesAndTheEmptyKey) {
  for (int type : {0, 1, 2, 3, 4, 5}) {
    TZVHash index(97, type);
    EXPECT_EQ(index.HashValue(u""), 0u) << "type " << type;
    EXPECT_EQ(index.HashType(), (type >= 1 && type <= 4) ? type : 1) << "type " << type;
  }
  // Elf hash of "ab" over the bytes 'a', 0.
  EXPECT_EQ(TZVHash::HashElf(u"ab"), ('a' << 4u));
  // Keys long enough to carry bits into the top nibble, which the Elf hash folds back: the
  // values a package's index was written with.
  EXPECT_EQ(TZVHash::HashElf(u"docs\\a rather long entry name.htm"), 0x096a5e6eu);
  EXPECT_EQ(TZVHash::HashElf(u"images\\\u00C4rger-\u20AC-picture.png"), 0x0a912180u);
  EXPECT_EQ(TZVHash::HashRot5(u"ab"), ('a' << 5u));
  EXPECT_EQ(TZVHash::HashMul31(u"ab"), ('a' * 31u));
}

}  // namespace
}  // namespace kestrune
