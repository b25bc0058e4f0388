// Reader of one archive of the data package: a 30-byte header, the entries' bytes and an entry
// table at the end. It loads and indexes the table on first use and extracts entries, undoing
// their storage method (stored, brotli, brotli + x86 filter) and the archive's encipherment.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "package/archive_source.h"
#include "package/entry_name_index.h"
#include "package/entry_name_table.h"
#include "package/entry_stream.h"
#include "package/extract_target.h"
#include "platform/os/files/random_access_file.h"

namespace kestrune {

inline constexpr uint8_t MethodStored = 0;
inline constexpr uint8_t MethodBrotli = 1;
inline constexpr uint8_t MethodBrotliX86 = 2;
inline constexpr uint16_t kKindVirtualFile = 3;
inline constexpr size_t kArchiveHeaderSize = 30;
inline constexpr size_t kArchiveRecordSize = 29;

// One entry of the table. Records live as long as the reader that made them, side by side in
// one array.
struct TMyZVAFile {
  std::string Name;  // UTF-8; empty when the stored bytes are not valid UTF-8
  int64_t StoredSize = 0;
  int64_t OriginalSize = 0;
  int64_t Offset = 0;
  uint8_t Method = MethodStored;
  uint16_t Kind = 0;
  // The name as the index holds it, reported by progress events: Name itself when folding
  // changes nothing, else text in the reader's one block of folded names.
  std::string_view folded_name;
};

class TZVDeCompressor {
 public:
  // Called with the folded entry name (stored entries) or an empty name (brotli entries) and a
  // percentage 0..100.
  using ProgressEvent = std::function<void(const std::string& name, int percent)>;

  // Keeps the source (not owned) and the archive's offset in it; reads nothing yet.
  TZVDeCompressor(const os::RandomAccessSource& stream, int64_t sfx_position);
  ~TZVDeCompressor();
  TZVDeCompressor(const TZVDeCompressor&) = delete;
  TZVDeCompressor& operator=(const TZVDeCompressor&) = delete;

  // Configuration, set by the owner before the reader is used or shared between threads.
  void SetKey(std::string key, uint32_t iv_low, uint32_t iv_high);
  // When set, every extraction reads through a file of its own opened on this path.
  void SetFileName(std::string file_name) { file_name_ = std::move(file_name); }
  void SetOnProgress(ProgressEvent on_progress) { on_progress_ = std::move(on_progress); }
  const ArchiveKey& key() const { return key_; }
  const std::string& file_name() const { return file_name_; }
  int64_t sfx_position() const { return sfx_position_; }

  // These load the table first when it is not loaded yet.
  int64_t GetFileCount();
  bool HasFiles() { return GetFileCount() > 0; }
  std::string GetFileName(int64_t index);
  const TMyZVAFile* GetEntry(int64_t index);
  // Looks the name up without regard to the case of A-Z, Ä, Ö, Ü; nullptr when absent.
  const TMyZVAFile* FindEntry(std::string_view name);
  // An unknown name writes nothing and returns false.
  bool ExtractFile(std::string_view name, ExtractTarget& dest);
  void ExtractByIndex(int64_t index, ExtractTarget& dest);
  // Does not load the table; a null entry does nothing.
  void ExtractEntry(const TMyZVAFile* entry, ExtractTarget& dest);

  // Kept by a caller that reads on in small steps: the file of its own (with a file name set),
  // opened once, and the last deciphered piece of a keyed entry, so each is read once.
  struct StoredReadState {
    std::unique_ptr<os::RandomAccessFile> file;
    StoredPiece piece;
  };
  // Reads up to `count` bytes of a stored entry's content from `position` on, straight from the
  // archive: memory bounded by the request (one 64 KiB piece for a keyed archive), never the
  // whole entry. Fewer bytes only at the entry's end. Throws for an entry that is not stored.
  size_t ReadStored(const TMyZVAFile& entry, uint64_t position, uint8_t* buffer, size_t count,
                    StoredReadState* kept = nullptr);

  // The entry's decoded bytes as a stream that outlives neither the reader's source nor, when a
  // file name is set, needs it: it reads through a file of its own then. Any method; memory
  // bounded by the stream's buffers and the decoder's window. Throws ArchiveFormatError when the
  // entry's place does not fit the archive.
  std::unique_ptr<EntryStream> OpenEntryStream(const TMyZVAFile& entry);

  // Conveniences over the targets of extract_target.h.
  std::string ExtractToMemory(const TMyZVAFile* entry);
  void ExtractToFile(const TMyZVAFile* entry, const std::string& path);

  void ClearFileList();
  bool TableLoaded() const { return table_loaded_.load(std::memory_order_acquire); }
  int64_t ArchiveSize() const { return archive_size_; }

 private:
  EntryNameTable::NameOf FoldedNameOf() const;
  void EnsureTable();
  void LoadFileTable();
  const TMyZVAFile& EntryAt(int64_t index);
  void DecompressEntry(ExtractTarget& dest, bool progress, std::string_view folded_name, int64_t offset,
                       int64_t stored_size, int64_t original_size, uint8_t method);
  void CopyStored(SourceCursor& source, ExtractTarget& dest, bool progress, std::string_view folded_name,
                  int64_t original_size);
  void ParseRecords(std::string_view table, int64_t table_start);
  uint64_t DataLimit(const os::RandomAccessSource& source) const;

  const os::RandomAccessSource& stream_;
  int64_t sfx_position_;
  int64_t archive_size_ = 0;
  int64_t data_end_ = 0;  // where the entries' bytes end (the table's start), once loaded
  ArchiveKey key_;
  std::string file_name_;
  ProgressEvent on_progress_;
  EntryNameTable name_index_;
  std::vector<TMyZVAFile> entries_;
  std::string folded_names_;  // folded names that differ from their entry's Name, end to end
  std::mutex load_mutex_;
  std::atomic<bool> table_loaded_{false};
};

// The owner's test that an archive is usable: false when it has no entries or its table cannot
// be loaded (the reason goes to `failure`), so callers can raise their own message for both.
bool ArchiveHasFiles(TZVDeCompressor& reader, std::string* failure = nullptr);

}  // namespace kestrune
