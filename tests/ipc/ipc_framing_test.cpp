// Framing and value storage of IPC messages: golden bytes, and tables of sound and damaged input.
#include <gtest/gtest.h>

#include <cstring>

#include "base/byte_reader.h"
#include "base/error.h"
#include "ipc/ipc_framing.h"
#include "ipc/ipc_value_storage.h"

namespace kestrune {
namespace {

// Each int becomes one char, so golden bytes can spell out lengths and UTF-16 units such as {'c',
// 0} byte by byte.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Encodes the value with the same ByteWriter the code under test uses, so the expected bytes
// follow its byte order without the test restating it.
std::string U64(uint64_t v) {
  ByteWriter w;
  w.WriteU64(v);
  return w.Take();
}

// Reads from a string as a connection would; counts the largest single read.
struct StringSource {
  std::string bytes;
  size_t at = 0;
  size_t largest_read = 0;
  // Returns true after filling the whole buffer. Returns false only when the source is used up
  // exactly where a read begins. Throws FormatError when fewer bytes remain than asked for. The
  // third argument is ignored. largest_read records the biggest size ever asked for, so a test can
  // check how the frame reader splits large data.
  IpcReadExact Reader() {
    return [this](void* buffer, size_t size, bool) {
      largest_read = std::max(largest_read, size);
      if (at == bytes.size()) return false;
      if (bytes.size() - at < size) throw FormatError("closed part-way");
      std::memcpy(buffer, bytes.data() + at, size);
      at += size;
      return true;
    };
  }
};

// Entry layout, traced from the expected bytes: a 4-byte name length in bytes (2 for "c", 4 for
// "p1"), then the UTF-16 name, then an 8-byte value size, then the value. An integer takes 4
// bytes, a boolean 1, and a text its UTF-16 units, so "ab" has size 4.
TEST(IpcValueStorage, WritesTheGoldenBytesOfARequest) {
  TStreamStorage storage;
  storage.WriteInteger(u"c", 4);
  storage.WriteText(u"p1", u"ab");
  storage.WriteText(u"p2", u"");  // empty texts are left out
  storage.WriteBoolean(u"p3", true);
  const std::string expected = Bytes({2, 0, 0, 0, 'c', 0}) + U64(4) + Bytes({4, 0, 0, 0}) +
                               Bytes({4, 0, 0, 0, 'p', 0, '1', 0}) + U64(4) + Bytes({'a', 0, 'b', 0}) +
                               Bytes({4, 0, 0, 0, 'p', 0, '3', 0}) + U64(1) + Bytes({1});
  EXPECT_EQ(storage.Serialize(), expected);

  // Parsing the golden bytes must give back every written value, which ties Serialize and Parse to
  // one layout.
  const TStreamStorage read = TStreamStorage::Parse(expected);
  EXPECT_EQ(read.ReadInteger(u"c"), 4);
  EXPECT_EQ(read.ReadText(u"p1"), u"ab");
  EXPECT_TRUE(read.ReadBoolean(u"p3"));
  // Missing entries read as their empty values; names are case-sensitive.
  EXPECT_EQ(read.ReadText(u"p2"), u"");
  // "C" differs from "c" only by case, so it counts as missing and reads 0; "P3" reads false the
  // same way.
  EXPECT_EQ(read.ReadInteger(u"C"), 0);
  EXPECT_FALSE(read.ReadBoolean(u"P3"));
  // ReadBytes of a name never written gives an empty string rather than throwing.
  EXPECT_EQ(read.ReadBytes(u"r"), "");
}

TEST(IpcValueStorage, RefusesASecondValueOfTheSameName) {
  TStreamStorage storage;
  // The second write under "r" throws although its type differs, so the clash is decided by name
  // alone.
  storage.WriteBytes(u"r", "x");
  try {
    storage.WriteInteger(u"r", 1);
    FAIL() << "a second \"r\" was accepted";
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "Value with name \"r\" already exists");
  }
  storage.WriteBytes(u"r", "");  // left out, so no clash
}

TEST(IpcValueStorage, ReadsEntriesInAnyOrderAndTheFirstOfTwinNames) {
  // Two "p1" entries with "c" between them. Parse accepts twin names in input. Lookup does not
  // depend on position, and it returns the first twin ("x", not "y").
  const std::string bytes = Bytes({4, 0, 0, 0, 'p', 0, '1', 0}) + U64(2) + Bytes({'x', 0}) +
                            Bytes({2, 0, 0, 0, 'c', 0}) + U64(4) + Bytes({7, 0, 0, 0}) +
                            Bytes({4, 0, 0, 0, 'p', 0, '1', 0}) + U64(2) + Bytes({'y', 0});
  const TStreamStorage read = TStreamStorage::Parse(bytes);
  EXPECT_EQ(read.ReadInteger(u"c"), 7);
  EXPECT_EQ(read.ReadText(u"p1"), u"x");
}

TEST(IpcValueStorage, DamagedStoragesFailWithAFormatError) {
  const std::string name_c = Bytes({2, 0, 0, 0, 'c', 0});
  // Each case damages a different field. A name length of 0x7FFFFFFF, or a value size of 2^62 with
  // only 4 bytes behind it, must be refused against the bytes left. An all-ones 64-bit size counts
  // as negative. A 1-byte name cannot hold whole UTF-16 units.
  struct Case {
    const char* label;
    std::string bytes;
  } cases[] = {
      {"name length cut short", Bytes({2, 0})},
      {"name runs past the end", Bytes({0xFF, 0xFF, 0xFF, 0x7F, 'c', 0})},
      {"odd name length", Bytes({1, 0, 0, 0, 'c'}) + U64(0)},
      {"value size missing", name_c + Bytes({4, 0, 0})},
      {"negative value size", name_c + U64(~uint64_t{0})},
      {"value runs past the end", name_c + U64(4) + Bytes({1, 2})},
      {"huge value size", name_c + U64(uint64_t{1} << 62) + Bytes({1, 2, 3, 4})},
  };
  for (const auto& c : cases) EXPECT_THROW(TStreamStorage::Parse(c.bytes), FormatError) << c.label;
}

TEST(IpcValueStorage, ValuesOfTheWrongSizeForTheirTypeAreRefused) {
  // Each value parses as raw bytes but has a size its type cannot have. The integer has 2 bytes
  // where 4 are needed, the text has 3 bytes (an odd count for UTF-16), and the boolean has 0
  // bytes where 1 is needed. Parse accepts all three, and only the typed reads throw.
  const std::string bytes = Bytes({2, 0, 0, 0, 'c', 0}) + U64(2) + Bytes({4, 0}) + Bytes({2, 0, 0, 0, 't', 0}) +
                            U64(3) + Bytes({'a', 0, 'b'}) + Bytes({2, 0, 0, 0, 'b', 0}) + U64(0);
  const TStreamStorage read = TStreamStorage::Parse(bytes);
  EXPECT_THROW(read.ReadInteger(u"c"), FormatError);
  EXPECT_THROW(read.ReadText(u"t"), FormatError);
  EXPECT_THROW(read.ReadBoolean(u"b"), FormatError);
}

// A reply frame is 8 zero bytes, then the data size, then the data, so an empty reply is 16 zero
// bytes. The end marker is a 64-bit value with every bit set, that is -1.
TEST(IpcFraming, EmptyReplyIsSixteenZeroBytes) {
  EXPECT_EQ(EncodeIpcReply(""), std::string(16, '\0'));
  EXPECT_EQ(EncodeIpcReply("ab"), std::string(8, '\0') + U64(2) + "ab");
  EXPECT_EQ(EncodeIpcEnd(), std::string(8, '\xFF'));
}

TEST(IpcFraming, RequestFramesSoundAndDamaged) {
  // Small limits keep the boundary cases short: an ID of up to 16 bytes and data of up to 100.
  IpcLimits limits;
  limits.max_id_size = 16;
  limits.max_data_size = 100;
  // kEnd means ReadIpcRequest returns an empty optional without throwing. kDamaged means it throws
  // FormatError.
  enum Expect { kFrame, kEnd, kDamaged };
  struct Case {
    const char* label;
    std::string bytes;
    Expect expect;
    std::string data = {};
  } cases[] = {
      {"ID and data", EncodeIpcRequest(u"id", "hello"), kFrame, "hello"},
      {"no ID, no data", std::string(16, '\0'), kFrame, ""},
      {"negative data size means no data", U64(0) + U64(~uint64_t{0}), kFrame, ""},
      {"data exactly at the limit", EncodeIpcRequest(u"", std::string(100, 'x')), kFrame, std::string(100, 'x')},
      {"ID length -1 ends", EncodeIpcEnd(), kEnd},
      {"close between frames", "", kEnd},
      {"ID length -2", U64(~uint64_t{1}), kDamaged},
      {"ID over the limit", U64(18) + std::string(18, 'a') + U64(0), kDamaged},
      {"data over the limit", U64(0) + U64(101) + std::string(101, 'x'), kDamaged},
      {"data size of 2^63-1", U64(0) + U64(~uint64_t{0} >> 1), kDamaged},
      {"ID length cut short", Bytes({1, 0, 0}), kDamaged},
      {"ID cut short", U64(4) + "ab", kDamaged},
      {"data size missing", U64(2) + "ab", kDamaged},
      {"data cut short", U64(0) + U64(10) + "abc", kDamaged},
  };
  // A false from the source counts as an end only before the ID length. In "data size missing" the
  // source runs dry right after the ID and the read must still throw. A data size of -1 reads as
  // no data, but 2^63-1 is over the limit.
  for (const auto& c : cases) {
    StringSource source{c.bytes};
    if (c.expect == kDamaged) {
      EXPECT_THROW(ReadIpcRequest(source.Reader(), limits), FormatError) << c.label;
      continue;
    }
    std::optional<IpcRequestFrame> frame;
    // ASSERT stops the whole test at the first sound case that throws, since the checks after it
    // would use an unset frame.
    ASSERT_NO_THROW(frame = ReadIpcRequest(source.Reader(), limits)) << c.label;
    EXPECT_EQ(frame.has_value(), c.expect == kFrame) << c.label;
    if (frame) {
      EXPECT_EQ(frame->data, c.data) << c.label;
    }
  }
}

TEST(IpcFraming, ReadsLargeDataInPiecesAndFramesBackToBack) {
  // Three pieces plus 5 bytes forces at least four reads for the data, the last one short.
  // largest_read equal to kIpcPieceSize shows that no single read asked for more than a piece,
  // whatever size the frame declared.
  const std::string big(3 * kIpcPieceSize + 5, 'z');
  // Three frames back to back on one source. Each call must take exactly its own frame, so that
  // the next one starts at its ID length.
  StringSource source{EncodeIpcRequest(u"", big) + EncodeIpcRequest(u"x", "second") + EncodeIpcEnd()};
  auto first = ReadIpcRequest(source.Reader());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, big);
  EXPECT_EQ(source.largest_read, kIpcPieceSize);
  auto second = ReadIpcRequest(source.Reader());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->data, "second");
  // The ID comes back as raw UTF-16 bytes, so u"x" is 'x' followed by 0.
  EXPECT_EQ(second->id, Bytes({'x', 0}));
  EXPECT_FALSE(ReadIpcRequest(source.Reader()));
}

