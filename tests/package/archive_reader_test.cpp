// The archive reader: round trips over methods, key modes and sizes, progress, lookup rules,
// damaged archives, and concurrent extraction through a reader with a file path.
#include "package/archive_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "base/byte_reader.h"
#include "package/archive_errors.h"
#include "package/archive_test_data.h"
#include "package/cipher_modes.h"
#include "package_writer/archive_writer.h"

namespace kestrune {
namespace {

using testing_archive::NoiseBytes;
using testing_archive::ReadFile;
using testing_archive::SampleBytes;
using testing_archive::TempFolder;
using tools::ArchiveDamage;
using tools::ArchiveWriter;
using tools::ArchiveWriterEntry;

// One key setting for the reader and the writer: a key plus the two halves of an IV.
struct KeyMode {
  const char* label;
  std::string key;
  uint32_t iv_low;
  uint32_t iv_high;
};

// The unkeyed mode has an empty key, and only the counter mode uses non-zero IV halves. Each test
// that loops over these modes builds and reads its archives once per mode.
const KeyMode kKeyModes[] = {
    {"unkeyed", "", 0, 0},
    {"ecb", "archive-key", 0, 0},
    {"counter", "archive-key", 0x01020304, 0xA0B0C0D0},
};

// An archive held in memory with a reader on it.
struct OpenArchive {
  // The reader reads from offset 0 of the in-memory bytes, and is given the same key the archive
  // was built with.
  explicit OpenArchive(std::string bytes, const KeyMode& mode = kKeyModes[0])
      : source(std::move(bytes)), reader(source, 0) {
    reader.SetKey(mode.key, mode.iv_low, mode.iv_high);
  }
  // The source is declared before the reader, so it is constructed first. The reader's initializer
  // takes it by reference.
  os::MemorySource source;
  TZVDeCompressor reader;
};

// The key must be set on the writer before Build, because it applies to the whole archive.
std::string ArchiveBytes(ArchiveWriter& writer, const KeyMode& mode, const ArchiveDamage& damage = {}) {
  writer.SetKey(mode.key, mode.iv_low, mode.iv_high);
  return writer.Build(damage);
}

TEST(ArchiveReader, RoundTripsEveryMethodKeyModeAndSize) {
  // The sizes cover empty, one byte, exactly 65,536, one byte past it, and several pieces.
  const size_t sizes[] = {0, 1, 65536, 65537, 300000};
  const uint8_t methods[] = {MethodStored, MethodBrotli, MethodBrotliX86, 9};
  for (const KeyMode& mode : kKeyModes) {
    ArchiveWriter writer;
    std::vector<std::pair<std::string, std::string>> expected;
    for (uint8_t method : methods) {
      for (size_t size : sizes) {
        ArchiveWriterEntry entry;
        entry.name = "m" + std::to_string(method) + "\\s" + std::to_string(size) + ".bin";
        entry.data = SampleBytes(size, static_cast<uint32_t>(size + method));
        entry.method = method;
        entry.chunk_sizes = {100000};  // the multi-chunk entry has several keyed chunks
        expected.emplace_back(entry.name, entry.data);
        writer.Add(std::move(entry));
      }
    }
    OpenArchive archive(ArchiveBytes(writer, mode), mode);
    // The count covers every method and size, and entries keep the order they were added, which
    // the index checks below rely on.
    ASSERT_EQ(archive.reader.GetFileCount(), static_cast<int64_t>(expected.size())) << mode.label;
    for (size_t i = 0; i < expected.size(); ++i) {
      const auto& [name, data] = expected[i];
      SCOPED_TRACE(std::string(mode.label) + " " + name);
      MemoryTarget by_name;
      ASSERT_TRUE(archive.reader.ExtractFile(name, by_name));
      EXPECT_TRUE(by_name.bytes() == data);
      MemoryTarget by_index;
      archive.reader.ExtractByIndex(static_cast<int64_t>(i), by_index);
      EXPECT_TRUE(by_index.bytes() == data);
      EXPECT_EQ(archive.reader.GetFileName(static_cast<int64_t>(i)), name);
    }
  }
}

// Bytes built by hand, independently of the writer: a header, one stored entry, a table.
TEST(ArchiveReader, ReadsAHandMadeArchiveThatTheWriterReproduces) {
  // The record's fields are written in order: the name length (9 for "dir\a.txt"), the original
  // and stored sizes, the offset, a method byte, a kind, and then the name.
  const std::string content = "hello, archive";
  ByteWriter record;
  record.WriteU16(9);
  record.WriteU64(content.size());
  record.WriteU64(content.size());
  record.WriteU64(30);
  record.WriteU8(0);
  record.WriteU16(3);
  record.WriteBytes(std::string_view("dir\\a.txt"));
  const std::string table = tools::BrotliCompress(record.bytes(), 5);
  ByteWriter archive;
  // The header is six magic bytes and three 8-byte fields, 30 bytes in all, so the content starts
  // at 30 and the table at 30 + 14 = 44.
  archive.WriteBytes(std::string_view("\x05KVRUP", 6));
  archive.WriteU64(table.size());
  archive.WriteU64(record.bytes().size());
  // The table's offset is the header length plus the content length.
  archive.WriteU64(30 + content.size() + table.size());
  archive.WriteBytes(content);
  archive.WriteBytes(table);

  OpenArchive opened(archive.bytes());
  // The lookup matches with the name upper-cased.
  const TMyZVAFile* entry = opened.reader.FindEntry("DIR\\A.TXT");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->Kind, 3);
  EXPECT_EQ(entry->Offset, 30);
  EXPECT_EQ(opened.reader.ExtractToMemory(entry), content);

