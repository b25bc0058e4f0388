// Test-side writer of the file of named streams, able to write what the shell itself never would
// (duplicates, wrong sizes, a changed magic) so the loader can be tested against it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::tools {

struct NamedStreamRecord {
  std::string name;
  std::string data;
  std::optional<int32_t> size_field;  // replaces the true data size in the record
};

struct NamedStreamOptions {
  int changed_magic_byte = -1;         // index 0..7 of a magic byte to change
  std::optional<int32_t> count_field;  // replaces the true record count
};

std::string WriteNamedStreamFile(const std::vector<NamedStreamRecord>& records, const NamedStreamOptions& options = {});

}  // namespace kestrune::tools
