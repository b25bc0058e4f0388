// Answer bodies of site-archive entries, opened the same way for the private scheme and the local
// server: from the decoded-entry cache, decoded whole (and kept when they fit), or for a byte range
// of a large entry read from the archive as the engine pulls it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "package/archive_reader.h"
#include "package/entry_stream.h"
#include "scheme/decoded_entry_cache.h"
#include "scheme/scheme_request.h"

namespace kestrune {

// A body over an entry stream: a seek in a large video costs the bytes read (for a compressed
// entry, decoded) up to it, never the entry's size in memory.
class EntryStreamBodyReader final : public engine::BodyReader {
 public:
  explicit EntryStreamBodyReader(std::unique_ptr<EntryStream> stream) : stream_(std::move(stream)) {}
  size_t Read(std::span<char> buffer) override {
    return stream_->Read(reinterpret_cast<uint8_t*>(buffer.data()), buffer.size());
  }
  uint64_t Skip(uint64_t count) override { return stream_->Skip(count); }
  std::optional<uint64_t> Size() const override { return stream_->size(); }
  void Interrupt() override { stream_->Interrupt(); }

 private:
  std::unique_ptr<EntryStream> stream_;
};

// The body of `entry` of `reader`'s archive. `cache_key` (null: not cached) names the entry in
// `cache`. `ranged`: the body is served by byte range, so a stored entry, or a compressed one too
// large for the cache, is streamed instead of decoded whole; smaller compressed entries are
// decoded and kept as for any answer. Throws the reader's error for a corrupt entry decoded whole.
std::unique_ptr<engine::BodyReader> OpenArchiveEntryBody(TZVDeCompressor& reader, const TMyZVAFile& entry,
                                                         DecodedEntryCache& cache, const void* cache_key, bool ranged);

}  // namespace kestrune