  ArchiveWriter writer;
  writer.Add("dir\\a.txt", content, MethodStored, 3);
  // The writer must reproduce the hand-made bytes exactly, which ties its layout to the reader's.
  EXPECT_TRUE(writer.Build() == archive.bytes());
}

TEST(ArchiveReader, KeyedStoredPiecesKeepTheirTailsInEcb) {
  const KeyMode& ecb = kKeyModes[1];
  const std::string data = SampleBytes(65536 + 13, 3);
  ArchiveWriter writer;
  writer.Add("a", data, MethodStored);
  OpenArchive archive(ArchiveBytes(writer, ecb), ecb);
  const TMyZVAFile* entry = archive.reader.FindEntry("a");
  ASSERT_NE(entry, nullptr);
  std::string raw(data.size(), '\0');
  // Reads the stored bytes straight from the source at the entry's offset, without the reader
  // deciphering them.
  archive.source.ReadAt(static_cast<uint64_t>(entry->Offset), raw.data(), raw.size());
  // The first piece is a whole number of blocks; the second (13 bytes) keeps its last 5 as stored.
  std::string first = data.substr(0, 65536);
  // In this mode, enciphering the first piece alone with IV 0 and 0 must give exactly what was
  // stored.
  EncryptBuffer(first.data(), first.size(), ecb.key, 0, 0);
  EXPECT_TRUE(raw.substr(0, 65536) == first);
  // Of the 13-byte second piece, the first 8 bytes are changed and the last 5 are left as they
  // were.
  EXPECT_EQ(raw.substr(65536 + 8), data.substr(65536 + 8));
  EXPECT_NE(raw.substr(65536, 8), data.substr(65536, 8));
  EXPECT_TRUE(archive.reader.ExtractToMemory(entry) == data);
}

TEST(ArchiveReader, KeyedBrotliChunksAreDecipheredInPiecesOfTheirOwn) {
  // Noise keeps the brotli stream longer than 70,000 bytes, so the chunks are 70,000 and the rest.
  const std::string data = NoiseBytes(70100);
  const KeyMode& counter = kKeyModes[2];
  ArchiveWriterEntry entry;
  entry.name = "noise";
  entry.data = data;
  entry.method = MethodBrotli;
  entry.chunk_sizes = {70000};
  ArchiveWriter writer;
  writer.Add(entry);
  OpenArchive archive(ArchiveBytes(writer, counter), counter);
  const TMyZVAFile* found = archive.reader.FindEntry("noise");
  ASSERT_NE(found, nullptr);

  // Expected stored bytes, built here: pieces 65,536 and 4,464 of the first chunk, then the rest.
  std::string stream = tools::BrotliCompress(data, 5);
  ASSERT_GT(stream.size(), 70000u);
  ByteWriter expected;
  // The first chunk of 70,000 bytes is enciphered as two pieces, 65,536 and 4,464 bytes. The
  // remainder, in its own chunk, is one more piece.
  std::string first = stream.substr(0, 65536), second = stream.substr(65536, 4464), rest = stream.substr(70000);
  for (std::string* piece : {&first, &second, &rest})
    EncryptBuffer(piece->data(), piece->size(), counter.key, counter.iv_low, counter.iv_high);
  // Each chunk is preceded by its length as 4 bytes, so the stored size is 4 + 70,000 + 4 + the
  // length of the rest.
  expected.WriteU32(70000);
  expected.WriteBytes(first);
  expected.WriteBytes(second);
  expected.WriteU32(static_cast<uint32_t>(rest.size()));
  expected.WriteBytes(rest);
  ASSERT_EQ(found->StoredSize, static_cast<int64_t>(expected.bytes().size()));
  std::string raw(expected.bytes().size(), '\0');
  archive.source.ReadAt(static_cast<uint64_t>(found->Offset), raw.data(), raw.size());
  EXPECT_TRUE(raw == expected.bytes());
  EXPECT_TRUE(archive.reader.ExtractToMemory(found) == data);
}

TEST(ArchiveReader, StoredEntriesReportPiecesWithTheFoldedName) {
  struct Case {
    size_t size;
    std::vector<int> percents;
  };
  // One report is made before each piece. The values match the fraction done, rounded up: 65,536
  // of 196,608 is 33.3, reported as 34, and 65,536 of 65,537 is reported as 100.
  const Case cases[] = {{0, {}}, {65536, {0}}, {65537, {0, 100}}, {3 * 65536, {0, 34, 67}}};
  for (const Case& c : cases) {
    ArchiveWriter writer;
    writer.Add("Docs\\ÄBC.bin", SampleBytes(c.size), MethodStored);
    OpenArchive archive(writer.Build());
    ASSERT_TRUE(archive.reader.HasFiles());  // the table's own decoding reports too
    std::vector<int> percents;
    std::vector<std::string> names;
    // Set after the table has loaded, so only the extraction's own reports are collected.
    archive.reader.SetOnProgress([&](const std::string& name, int percent) {
      names.push_back(name);
      percents.push_back(percent);
    });
    MemoryTarget out;
    archive.reader.ExtractByIndex(0, out);
    EXPECT_EQ(percents, c.percents) << "size " << c.size;
    // The name is reported lower-cased, including the Ä.
    for (const std::string& name : names) EXPECT_EQ(name, "docs\\äbc.bin");
  }
}

TEST(ArchiveReader, BrotliEntriesReportEachNewPercentWithoutAName) {
  for (uint8_t method : {MethodBrotli, MethodBrotliX86}) {
    ArchiveWriter writer;
    writer.Add("big", SampleBytes(2'000'000), method);
    OpenArchive archive(writer.Build());
    ASSERT_TRUE(archive.reader.HasFiles());
    std::vector<int> percents;
    archive.reader.SetOnProgress([&](const std::string& name, int percent) {
      EXPECT_EQ(name, "");
      percents.push_back(percent);
    });
    MemoryTarget out;
    archive.reader.ExtractFile("big", out);
    ASSERT_FALSE(percents.empty());
    // Brotli reports start above 0 and end at 100. Each value is new and larger than the one
    // before, which the sort check and the duplicate check together prove.
    EXPECT_GT(percents.front(), 0) << "method " << int(method);
    EXPECT_EQ(percents.back(), 100);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_EQ(std::adjacent_find(percents.begin(), percents.end()), percents.end());
  }
}

TEST(ArchiveReader, LookupFoldsOnlyTheLettersOfTheIndexAndTheFirstOfTwoWins) {
  ArchiveWriter writer;
  writer.Add("Ärger\\Datei.TXT", "first", MethodStored);
  writer.Add("ärger\\datei.txt", "second", MethodStored);
  writer.Add("Émile.htm", "emile", MethodStored);
  // Bytes that are not valid UTF-8 give an entry whose name reads back as empty.
  writer.Add(std::string("bad\xFF\xFEname"), "invalid", MethodStored);
  OpenArchive archive(writer.Build());
  ASSERT_EQ(archive.reader.GetFileCount(), 4);
  // The second entry keeps its own name even though lookups never reach it.
  EXPECT_EQ(archive.reader.GetFileName(1), "ärger\\datei.txt");
  const struct {
    const char* query;
    const char* content;  // nullptr: not found
  } cases[] = {
      {"ÄRGER\\DATEI.txt", "first"}, {"ärger\\datei.txt", "first"}, {"émile.htm", nullptr},
      {"ÉMILE.HTM", "emile"},        {"Émile.HTM", "emile"},        {"", "invalid"},
      {"missing", nullptr},
  };
  for (const auto& c : cases) {
    const TMyZVAFile* entry = archive.reader.FindEntry(c.query);
    if (!c.content) {
      EXPECT_EQ(entry, nullptr) << c.query;
      continue;
    }
    ASSERT_NE(entry, nullptr) << c.query;
    EXPECT_EQ(archive.reader.ExtractToMemory(entry), c.content) << c.query;
  }
  EXPECT_EQ(archive.reader.GetFileName(3), "");

  // A failed lookup, or a null entry, must leave the target's existing bytes untouched.
  MemoryTarget untouched;
  untouched.Write(reinterpret_cast<const uint8_t*>("keep"), 4);
  EXPECT_FALSE(archive.reader.ExtractFile("missing", untouched));
  EXPECT_EQ(untouched.bytes(), "keep");
  archive.reader.ExtractEntry(nullptr, untouched);
  EXPECT_EQ(untouched.bytes(), "keep");
  try {
    // Index 4 is one past the four entries.
    archive.reader.GetEntry(4);
    FAIL() << "index 4 accepted";
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "List index out of bounds (4)");
  }
}

