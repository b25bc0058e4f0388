// The CGI variable list.
#include "php/server_variables.h"

namespace kestrune {

// Overwrites the first entry with an exactly equal, case-sensitive name, or else appends, so each
// name keeps its first position.
void TALStringsA::Set(std::string_view name, std::string_view value) {
  for (auto& entry : entries_) {
    if (entry.first == name) {
      entry.second = value;
      return;
    }
  }
  entries_.emplace_back(name, value);
}

// Returns an empty string both for a missing name and for one set to empty; Has tells the two
// apart.
std::string TALStringsA::Value(std::string_view name) const {
  for (const auto& entry : entries_)
    if (entry.first == name) return entry.second;
  return {};
}

bool TALStringsA::Has(std::string_view name) const {
  for (const auto& entry : entries_)
    if (entry.first == name) return true;
  return false;
}

}  // namespace kestrune
