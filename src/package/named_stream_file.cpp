// Loading and saving the file of named streams.
#include "package/named_stream_file.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "base/byte_reader.h"
#include "package/archive_errors.h"

namespace kestrune {
namespace {

constexpr char kMagic[8] = {1, 2, 3, 4, 5, 6, 7, 8};

// Only A–Z fold, so bytes of UTF-8 sequences compare unchanged.
char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Ids equal after folding are one map key. Bytes compare unsigned, so "apple" sorts before
// "Banana" and bytes from 0x80 up sort after all ASCII.
bool TNamedStreamFile::CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(FoldAscii(x)) < static_cast<unsigned char>(FoldAscii(y));
  });
}

void TNamedStreamFile::LoadFromStream(std::string_view bytes) {
  if (bytes.size() < sizeof kMagic || !std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin()))
    throw ECorruptFile();
  // Records gather in a local map and replace streams_ only at the end, so a failed load keeps the
  // current content.
  std::map<std::string, std::string, CaseInsensitiveLess> loaded;
  ByteReader reader(bytes);
  reader.Skip(sizeof kMagic);
  try {
    const int32_t count = reader.ReadI32();
    if (count < 0) throw ECorruptFile();
    for (int32_t i = 0; i < count; ++i) {
      const uint16_t name_length = reader.ReadU16();
      std::string name = reader.ReadString(name_length);
      const int32_t size = reader.ReadI32();
      // Checked before reading, so a forged size cannot make ReadString allocate more than the
      // bytes that remain.
      if (size < 0 || !reader.CanRead(static_cast<size_t>(size))) throw ECorruptFile();
      std::string data = reader.ReadString(static_cast<size_t>(size));
      loaded.emplace(std::move(name), std::move(data));  // a case duplicate keeps the first
    }
  } catch (const ECorruptFile&) {
    throw;
  } catch (const FormatError&) {
    throw FormatError(kStreamReadError);
  }
  streams_ = std::move(loaded);
}

// The whole file is read into memory and parsed as one block.
void TNamedStreamFile::LoadFromFile(const std::string& file_name) {
  std::ifstream file(file_name, std::ios::binary);
  if (!file) throw Error("Cannot open file \"" + file_name + "\"");
  std::ostringstream content;
  content << file.rdbuf();
  LoadFromStream(content.str());
}

// Records come out in the map's case-insensitive order. The unsigned counts stay within load's
// signed range, because AddStream bounds every size.
std::string TNamedStreamFile::SaveToStream() const {
  ByteWriter writer;
  writer.WriteBytes(std::string_view(kMagic, sizeof kMagic));
  writer.WriteU32(static_cast<uint32_t>(streams_.size()));
  for (const auto& [id, data] : streams_) {
    writer.WriteU16(static_cast<uint16_t>(id.size()));
    writer.WriteBytes(id);
    writer.WriteU32(static_cast<uint32_t>(data.size()));
    writer.WriteBytes(data);
  }
  return writer.Take();
}

void TNamedStreamFile::SaveToFile(const std::string& file_name) const {
  const std::string bytes = SaveToStream();
  std::ofstream file(file_name, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  file.close();
  // Tested after close, so a failure while flushing on close is caught as well.
  if (!file) throw Error("Cannot write file \"" + file_name + "\"");
}

void TNamedStreamFile::AddStream(std::string_view id, std::string_view data) {
  if (id.empty()) return;
  // The limits match the record's 16-bit name length and the signed 32-bit size that
  // LoadFromStream accepts.
  if (id.size() > 0xFFFF) throw Error("Stream identifier too long");
  if (data.size() > 0x7FFFFFFF) throw Error("Stream too large for the data collection");
  // emplace alone would keep an entry whose id differs only in case. Erasing first lets the new
  // spelling and data win, so "Data" followed by AddStream("data") leaves the key "data".
  streams_.erase(std::string(id));
  streams_.emplace(std::string(id), std::string(data));
}

void TNamedStreamFile::RemoveStream(std::string_view id) { streams_.erase(std::string(id)); }

bool TNamedStreamFile::GetStream(std::string_view id, std::string& dest) const {
  if (id.empty()) return false;
  const auto found = streams_.find(std::string(id));
  if (found == streams_.end()) return false;
  dest.append(found->second);
  return true;
}

std::vector<std::string> TNamedStreamFile::Ids() const {
  std::vector<std::string> ids;
  ids.reserve(streams_.size());
  for (const auto& entry : streams_) ids.push_back(entry.first);
  return ids;
}

}  // namespace kestrune