TEST(ArchiveReader, AHundredThousandNamesWithALongSharedPrefixAllFindTheirEntries) {
  // Names that differ only in their last characters: an index keyed on part of the name puts
  // them all in a few places, and opening such a site took minutes.
  constexpr int kCount = 100000;
  ArchiveWriter writer;
  writer.SetQuality(1);
  char name[64];
  for (int i = 0; i < kCount; ++i) {
    std::snprintf(name, sizeof name, "images/gallery/IMG_%06d.htm", i);
    writer.Add(name, std::to_string(i), MethodStored);
  }
  // This one differs from an earlier name only in case, so lookups still return the first entry's
  // "7".
  writer.Add("images/gallery/img_000007.HTM", "a later case variant", MethodStored);
  OpenArchive archive(writer.Build());
  ASSERT_EQ(archive.reader.GetFileCount(), kCount + 1);
  // A stride of 997 samples about a hundred names spread across the range.
  for (int i = 0; i < kCount; i += 997) {
    std::snprintf(name, sizeof name, "IMAGES/GALLERY/img_%06d.HTM", i);
    const TMyZVAFile* entry = archive.reader.FindEntry(name);
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_EQ(archive.reader.ExtractToMemory(entry), std::to_string(i)) << name;
  }
  EXPECT_EQ(archive.reader.ExtractToMemory(archive.reader.FindEntry("images/gallery/IMG_000007.htm")), "7");
  // The first query is one past the last number, and the second is a digit short, so neither
  // matches any entry.
  EXPECT_EQ(archive.reader.FindEntry("images/gallery/IMG_100000.htm"), nullptr);
  EXPECT_EQ(archive.reader.FindEntry("images/gallery/IMG_00000.htm"), nullptr);
}