// Every cut and every single-byte change of a sound request either reads or fails with a
// FormatError; nothing reads past an end (the ASan build shows it) and nothing else escapes.
TEST(IpcFraming, DamagedByteSweepOfARequest) {
  // The storage holds an integer, texts with a slash and a backslash, and a boolean, so the sweep
  // crosses every kind of value.
  TStreamStorage storage;
  storage.WriteInteger(u"c", 10);
  storage.WriteText(u"p1", u"site/page.php");
  storage.WriteText(u"p2", u"out\\x.php");
  storage.WriteBoolean(u"p3", true);
  const std::string sound = EncodeIpcRequest(u"id", storage.Serialize());
  // Reads the frame and, when there is one, parses it and reads every value, so damage inside the
  // storage reaches the typed reads too. FormatError is the only accepted failure; any other
  // std::exception is reported with its label.
  auto attempt = [](const std::string& bytes, const std::string& label) {
    StringSource source{bytes};
    try {
      if (auto frame = ReadIpcRequest(source.Reader())) {
        const TStreamStorage read = TStreamStorage::Parse(frame->data);
        read.ReadInteger(u"c");
        read.ReadText(u"p1");
        read.ReadText(u"p2");
        read.ReadBoolean(u"p3");
      }
    } catch (const FormatError&) {
    } catch (const std::exception& error) {
      ADD_FAILURE() << label << ": " << error.what();
    }
  };
  // Every prefix shorter than the whole request, starting from the empty one. An empty prefix is a
  // clean end; every longer one cuts a field.
  for (size_t cut = 0; cut < sound.size(); ++cut) attempt(sound.substr(0, cut), "cut " + std::to_string(cut));
  // Each byte is set to zero, one, the top of the signed byte, the bottom of the unsigned high
  // half and all bits. In length fields these give zero, tiny, large and negative values.
  for (size_t at = 0; at < sound.size(); ++at)
    for (int value : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
      std::string damaged = sound;
      damaged[at] = static_cast<char>(value);
      attempt(damaged, "byte " + std::to_string(at) + " = " + std::to_string(value));
    }
}

}  // namespace
}  // namespace kestrune
