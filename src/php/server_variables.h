// An ordered list of 8-bit name=value entries: the CGI variables of one PHP request.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune {

class TALStringsA {
 public:
  using Entry = std::pair<std::string, std::string>;

  TALStringsA() = default;
  TALStringsA(std::initializer_list<Entry> entries) : entries_(entries) {}

  // Replaces the value of the first entry of that name in place, else adds one at the end.
  void Set(std::string_view name, std::string_view value);
  // Adds an entry at the end, even when the name is already there.
  void Add(std::string_view name, std::string_view value) { entries_.emplace_back(name, value); }
  // The value of the first entry of that name; empty when there is none. Names compare exactly.
  std::string Value(std::string_view name) const;
  bool Has(std::string_view name) const;

  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<Entry>& entries() { return entries_; }
  size_t size() const { return entries_.size(); }

 private:
  std::vector<Entry> entries_;
};

}  // namespace kestrune
