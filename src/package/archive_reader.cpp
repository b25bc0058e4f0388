// Archive reader: header and entry-table parsing, lookup and extraction.
#include "package/archive_reader.h"

#include <algorithm>
#include <limits>
#include <span>

#include "base/byte_reader.h"
#include "base/text.h"
#include "package/archive_errors.h"
#include "package/brotli_decode.h"
#include "package/progress_output.h"
#include "package/x86_branch_filter.h"

namespace kestrune {
namespace {

// The six bytes that must open the header at sfx_position_; LoadFileTable compares them before it
// reads any field.
constexpr uint8_t kMagic[6] = {5, 'K', 'V', 'R', 'U', 'P'};

// True when [offset, offset + size) lies inside [0, limit); all three are non-negative.
bool FitsIn(int64_t offset, int64_t size, int64_t limit) {
  // Written as size <= limit - offset rather than offset + size <= limit, so the test cannot
  // overflow. For example, offset 10 and size 5 fit a limit of 15 but size 6 does not, and an
  // empty range at offset == limit fits.
  return offset >= 0 && size >= 0 && offset <= limit && size <= limit - offset;
}

// 100 - remaining * 100 div total, formed in 128 bits so no size can overflow it.
int StoredPercent(int64_t remaining, int64_t total) {
  // total must not be zero; CopyStored only calls this with original_size > 0. For example,
  // remaining 300 of 1000 gives 100 - 30000 / 1000 = 70, and remaining 999 of 1000 gives 100 - 99
  // = 1, because the division truncates.
  __extension__ using Wide = __int128;
  return static_cast<int>(100 - static_cast<Wide>(remaining) * 100 / total);
}

// Overwrites the bytes through a volatile pointer so the stores are not dropped as dead, then
// empties the string.
void WipeText(std::string& text) {
  volatile char* bytes = text.data();
  for (size_t i = 0; i < text.size(); ++i) bytes[i] = 0;
  text.clear();
}

}  // namespace

// Only stores its arguments. The first query reads the table through EnsureTable.
TZVDeCompressor::TZVDeCompressor(const os::RandomAccessSource& stream, int64_t sfx_position)
    : stream_(stream), sfx_position_(sfx_position) {}

EntryNameTable::NameOf TZVDeCompressor::FoldedNameOf() const {
  // The index stores only entry numbers and asks through this callback for each one's folded name.
  // It therefore matches entries_ only until the list is cleared or rebuilt.
  return [this](uint32_t index) -> std::string_view { return entries_[index].folded_name; };
}

TZVDeCompressor::~TZVDeCompressor() {
  ClearFileList();
  WipeText(key_.key);
}

// The old key's bytes are zeroed before the new key takes its place, so they do not linger in the
// released buffer.
void TZVDeCompressor::SetKey(std::string key, uint32_t iv_low, uint32_t iv_high) {
  WipeText(key_.key);
  key_.key = std::move(key);
  key_.iv_low = iv_low;
  key_.iv_high = iv_high;
}

// Double-checked loading. The acquire load lets a loaded table be read without the mutex, and the
// second check under the lock stops two threads from both loading. If LoadFileTable throws, the
// flag stays false and the next query tries again.
void TZVDeCompressor::EnsureTable() {
  if (table_loaded_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(load_mutex_);
  if (table_loaded_.load(std::memory_order_relaxed)) return;
  LoadFileTable();
  table_loaded_.store(true, std::memory_order_release);
}

void TZVDeCompressor::LoadFileTable() {
  ClearFileList();
  uint8_t header[kArchiveHeaderSize] = {};
  // A negative position skips the read and leaves the header zeroed, which then fails the magic
  // test. Bytes not read stay zero.
  if (sfx_position_ >= 0) stream_.ReadAt(static_cast<uint64_t>(sfx_position_), header, sizeof header);
  if (!std::equal(std::begin(kMagic), std::end(kMagic), header)) throw ArchiveFormatError(kArchiveHeaderNotRecognized);

  // After the magic come three 64-bit fields: the table's stored size, its decoded size and the
  // archive's size, so 6 + 3 * 8 = 30 bytes, which is kArchiveHeaderSize.
  ByteReader fields(header, sizeof header);
  fields.Skip(sizeof kMagic);
  const int64_t table_stored_size = fields.ReadI64();
  const int64_t table_size = fields.ReadI64();
  const int64_t archive_size = fields.ReadI64();
  const uint64_t source_size = stream_.Size();
  // room is the number of bytes from the archive's start to the source's end, or 0 when the
  // archive starts beyond the source.
  const int64_t room = static_cast<uint64_t>(sfx_position_) <= source_size
                           ? static_cast<int64_t>(source_size - static_cast<uint64_t>(sfx_position_))
                           : 0;
  // The archive must lie inside its source, and the table between the header and its end.
  if (archive_size < static_cast<int64_t>(kArchiveHeaderSize) || archive_size > room || table_size < 0 ||
      !FitsIn(0, table_stored_size, archive_size - static_cast<int64_t>(kArchiveHeaderSize)))
    throw ArchiveFormatError(kArchiveTableError);
  // data_end_ is reset so that DataLimit bounds the table read by archive_size_, not by an earlier
  // table's start.
  archive_size_ = archive_size;
  data_end_ = 0;

  MemoryTarget table;
  // The table is brotli data that ends at the archive's end, and the decoder checks that it
  // decodes to table_size. Passing false for progress only silences stored copies; the brotli path
  // still reports with an empty name.
  DecompressEntry(table, false, std::string_view(), archive_size - table_stored_size, table_stored_size, table_size,
                  MethodBrotli);

  const int64_t table_start = archive_size - table_stored_size;
  try {
    ParseRecords(table.bytes(), table_start);
    // The index counts entries in uint32, so the count must stay below UINT32_MAX.
    if (entries_.size() > UINT32_MAX - 1) throw ArchiveFormatError(kArchiveTableError);
    name_index_.Build(static_cast<uint32_t>(entries_.size()), FoldedNameOf());
  } catch (const FormatError&) {
    ClearFileList();
    throw ArchiveFormatError(kArchiveTableError);
  }
  // A table without records also fails, so a loaded reader always has at least one entry.
  if (entries_.empty()) throw ArchiveFormatError(kArchiveTableError);
  // From here on, entry reads end at the table's start rather than at the archive's end.
  data_end_ = table_start;
}

void TZVDeCompressor::ParseRecords(std::string_view table, int64_t table_start) {
  // A first pass counts the records, so the array is allocated once at its final size.
  size_t count = 0;
  // Each record is a uint16 name length, then 8 + 8 + 8 + 1 + 2 = 27 bytes of fields, then the
  // name. kArchiveRecordSize (29) includes the two length bytes, which is why it skips 29 - 2 +
  // name_length.
  for (ByteReader counter(table); !counter.AtEnd(); ++count) {
    const uint16_t name_length = counter.ReadU16();
    counter.Skip(kArchiveRecordSize - 2 + name_length);
  }
  entries_.reserve(count);
  // Where each entry's folded name starts in folded_names_, or npos when it is the Name itself.
  std::vector<size_t> folded_at(count, std::string::npos);
  ByteReader records(table);
  while (!records.AtEnd()) {
    const uint16_t name_length = records.ReadU16();
    TMyZVAFile& entry = entries_.emplace_back();
    entry.OriginalSize = records.ReadI64();
    entry.StoredSize = records.ReadI64();
    entry.Offset = records.ReadI64();
    entry.Method = records.ReadU8();
    entry.Kind = records.ReadU16();
    const std::span<const uint8_t> name_bytes = records.ReadBytes(name_length);
    const std::string_view name(reinterpret_cast<const char*>(name_bytes.data()), name_bytes.size());
    // Any method other than the two brotli ones is copied straight from the archive, so
    // OriginalSize bytes must also fit before the table.
    const bool read_as_stored = entry.Method != MethodBrotli && entry.Method != MethodBrotliX86;
    // Every entry's bytes lie between the header and the table.
    if (entry.OriginalSize < 0 || !FitsIn(entry.Offset, entry.StoredSize, table_start) ||
        (read_as_stored && !FitsIn(entry.Offset, entry.OriginalSize, table_start)))
      throw ArchiveFormatError(kArchiveTableError);
    // Bytes that are not valid UTF-8 leave Name empty, so such an entry is indexed under an empty
    // name.
    if (IsValidUtf8(name)) entry.Name = name;
    // Only a folded name that differs from Name is copied into folded_names_; its start is
    // recorded for the entry just added.
    if (std::string folded = FoldEntryName(entry.Name); folded != entry.Name) {
      folded_at[entries_.size() - 1] = folded_names_.size();
      folded_names_ += folded;
    }
  }
  // The views are taken once nothing moves any more: the array and the block are final.
  for (size_t i = 0; i < entries_.size(); ++i) {
    TMyZVAFile& entry = entries_[i];
    entry.folded_name = folded_at[i] == std::string::npos
                            ? std::string_view(entry.Name)
                            : std::string_view(folded_names_).substr(folded_at[i], entry.Name.size());
  }
}

// Swapping with empty objects frees the memory, not just the contents. Clearing the flag makes the
// next query reload the table.
void TZVDeCompressor::ClearFileList() {
  std::vector<TMyZVAFile>().swap(entries_);
  std::string().swap(folded_names_);
  name_index_.Clear();
  table_loaded_.store(false, std::memory_order_release);
}

int64_t TZVDeCompressor::GetFileCount() {
  EnsureTable();
  return static_cast<int64_t>(entries_.size());
}

const TMyZVAFile& TZVDeCompressor::EntryAt(int64_t index) {
  EnsureTable();
  // The index is checked against the loaded list; an out-of-range index throws Error, never a
  // FormatError.
  if (index < 0 || index >= static_cast<int64_t>(entries_.size()))
    throw Error("List index out of bounds (" + std::to_string(index) + ")");
  return entries_[static_cast<size_t>(index)];
}

std::string TZVDeCompressor::GetFileName(int64_t index) { return EntryAt(index).Name; }

const TMyZVAFile* TZVDeCompressor::GetEntry(int64_t index) { return &EntryAt(index); }

const TMyZVAFile* TZVDeCompressor::FindEntry(std::string_view name) {
  EnsureTable();
  // Stored names are valid UTF-8 (or empty); a name that is not is looked up as its UTF-16 form.
  const std::string folded = IsValidUtf8(name) ? FoldEntryName(name) : Utf16ToUtf8(FoldEntryName(Utf8ToUtf16(name)));
  const std::optional<uint32_t> found = name_index_.Find(folded, FoldedNameOf());
  // The pointer stays valid until ClearFileList or a reload replaces entries_.
  return found ? &entries_[*found] : nullptr;
}

bool TZVDeCompressor::ExtractFile(std::string_view name, ExtractTarget& dest) {
  const TMyZVAFile* entry = FindEntry(name);
  // An unknown name returns before anything touches dest.
  if (!entry) return false;
  ExtractEntry(entry, dest);
  return true;
}

void TZVDeCompressor::ExtractByIndex(int64_t index, ExtractTarget& dest) { ExtractEntry(&EntryAt(index), dest); }

void TZVDeCompressor::ExtractEntry(const TMyZVAFile* entry, ExtractTarget& dest) {
  if (!entry) return;
  // The folded name is passed along only so that stored copies can report progress under it.
  DecompressEntry(dest, true, entry->folded_name, entry->Offset, entry->StoredSize, entry->OriginalSize, entry->Method);
}

std::string TZVDeCompressor::ExtractToMemory(const TMyZVAFile* entry) {
  MemoryTarget target;
  ExtractEntry(entry, target);
  return target.Take();
}

void TZVDeCompressor::ExtractToFile(const TMyZVAFile* entry, const std::string& path) {
  // Close runs only when extraction returns normally; a throw leaves the target to its own
  // destructor.
  FileTarget target(path);
  ExtractEntry(entry, target);
  target.Close();
}

uint64_t TZVDeCompressor::DataLimit(const os::RandomAccessSource& source) const {
  // Reads stay inside the archive: entries end where the table begins, the table at the
  // archive's end; an entry given before any table was read is bounded by its source.
  const uint64_t start = static_cast<uint64_t>(sfx_position_);
  // For example, with sfx_position_ 1000 and data_end_ 5000, reads end at byte 6000. Before any
  // header has been read both values are 0, and the source's size is the limit.
  const int64_t limit = data_end_ > 0 ? data_end_ : archive_size_;
  return limit > 0 ? start + static_cast<uint64_t>(limit) : source.Size();
}

size_t TZVDeCompressor::ReadStored(const TMyZVAFile& entry, uint64_t position, uint8_t* buffer, size_t count,
                                   StoredReadState* kept) {
  if (entry.Method == MethodBrotli || entry.Method == MethodBrotliX86)
    throw Error("entry is compressed: no direct reads");
  // A negative OriginalSize counts as 0, so every read of that entry returns 0.
  const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(entry.OriginalSize, 0));
  if (position >= size || count == 0) return 0;
  // For example, size 100, position 90 and count 50 clamp to 10 bytes.
  count = static_cast<size_t>(std::min<uint64_t>(count, size - position));
  StoredReadState local;
  // Without a kept state each call opens its own file (when a file name is set) and reuses no
  // deciphered piece.
  StoredReadState& state = kept ? *kept : local;
  const os::RandomAccessSource* source = &stream_;
  if (!file_name_.empty()) {
    if (!state.file) state.file = os::RandomAccessFile::Open(file_name_);
    source = state.file.get();
  }
  const uint64_t entry_start = static_cast<uint64_t>(sfx_position_) + static_cast<uint64_t>(entry.Offset);
  const uint64_t end = DataLimit(*source);
  // The whole entry must fit inside the archive before any part of it is read.
  if (entry.Offset < 0 || entry_start > end || size > end - entry_start) throw ArchiveFormatError(kStreamReadError);
  ReadStoredBytes(*source, entry_start, size, key_, position, buffer, count, state.piece);
  return count;
}

std::unique_ptr<EntryStream> TZVDeCompressor::OpenEntryStream(const TMyZVAFile& entry) {
  // The stream takes over own_file, so the file it reads through lives as long as the stream.
  std::unique_ptr<os::RandomAccessFile> own_file;
  const os::RandomAccessSource* source = &stream_;
  if (!file_name_.empty()) {
    own_file = os::RandomAccessFile::Open(file_name_);
    source = own_file.get();
  }
  const uint64_t start = static_cast<uint64_t>(sfx_position_);
  const uint64_t end = DataLimit(*source);
  if (entry.Offset < 0 || entry.OriginalSize < 0 || start + static_cast<uint64_t>(entry.Offset) > end)
    throw ArchiveFormatError(kStreamReadError);
  EntryPlace place;
  place.start = start + static_cast<uint64_t>(entry.Offset);
  place.size = static_cast<uint64_t>(entry.OriginalSize);
  place.method = entry.Method;
  place.stored_end = end;
  if (entry.Method == MethodBrotli || entry.Method == MethodBrotliX86) {
    // A compressed entry's input ends at its stored bytes. A negative StoredSize leaves the limit
    // at the archive's data end.
    if (entry.StoredSize >= 0) place.stored_end = std::min(end, place.start + static_cast<uint64_t>(entry.StoredSize));
  } else if (place.size > end - place.start) {
    throw ArchiveFormatError(kStreamReadError);
  }
  return std::make_unique<EntryStream>(std::move(own_file), *source, place, key_);
}

void TZVDeCompressor::DecompressEntry(ExtractTarget& dest, bool progress, std::string_view folded_name, int64_t offset,
                                      int64_t stored_size, int64_t original_size, uint8_t method) {
  std::unique_ptr<os::RandomAccessFile> own_file;
  const os::RandomAccessSource* source = &stream_;
  if (!file_name_.empty()) {
    own_file = os::RandomAccessFile::Open(file_name_);
    source = own_file.get();
  }
  const uint64_t start = static_cast<uint64_t>(sfx_position_);
  const uint64_t end = DataLimit(*source);
  if (offset < 0 || original_size < 0 || start + static_cast<uint64_t>(offset) > end)
    throw ArchiveFormatError(kStreamReadError);
  // A compressed entry is read no further than its stored bytes: a small page takes one read of
  // its own size, not a whole piece.
  uint64_t entry_end = end;
  // A negative stored_size leaves the limit at end.
  if ((method == MethodBrotli || method == MethodBrotliX86) && stored_size >= 0)
    entry_end = std::min<uint64_t>(end, start + static_cast<uint64_t>(offset) + static_cast<uint64_t>(stored_size));
  SourceCursor cursor(*source, start + static_cast<uint64_t>(offset), entry_end);

  // The destination learns the size before any byte is written.
  dest.SetFinalSize(original_size);
  if (method == MethodBrotli || method == MethodBrotliX86) {
    // The wrapper turns the decoded output into percentage events, always under an empty name.
    TZVHelperOutputStream wrapper(dest, original_size, [this](uint8_t percent, ProgressFlags&) {
      if (on_progress_) on_progress_(std::string(), percent);
    });
    if (method == MethodBrotli)
      BrotliDecode(cursor, wrapper, key_, original_size);
    else
      BrotliDecodeX86(cursor, wrapper, key_, original_size);
  } else {
    CopyStored(cursor, dest, progress, folded_name, original_size);
  }
  // Rewinds the destination after writing, for the caller.
  dest.Rewind();
}

void TZVDeCompressor::CopyStored(SourceCursor& source, ExtractTarget& dest, bool progress, std::string_view folded_name,
                                 int64_t original_size) {
  // An empty entry, or one with a negative size, writes nothing.
  if (original_size <= 0) return;
  // The name is copied only when it will be reported.
  const std::string progress_name = on_progress_ && progress ? std::string(folded_name) : std::string();
  // Uninitialised on purpose: every byte passed on was first read into it.
  const size_t buffer_size = static_cast<size_t>(std::min<int64_t>(kArchivePieceSize, original_size));
  // One buffer of at most one piece is reused for the whole copy.
  const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(buffer_size);
  int64_t remaining = original_size;
  while (remaining > 0) {
    const size_t piece = static_cast<size_t>(std::min<int64_t>(kArchivePieceSize, remaining));
    // A short read means the archive ends inside the entry: never pass on stale buffer bytes.
    if (source.Read(buffer.get(), piece) != piece) throw ArchiveFormatError(kStreamReadError);
    // Each piece is deciphered by itself with the key's IV, matching the piece layout of keyed
    // archives.
    if (!key_.empty()) DecryptArchivePiece(key_, buffer.get(), piece);
    dest.Write(buffer.get(), piece);
    // Reported before the piece is counted off, so the first piece always reports 0.
    if (on_progress_ && progress) on_progress_(progress_name, StoredPercent(remaining, original_size));
    remaining -= static_cast<int64_t>(piece);
  }
}

bool ArchiveHasFiles(TZVDeCompressor& reader, std::string* failure) {
  try {
    return reader.HasFiles();
  } catch (const FormatError& error) {
    if (failure) *failure = error.what();
    return false;
  }
}

}  // namespace kestrune
