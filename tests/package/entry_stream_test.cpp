// Entry streams read front to back with passes over bytes between reads, for every method and key
// mode, against the bytes the entry was made of; damaged entries fail where their damage is.
#include <gtest/gtest.h>

#include "package/archive_errors.h"
#include "package/archive_reader.h"
#include "package/archive_test_data.h"
#include "package_writer/archive_writer.h"

namespace kestrune {
namespace {

// Three pieces and an odd tail: steps cross piece borders, keyed chunks and the tail.
const std::string& Data() {
  static const std::string data = testing_archive::SampleBytes(3 * 65536 + 777, 5);
  return data;
}

struct Step {
  uint64_t skip;
  size_t read;
};

// Runs the steps and checks every read against the data at the stream's position.
void ExpectSteps(EntryStream& stream, const std::vector<Step>& steps) {
  const std::string& data = Data();
  for (const Step& step : steps) {
    const uint64_t from = stream.position();
    const uint64_t passed = stream.Skip(step.skip);
    EXPECT_EQ(passed, std::min<uint64_t>(step.skip, data.size() - from));
    const uint64_t at = stream.position();
    ASSERT_EQ(at, from + passed);
    std::string buffer(step.read, '\0');
    size_t got = 0;
    // A read may give fewer bytes than asked; only the end gives none.
    while (got < step.read) {
      const size_t more = stream.Read(reinterpret_cast<uint8_t*>(buffer.data()) + got, step.read - got);
      if (more == 0) break;
      got += more;
    }
    ASSERT_EQ(got, std::min<uint64_t>(step.read, data.size() - at)) << "at " << at;
    EXPECT_TRUE(buffer.substr(0, got) == data.substr(at, got)) << "at " << at;
  }
}

TEST(EntryStream, ReadsEveryMethodAndKeyModeAsTheEntryWasMade) {
  const std::vector<Step> steps = {
      {0, 100},      // the start
      {65300, 300},  // across the first piece border
      {1, 70000},    // a read longer than a piece
      {0, 1},        // right after the last read
      {60000, 10},   // a pass over a whole piece
      {200000, 5},   // past the end: stops there
      {0, 10},       // at the end nothing more
  };
  const uint8_t methods[] = {MethodStored, MethodBrotli, MethodBrotliX86};
  for (const std::string key : {"", "stream-key"}) {
    tools::ArchiveWriter writer;
    writer.SetKey(key, 0x01020304, 0xA0B0C0D0);
    for (const uint8_t method : methods) {
      // Keyed brotli in small chunks, so the stream's input crosses chunk borders too.
      writer.Add({"entry" + std::to_string(method), Data(), method, 0, {1000, 70001}, std::nullopt});
    }
    os::MemorySource source(writer.Build());
    TZVDeCompressor reader(source, 0);
    reader.SetKey(key, 0x01020304, 0xA0B0C0D0);
    for (const uint8_t method : methods) {
      SCOPED_TRACE((key.empty() ? "unkeyed, method " : "keyed, method ") + std::to_string(method));
      const TMyZVAFile* entry = reader.FindEntry("entry" + std::to_string(method));
      ASSERT_NE(entry, nullptr);
      const std::unique_ptr<EntryStream> stream = reader.OpenEntryStream(*entry);
      EXPECT_EQ(stream->size(), Data().size());
      ExpectSteps(*stream, steps);
      // A stream from the start reads the whole entry in steps of any size.
      const std::unique_ptr<EntryStream> whole = reader.OpenEntryStream(*entry);
      ExpectSteps(*whole, {{0, 12345}, {0, 65536}, {0, Data().size()}});
    }
  }
}

// A truncated, damaged or over-recorded compressed entry reads up to its damage and then fails
// with a format error, never with made-up bytes; an under-recorded one ends at its record.
TEST(EntryStream, ADamagedCompressedEntryFailsWhereItsDamageIs) {
  const std::string& data = Data();
  struct Case {
    const char* label;
    tools::ArchiveDamage damage;
    std::optional<int64_t> recorded;
    bool fails;
  };
  tools::ArchiveDamage truncated;
  truncated.truncate_entry = 0;
  truncated.truncate_by = 20;
  tools::ArchiveDamage corrupt;
  corrupt.corrupt_entry = 0;
  const Case cases[] = {
      {"truncated", truncated, std::nullopt, true},
      {"corrupt", corrupt, std::nullopt, true},
      {"recorded longer", {}, static_cast<int64_t>(data.size() + 100), true},
      {"recorded shorter", {}, static_cast<int64_t>(data.size() - 100), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    tools::ArchiveWriter writer;
    writer.Add({"entry", data, MethodBrotli, 0, {}, c.recorded});
    os::MemorySource source(writer.Build(c.damage));
    TZVDeCompressor reader(source, 0);
    const std::unique_ptr<EntryStream> stream = reader.OpenEntryStream(*reader.FindEntry("entry"));
    const uint64_t size = stream->size();
    stream->Skip(size - 1);
    uint8_t last = 0;
    if (c.fails) {
      EXPECT_THROW(stream->Read(&last, 1), FormatError);
    } else {
      ASSERT_EQ(stream->Read(&last, 1), 1u);
      EXPECT_EQ(static_cast<char>(last), data[size - 1]);
      EXPECT_EQ(stream->Read(&last, 1), 0u);
    }
  }
}

TEST(EntryStream, AnInterruptedStreamStopsDecodingItsWayForward) {
  tools::ArchiveWriter writer;
  writer.Add("entry", Data(), MethodBrotli);
  os::MemorySource source(writer.Build());
  TZVDeCompressor reader(source, 0);
  const std::unique_ptr<EntryStream> stream = reader.OpenEntryStream(*reader.FindEntry("entry"));
  uint8_t byte = 0;
  ASSERT_EQ(stream->Read(&byte, 1), 1u);
  stream->Interrupt();
  stream->Skip(100000);
  EXPECT_THROW(stream->Read(&byte, 1), Error);
}

}  // namespace
}  // namespace kestrune
