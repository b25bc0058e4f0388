// An extraction destination that forwards every write to another destination and reports the
// bytes written so far as a whole percentage of the expected total.
#pragma once

#include <cstdint>
#include <functional>

#include "package/extract_target.h"

namespace kestrune {

// 0 when expected <= 0, 100 once written reaches expected, else written * 100 div expected.
int PercentOf(int64_t expected, int64_t written);

// What a progress handler may change: ask to cancel, or replace the percentage taken as reported.
struct ProgressFlags {
  bool cancel = false;
  uint8_t percent = 0;
};

class TZVHelperOutputStream final : public ExtractTarget {
 public:
  using Event = std::function<void(uint8_t percent, ProgressFlags& flags)>;

  TZVHelperOutputStream(ExtractTarget& target, int64_t expected_total, Event on_progress)
      : target_(target), expected_total_(expected_total), on_progress_(std::move(on_progress)) {}

  // Forwards the bytes; returns their count, or -1 when the progress handler asked to cancel.
  int64_t WriteSome(const uint8_t* data, size_t size);
  // Throws ExtractionCancelled when the handler cancels.
  void Write(const uint8_t* data, size_t size) override;
  void SetFinalSize(int64_t size) override { target_.SetFinalSize(size); }
  void Rewind() override { target_.Rewind(); }

  int64_t bytes_written() const { return bytes_written_; }

 private:
  ExtractTarget& target_;
  int64_t expected_total_;
  Event on_progress_;
  int64_t bytes_written_ = 0;
  uint8_t last_percent_ = 0;
};

}  // namespace kestrune
