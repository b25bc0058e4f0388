// An answer body that reads a stored (uncompressed) site-archive entry straight from the archive
// as the engine pulls it: a seek in a large video costs the bytes read, not the entry.
#pragma once

#include <cstdint>
#include <span>

#include "package/archive_reader.h"
#include "scheme/scheme_request.h"

namespace kestrune {

class StoredEntrySchemeBody final : public SchemeBody {
 public:
  // The reader and its record must outlive the body; the entry must be stored.
  StoredEntrySchemeBody(TZVDeCompressor& reader, const TMyZVAFile& entry) : reader_(reader), entry_(entry) {}
  size_t Read(std::span<char> buffer) override;
  uint64_t Skip(uint64_t count) override;
  uint64_t Size() const override;

 private:
  TZVDeCompressor& reader_;
  const TMyZVAFile& entry_;
  uint64_t position_ = 0;
  TZVDeCompressor::StoredReadState state_;  // its own file and deciphered piece, kept between reads
};

}  // namespace kestrune