TEST(ArchiveReader, DamagedArchivesFailWithTheirMessages) {
  // The entry "one" is a sound stored entry, and "two" is where the damage goes. size_field
  // overrides the original size recorded for "two".
  auto build = [](const ArchiveDamage& damage, uint8_t method = MethodBrotli,
                  std::optional<int64_t> size_field = std::nullopt) {
    ArchiveWriter writer;
    writer.Add("one", SampleBytes(5000, 1), MethodStored);
    ArchiveWriterEntry entry;
    entry.name = "two";
    entry.data = SampleBytes(200000, 2);
    entry.method = method;
    entry.original_size_field = size_field;
    writer.Add(entry);
    return writer.Build(damage);
  };
  const std::string good = build({});
  struct Case {
    const char* label;
    std::string bytes;
    const char* message;  // nullptr: any brotli error
    bool on_extract;      // the table loads; extracting "two" fails
  };
  std::vector<Case> cases;
  // Damage to the header or the table fails the load with a FormatError, and the table stays
  // unloaded.
  cases.push_back({"bad magic", build({.bad_magic = true}), kArchiveHeaderNotRecognized, false});
  cases.push_back({"empty table", build({.empty_table = true}), kArchiveTableError, false});
  cases.push_back({"record past table end", build({.table_runs_past_end = true}), kArchiveTableError, false});
  cases.push_back({"offset out of range", build({.out_of_range_entry = 1}), kArchiveTableError, false});
  cases.push_back(
      {"stored body cut", build({.truncate_entry = 1, .truncate_by = 10}, MethodStored), kArchiveTableError, false});
  // Removing just the last byte is enough to fail the load.
  cases.push_back({"archive cut short", good.substr(0, good.size() - 1), kArchiveTableError, false});
  cases.push_back({"header only", good.substr(0, 30), kArchiveTableError, false});
  cases.push_back({"nothing", std::string(), kArchiveHeaderNotRecognized, false});
  // For these cases the table loads and "one" still extracts, and only extracting "two" throws the
  // brotli error.
  cases.push_back({"brotli body cut", build({.truncate_entry = 1, .truncate_by = 100}), nullptr, true});
  cases.push_back({"brotli body corrupted", build({.corrupt_entry = 1}), nullptr, true});
  cases.push_back({"x86 body corrupted", build({.corrupt_entry = 1}, MethodBrotliX86), nullptr, true});
  cases.push_back(
      {"output past recorded size", build({}, MethodBrotli, 199999), "brotli output exceeds the recorded size", true});
  // Recording one byte less than the real 200,000 gives the "exceeds" message, and one byte more
  // gives the "shorter" message.
  cases.push_back({"output short of recorded size", build({}, MethodBrotliX86, 200001),
                   "brotli output is shorter than the recorded size", true});
  for (const Case& c : cases) {
    OpenArchive archive(c.bytes);
    try {
      archive.reader.HasFiles();
      if (!c.on_extract) {
        ADD_FAILURE() << c.label << ": table loaded";
        continue;
      }
      EXPECT_TRUE(archive.reader.TableLoaded());
      EXPECT_EQ(archive.reader.ExtractToMemory(archive.reader.FindEntry("one")), SampleBytes(5000, 1))
          << c.label << ": a sound entry beside the damaged one";
      MemoryTarget out;
      archive.reader.ExtractFile("two", out);
      ADD_FAILURE() << c.label << ": extraction succeeded";
    } catch (const EBrotliDecompressionError& error) {
      EXPECT_TRUE(c.on_extract) << c.label << ": " << error.what();
      if (c.message) {
        EXPECT_STREQ(error.what(), c.message) << c.label;
      }
    } catch (const FormatError& error) {
      ASSERT_NE(c.message, nullptr) << c.label << ": " << error.what();
      EXPECT_STREQ(error.what(), c.message) << c.label;
      EXPECT_FALSE(archive.reader.TableLoaded()) << c.label;
    }
  }
}

