// Writing the resource block's engine extensions into the engine files folder.
#include "app/engine_extension_files.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/os/system/random.h"

namespace kestrune {
namespace {

// Accepts only a bare file name of at least four characters that ends in ".so", does not start
// with a dot and holds no slash, backslash or NUL. For example "ext.so" passes, while ".so",
// "a/b.so" and "..\x.so" fail, so the path joined in WriteEngineExtensions names a file directly
// inside the folder.
bool IsPlainModuleName(const std::string& name) {
  if (name.size() < 4 || !name.ends_with(".so") || name.front() == '.') return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

// True only for a regular file of the same size whose bytes equal data. A missing file, a size
// mismatch or a filesystem error answers false, and the caller then rewrites the file. The size
// check spares reading files that cannot match.
bool SameContent(const std::filesystem::path& path, const std::string& data) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return false;
  if (std::filesystem::file_size(path, error) != data.size() || error) return false;
  std::ifstream in(path, std::ios::binary);
  std::string existing((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return in.good() || in.eof() ? existing == data : false;
}

void ReplaceFile(const std::filesystem::path& target, const std::string& data) {
  // The random number keeps this temporary name apart from a temporary that another writer makes
  // beside the same target.
  const std::filesystem::path partial = target.string() + ".part" + std::to_string(os::RandomU32());
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // close() flushes the buffer, so testing the stream after it also catches errors raised by the
    // flush; the partial file is removed before the throw.
    out.close();
    if (!out) {
      std::error_code ignored;
      std::filesystem::remove(partial, ignored);
      throw EngineFilesMissing("cannot write " + partial.string());
    }
  }
  std::error_code error;
  // Renaming over the target swaps the whole file in one step, so a reader sees either the old
  // content or the new, never a half-written file.
  std::filesystem::rename(partial, target, error);
  if (error) {
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    throw EngineFilesMissing("cannot put " + target.string() + " in place: " + error.message());
  }
}

}  // namespace

int WriteEngineExtensions(const ResourceBlock& block, const std::string& folder) {
  // Counts only files actually replaced. For example, with two extensions of which one is already
  // identical on disk, the function returns 1.
  int written = 0;
  for (const ResourceEntry& entry : block.entries()) {
    if (entry.type != ResourceType::kEngineExtension) continue;
    // Tested inside the loop, so an empty folder throws only when the block really holds an
    // extension entry.
    if (folder.empty()) throw EngineFilesMissing("the engine files folder cannot be determined");
    if (!IsPlainModuleName(entry.name)) throw EngineFilesMissing("engine extension with a bad name: " + entry.name);
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) throw EngineFilesMissing("cannot create " + folder + ": " + error.message());
    const std::filesystem::path target = std::filesystem::path(folder) / entry.name;
    if (SameContent(target, entry.data)) continue;
    ReplaceFile(target, entry.data);
    ++written;
  }
  return written;
}

}  // namespace kestrune
