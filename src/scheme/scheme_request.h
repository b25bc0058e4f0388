// The engine-free shape of one page request and its answer: the request goes in whole, the
// answer comes back once through a completion, and its body is the engine's BodyReader, pulled
// as it is sent.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/engine/resource_request.h"

namespace kestrune {

// A page request is the engine's own request type: it reaches the core as the engine gave it,
// with no copy into a second shape.
using SchemeHeader = engine::HttpHeader;
using SchemeHeaders = engine::HttpHeaders;
using SchemeRequest = engine::ResourceRequest;

// A file on disk, read as the engine pulls it through a 32 KiB buffer.
class FileBodyReader final : public engine::BodyReader {
 public:
  // nullptr when the file cannot be opened for reading.
  static std::unique_ptr<FileBodyReader> Open(const std::string& path);
  size_t Read(std::span<char> buffer) override;
  uint64_t Skip(uint64_t count) override;
  std::optional<uint64_t> Size() const override { return size_; }

 private:
  FileBodyReader() = default;
  std::vector<char> buffer_;
  std::ifstream file_;
  uint64_t size_ = 0;
  uint64_t position_ = 0;
  std::string path_;
};

// The bytes first..last (inclusive) of another body: the body of a 206 answer starts at the
// range's first byte and never reads past its last.
class RangeBodyReader final : public engine::BodyReader {
 public:
  RangeBodyReader(std::unique_ptr<engine::BodyReader> whole, uint64_t first, uint64_t last);
  size_t Read(std::span<char> buffer) override;
  uint64_t Skip(uint64_t count) override;
  std::optional<uint64_t> Size() const override { return length_; }
  // Reaches the body below: reaching a far range start may take it long.
  void Interrupt() override { whole_->Interrupt(); }

 private:
  std::unique_ptr<engine::BodyReader> whole_;
  uint64_t first_;
  uint64_t length_;
  uint64_t position_ = 0;  // within the range
  bool positioned_ = false;
};

struct SchemeAnswer {
  int status = 200;
  std::string status_text = "OK";
  std::string mime_type;                     // the Content-Type, parameters (charset) kept
  SchemeHeaders headers;                     // further header lines (Cache-Control, Content-Range, PHP's)
  std::unique_ptr<engine::BodyReader> body;  // null: an empty body
  uint64_t content_length = 0;
  std::string redirect_url;  // set: the answer is only this redirect
};

// The answer channel of one request: Continue or Cancel, once, from any thread.
class SchemeCompletion {
 public:
  virtual ~SchemeCompletion() = default;
  virtual void Continue(SchemeAnswer answer) = 0;
  virtual void Cancel() = 0;
  // True once the requester gave the request up; work in progress stops answering.
  virtual bool Cancelled() const = 0;
};

// A completion that hands its outcome to a function: the answer, or nullopt for a cancel. Only
// the first Continue or Cancel counts; one destroyed without either cancels, so no request hangs.
class OneShotSchemeCompletion final : public SchemeCompletion {
 public:
  using Deliver = std::function<void(std::optional<SchemeAnswer>)>;
  explicit OneShotSchemeCompletion(Deliver deliver) : deliver_(std::move(deliver)) {}
  ~OneShotSchemeCompletion() override;
  void Continue(SchemeAnswer answer) override;
  void Cancel() override;
  bool Cancelled() const override;
  // Requester side: the request was given up.
  void MarkGivenUp();

 private:
  Deliver Claim();
  mutable std::mutex mutex_;
  Deliver deliver_;
  bool done_ = false;
  bool given_up_ = false;
};

}  // namespace kestrune
