// The progress wrapper of brotli extractions: percentages, handler overrides, and cancel.
#include "package/progress_output.h"

#include <gtest/gtest.h>

#include "package/archive_errors.h"
#include "package/archive_test_data.h"
#include "package/brotli_decode.h"
#include "package_writer/archive_writer.h"

namespace kestrune {
namespace {

// The cases cover three edges. An expected size of zero or below gives 0. A written count past the
// expected size is capped at 100. One of three rounds down to 33. The 2^62 case would overflow
// int64 if written were multiplied by 100 before dividing, yet it must give 99.
TEST(ProgressOutput, PercentOfTable) {
  const struct {
    int64_t expected, written;
    int percent;
  } cases[] = {{0, 5, 0},     {-1, 5, 0},    {10, 0, 0}, {10, 9, 90},
               {10, 10, 100}, {10, 11, 100}, {3, 1, 33}, {int64_t{1} << 62, (int64_t{1} << 62) - 1, 99}};
  for (const auto& c : cases) EXPECT_EQ(PercentOf(c.expected, c.written), c.percent) << c.expected << "/" << c.written;
}

TEST(ProgressOutput, ReportsChangesOnlyAndHonoursTheHandlersFlags) {
  MemoryTarget target;
  std::vector<int> seen;
  // With 10 bytes expected and one byte per write, each write moves the percentage by 10. Setting
  // flags.percent to 30 at 20 makes 30 count as already reported, so the next report is 40.
  // Setting cancel at 90 affects only the ninth write.
  TZVHelperOutputStream out(target, 10, [&](uint8_t percent, ProgressFlags& flags) {
    seen.push_back(percent);
    if (percent == 20) flags.percent = 30;  // taken as the last one reported
    if (percent == 90) flags.cancel = true;
  });
  const uint8_t byte = 'x';
  std::vector<int64_t> results;
  for (int i = 0; i < 10; ++i) results.push_back(out.WriteSome(&byte, 1));
  EXPECT_EQ(seen, (std::vector<int>{10, 20, 40, 50, 60, 70, 80, 90, 100}));  // 30 not reported
  // The cancelled ninth write returns -1. The tenth still returns 1 and reports 100, and the
  // target ends with all 10 bytes.
  EXPECT_EQ(results[8], -1);
  EXPECT_EQ(results[9], 1);
  EXPECT_EQ(target.bytes().size(), 10u);
}

TEST(ProgressOutput, ACancelStopsABrotliDecoding) {
  const std::string plain = testing_archive::SampleBytes(3'000'000);
  os::MemorySource source(tools::BrotliCompress(plain, 5));
  SourceCursor cursor(source, 0, source.Size());
  MemoryTarget target;
  TZVHelperOutputStream out(target, static_cast<int64_t>(plain.size()),
                            [](uint8_t percent, ProgressFlags& flags) { flags.cancel = percent >= 10; });
  EXPECT_THROW(BrotliDecode(cursor, out, ArchiveKey{}, static_cast<int64_t>(plain.size())), ExtractionCancelled);
  EXPECT_LT(target.bytes().size(), plain.size() / 2);
}

}  // namespace
}  // namespace kestrune
