// The archive reader pool: reuse, the bound of ten lent readers, failures, and unknown readers.
#include "package/decompressor_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <set>
#include <thread>

#include "base/error.h"
#include "package_writer/archive_writer.h"

namespace kestrune {
namespace {

// Each test gets its own temporary folder holding a fresh archive, written after the five-byte
// prefix "image". The pool is told that prefix length as the offset where the archive starts.
class DecompressorPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the pattern has to be a writable buffer.
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrune-pool-XXXXXX").string();
    folder_ = mkdtemp(pattern.data());
    path_ = (folder_ / "publication").string();
    WriteArchive();
  }
  void WriteArchive() {
    tools::ArchiveWriter writer;
    writer.SetKey("site-key", 0, 0);
    writer.Add("index.htm", "<p>home</p>");
    // Placing prefix_ first means a pool given the wrong offset would fail to read the archive.
    WriteFile(prefix_ + writer.Build());
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  // trunc makes a rewrite replace earlier contents, both the broken file and the restored archive.
  void WriteFile(const std::string& bytes) { std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes; }

  std::filesystem::path folder_;
  std::string path_;
  const std::string prefix_ = "image";
};

TEST_F(DecompressorPoolTest, OneAtATimeReusesTheFirstReader) {
  // The key must match the SetKey call the writer used.
  TDecompressorPool pool(path_, static_cast<int64_t>(prefix_.size()), ArchiveKey{"site-key", 0, 0});
  TZVDeCompressor* first = pool.Acquire();
  MemoryTarget out;
  // The entry was added as "index.htm", so this lookup shows that names match regardless of ASCII
  // case.
  EXPECT_TRUE(first->ExtractFile("INDEX.HTM", out));
  EXPECT_EQ(out.bytes(), "<p>home</p>");
  EXPECT_TRUE(pool.Release(first));
  for (int i = 0; i < 3; ++i) {
    // A Lease acquires when it is built and releases at the end of its scope. Each round gets the
    // first reader back, so an idle reader is reused instead of a new one being made.
    TDecompressorPool::Lease lease(pool);
    EXPECT_EQ(&*lease, first);
  }
  EXPECT_EQ(pool.ReaderCount(), 1u);
  EXPECT_EQ(pool.LentCount(), 0);
  ASSERT_NE(pool.Find(first), nullptr);
  EXPECT_FALSE(pool.Find(first)->busy());
}

TEST_F(DecompressorPoolTest, AnEleventhWaitsForAReleasedReader) {
  TDecompressorPool pool(path_, static_cast<int64_t>(prefix_.size()), ArchiveKey{"site-key", 0, 0});
  std::vector<TZVDeCompressor*> lent;
  for (int i = 0; i < 10; ++i) lent.push_back(pool.Acquire());
  // Ten acquires without a release give ten distinct readers.
  EXPECT_EQ(std::set<TZVDeCompressor*>(lent.begin(), lent.end()).size(), 10u);
  std::latch waiting(1);
  // The observer fires when Acquire starts waiting, so the test knows the thread is blocked
  // without sleeping.
  pool.SetWaitObserver([&] { waiting.count_down(); });
  std::atomic<TZVDeCompressor*> eleventh{nullptr};
  std::thread thread([&] { eleventh = pool.Acquire(); });
  waiting.wait();
  EXPECT_EQ(eleventh.load(), nullptr);
  EXPECT_EQ(pool.LentCount(), 10);
  // Releasing lent[4] wakes the waiter, and it must receive that same reader. ReaderCount staying
  // at 10 shows no eleventh reader is made.
  EXPECT_TRUE(pool.Release(lent[4]));
  thread.join();
  EXPECT_EQ(eleventh.load(), lent[4]);
  EXPECT_EQ(pool.ReaderCount(), 10u);
}

TEST_F(DecompressorPoolTest, UnknownAndRepeatedReleasesChangeNothing) {
  TDecompressorPool pool(path_, static_cast<int64_t>(prefix_.size()), ArchiveKey{"site-key", 0, 0});
  os::MemorySource source("");
  TZVDeCompressor stranger(source, 0);
  TZVDeCompressor* reader = pool.Acquire();
  // A reader the pool did not make, and a second release of the same reader, both return false and
  // leave LentCount unchanged.
  EXPECT_FALSE(pool.Release(&stranger));
  EXPECT_TRUE(pool.Release(reader));
  EXPECT_FALSE(pool.Release(reader));
  EXPECT_EQ(pool.LentCount(), 0);
  // Still no more than ten at once: an eleventh would have to wait.
  std::vector<TZVDeCompressor*> lent;
  // These ten acquires must complete without blocking, so the earlier releases left exactly ten
  // free slots.
  for (int i = 0; i < 10; ++i) lent.push_back(pool.Acquire());
  EXPECT_EQ(pool.LentCount(), 10);
  for (auto* r : lent) pool.Release(r);
}

TEST_F(DecompressorPoolTest, AFailedReaderCreationGivesItsSlotBack) {
  // The prefix is kept, but no archive follows it, so creating a reader fails.
  WriteFile("image and no archive");
  TDecompressorPool pool(path_, static_cast<int64_t>(prefix_.size()), ArchiveKey{"site-key", 0, 0});
  // Twelve tries, more than the ten slots. If a failed creation kept its slot, the eleventh try
  // would block instead of throwing.
  for (int i = 0; i < 12; ++i) {
    try {
      pool.Acquire();
      FAIL() << "reader made on a broken archive";
    } catch (const Error& error) {
      EXPECT_STREQ(error.what(), "Failed to load file table in decompression thread");
    }
  }
  std::filesystem::remove(path_);
  EXPECT_THROW(pool.Acquire(), Error);  // the file cannot be opened
  EXPECT_EQ(pool.LentCount(), 0);
  EXPECT_EQ(pool.ReaderCount(), 0u);
  // After the archive is restored, the same pool can lend all ten readers, so failures leave
  // nothing behind.
  WriteArchive();
  std::vector<TZVDeCompressor*> lent;
  for (int i = 0; i < 10; ++i) lent.push_back(pool.Acquire());  // none of the failures kept a slot
  for (auto* r : lent) pool.Release(r);
}

TEST_F(DecompressorPoolTest, ManyThreadsNeverHoldMoreThanTenReaders) {
  TDecompressorPool pool(path_, static_cast<int64_t>(prefix_.size()), ArchiveKey{"site-key", 0, 0});
  std::atomic<int> holding{0}, most{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        TDecompressorPool::Lease lease(pool);
        const int now = ++holding;
        // Raises most to now unless another thread has already recorded a higher value. On
        // failure, compare_exchange_weak reloads seen, and the loop checks again.
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        MemoryTarget out;
        if (!lease->ExtractFile("index.htm", out) || out.bytes() != "<p>home</p>") ++failures;
        --holding;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Sixteen threads compete, yet at most ten ever hold a lease at the same time.
  EXPECT_LE(most.load(), 10);
  EXPECT_LE(pool.ReaderCount(), 10u);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(pool.LentCount(), 0);
}

}  // namespace
}  // namespace kestrune
