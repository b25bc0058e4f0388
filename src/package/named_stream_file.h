// A small container that holds byte streams under text identifiers: an 8-byte magic, a count,
// then records of a 16-bit name length, the UTF-8 name, a 32-bit size and the bytes.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrune {

class ECorruptFile : public FormatError {
 public:
  ECorruptFile() : FormatError("Corrupted record found in data collection.") {}
};

class TNamedStreamFile {
 public:
  // Replaces the content with the container in `bytes`; throws ECorruptFile for a wrong magic or
  // a record whose size does not fit, FormatError ("Stream read error") for a container cut short.
  void LoadFromStream(std::string_view bytes);
  void LoadFromFile(const std::string& file_name);
  std::string SaveToStream() const;
  void SaveToFile(const std::string& file_name) const;

  // Stores a copy under id, replacing an entry whose id differs only in case; an empty id does
  // nothing.
  void AddStream(std::string_view id, std::string_view data);
  void RemoveStream(std::string_view id);
  // Appends the stream of id to dest; false (dest untouched) when id is empty or unknown.
  bool GetStream(std::string_view id, std::string& dest) const;
  void ClearStreams() { streams_.clear(); }
  size_t Count() const { return streams_.size(); }
  // Identifiers in the list's order (sorted without regard to case).
  std::vector<std::string> Ids() const;

 private:
  struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  std::map<std::string, std::string, CaseInsensitiveLess> streams_;
};

}  // namespace kestrune
