// The body of an answer, one type from the place that makes it (the runtime's pages, PHP, files)
// to the place that sends it (the engine layer, the local server).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kestrune::engine {

// Pulled by whoever sends the answer on, one call at a time and never on the main thread (the
// engine layer reads it on its worker threads). Read and Skip may block on files; they throw
// Error on a failure, which ends the answer early.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Fills up to buffer.size() bytes; 0 means the body has ended.
  virtual size_t Read(std::span<char> buffer) = 0;
  // Passes over up to count bytes; returns how many were passed (fewer only at the end).
  virtual uint64_t Skip(uint64_t count) = 0;
  // The whole body's length, when it is known before it is read; none for a body still being
  // made while it is read.
  virtual std::optional<uint64_t> Size() const { return std::nullopt; }
  // From another thread, while a Read may be waiting for a body still being made: that Read and
  // every later one end with an error.
  virtual void Interrupt() {}
  // True when the whole body is held in memory, so no Read ever waits: the engine layer may then
  // copy it out on its own thread instead of handing it to a reading thread.
  virtual bool InMemory() const { return false; }
};

// A body held in memory.
class MemoryBodyReader final : public BodyReader {
 public:
  explicit MemoryBodyReader(std::string bytes) : bytes_(std::move(bytes)) {}
  size_t Read(std::span<char> buffer) override;
  uint64_t Skip(uint64_t count) override;
  std::optional<uint64_t> Size() const override { return bytes_.size(); }
  bool InMemory() const override { return true; }

 private:
  std::string bytes_;
  size_t position_ = 0;
};

}  // namespace kestrune::engine