TEST(ArchiveReader, AFailedLoadIsRetriedByTheNextCall) {
  TempFolder folder;
  const std::string path = folder.Write("archive", "not an archive at all, not at all......");
  auto file = os::RandomAccessFile::Open(path);
  TZVDeCompressor reader(*file, 0);
  // The first load fails on bytes that are not an archive.
  EXPECT_THROW(reader.HasFiles(), FormatError);
  std::string failure;
  // The same failure comes back without throwing, together with its message.
  EXPECT_FALSE(ArchiveHasFiles(reader, &failure));  // lets the owner raise its own text
  EXPECT_EQ(failure, kArchiveHeaderNotRecognized);
  ArchiveWriter writer;
  writer.Add("x", "y");
  folder.Write("archive", writer.Build());  // same file, new content
  // The failure is not remembered: after the file is rewritten in place, the next call loads it.
  EXPECT_TRUE(reader.HasFiles());
}

TEST(ArchiveReader, FileDestinationsAreSizedAndAnEntryCutAfterLoadingIsAReadError) {
  TempFolder folder;
  const std::string data = SampleBytes(200000);
  ArchiveWriter writer;
  writer.Add("empty", "", MethodStored);
  writer.Add("data", data, MethodStored);
  writer.Add("packed", data, MethodBrotliX86);
  const std::string prefix = "executable image bytes";  // the archive starts after them
  const std::string path = folder.Write("publication", prefix + writer.Build());
  auto file = os::RandomAccessFile::Open(path);
  // The archive starts after the prefix, so the reader is given the prefix length as its base
  // offset.
  TZVDeCompressor reader(*file, static_cast<int64_t>(prefix.size()));
  reader.SetFileName(path);

  // The target starts with old content, so the empty entry checks that the file is cut down to
  // nothing.
  const std::string target = folder.Write("out", "old content");
  reader.ExtractToFile(reader.FindEntry("empty"), target);
  EXPECT_EQ(ReadFile(target), "");
  reader.ExtractToFile(reader.FindEntry("packed"), target);
  EXPECT_TRUE(ReadFile(target) == data);

  // The entry "empty" takes no bytes, so "data" starts right after the 30-byte header. Cutting the
  // file here leaves only 100,000 of its 200,000 bytes.
  std::filesystem::resize_file(path, prefix.size() + 30 + 100000);
  MemoryTarget out;
  try {
    reader.ExtractFile("data", out);
    FAIL() << "cut entry extracted";
  } catch (const FormatError& error) {
    EXPECT_STREQ(error.what(), kStreamReadError);
  }
  // Whatever reached the target before the read error is a prefix of the entry, no longer than the
  // bytes that remain.
  EXPECT_LE(out.bytes().size(), 100000u - 65536u + 65536u);
  EXPECT_TRUE(out.bytes() == data.substr(0, out.bytes().size()));
}

