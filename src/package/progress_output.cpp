// Progress-reporting wrapper around an extraction destination.
#include "package/progress_output.h"

#include "package/archive_errors.h"

namespace kestrune {

int PercentOf(int64_t expected, int64_t written) {
  if (expected <= 0) return 0;
  if (written >= expected) return 100;
  // written < expected here; the product is formed in 128 bits so no size can overflow it.
  __extension__ using Wide = __int128;
  return static_cast<int>(static_cast<Wide>(written) * 100 / expected);
}

int64_t TZVHelperOutputStream::WriteSome(const uint8_t* data, size_t size) {
  target_.Write(data, size);
  bytes_written_ += static_cast<int64_t>(size);
  if (!on_progress_) return static_cast<int64_t>(size);
  const auto percent = static_cast<uint8_t>(PercentOf(expected_total_, bytes_written_));
  if (percent == last_percent_) return static_cast<int64_t>(size);
  ProgressFlags flags;
  flags.percent = percent;
  on_progress_(percent, flags);
  last_percent_ = flags.percent;
  return flags.cancel ? -1 : static_cast<int64_t>(size);
}

void TZVHelperOutputStream::Write(const uint8_t* data, size_t size) {
  if (WriteSome(data, size) < 0) throw ExtractionCancelled();
}

}  // namespace kestrune