TEST(ArchiveReader, ConcurrentExtractionsThroughAFilePathShareNoPosition) {
  TempFolder folder;
  ArchiveWriter writer;
  std::vector<std::string> contents;
  for (int i = 0; i < 12; ++i) {
    contents.push_back(SampleBytes(40000 + 9000 * i, static_cast<uint32_t>(i)));
    // The method cycles through the values 0, 1 and 2, so the threads mix entry kinds.
    writer.Add("page" + std::to_string(i) + ".htm", contents.back(), static_cast<uint8_t>(i % 3));
  }
  writer.SetKey("site-key", 5, 6);
  const std::string path = folder.Write("publication", writer.Build());
  auto file = os::RandomAccessFile::Open(path);
  TZVDeCompressor reader(*file, 0);
  // The reader must be given the same key and IV that the writer used.
  reader.SetKey("site-key", 5, 6);
  reader.SetFileName(path);
  ASSERT_TRUE(reader.HasFiles());
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        for (size_t i = 0; i < contents.size(); ++i) {
          // Each thread starts at a different entry, so at any moment the threads are reading
          // different parts of the file.
          const size_t pick = (i + static_cast<size_t>(t)) % contents.size();
          MemoryTarget out;
          // Upper-case names make every extraction go through the case-insensitive lookup.
          reader.ExtractFile("PAGE" + std::to_string(pick) + ".HTM", out);
          if (out.bytes() != contents[pick]) ++mismatches;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace kestrune
