/*
 * Wraps unit source in the compiled-unit container and checks beforehand that it compiles.
 * CompileToUnit loads the source as the main script of a UnitEngine and calls AddUnitsFromFolders
 * to register the neighbouring unit files as further scripts, keyed by lower-cased file stem. Only
 * then does it compile. The returned container holds the original source text, not any compiled
 * form.
 */
#include "unit_writer/unit_writer.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

#include "base/byte_reader.h"
#include "base/error.h"
#include "base/text.h"
#include "platform/scripter/compiled_unit.h"
#include "platform/scripter/engine.h"
#include "script/unit_engine.h"

namespace kestrune::tools {

std::string WriteCompiledUnit(std::string_view unit_name, std::string_view source) {
  // This bound keeps the static_cast to uint16_t below from truncating the length.
  if (unit_name.size() > 0xFFFF) throw Error("unit name too long");
  if (source.size() > scripter::kMaxCompiledUnitPayload) throw Error("unit source too large");
  ByteWriter w;
  // Layout: 4 magic bytes, version u16, a zero u16, name length u16, name, source length u32,
  // source checksum u32, then the source itself.
  w.WriteBytes(std::string_view(scripter::kCompiledUnitMagic, 4));
  w.WriteU16(scripter::kCompiledUnitVersion);
  w.WriteU16(0);
  w.WriteU16(static_cast<uint16_t>(unit_name.size()));
  w.WriteBytes(unit_name);
  w.WriteU32(static_cast<uint32_t>(source.size()));
  w.WriteU32(scripter::CompiledUnitChecksum(source));
  w.WriteBytes(source);
  return w.Take();
}

namespace {

// A unit's name as "uses" names it: the file name without its folder and ".zvx", ".zvs" or
// ".zvsc", lower-cased.
std::string UnitKey(std::string_view file_name) {
  std::string name(file_name);
  // Only '/' is treated as a separator, so "lib/Global.ZVSC" becomes "Global.ZVSC" and then
  // "global".
  if (const size_t slash = name.find_last_of('/'); slash != std::string::npos) name.erase(0, slash + 1);
  for (std::string_view extension : {".zvx", ".zvsc", ".zvs"})
    if (EndsWithIgnoreAsciiCase(name, extension)) {
      name.resize(name.size() - extension.size());
      break;
    }
  return AsciiLower(name);
}

std::string ReadUnitFile(const std::filesystem::path& path) {
  std::error_code error;
  const uintmax_t size = std::filesystem::file_size(path, error);
  // The 4096 bytes of slack above the payload limit leave room for the container header of a
  // compiled file.
  if (error || size > scripter::kMaxCompiledUnitPayload + 4096)
    throw Error("cannot read the unit " + path.string() + (error ? "" : ": larger than a unit may be"));
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reading to the end sets failbit together with eof, so only a failure without eof counts as an
  // error.
  if (!in && !in.eof()) throw Error("cannot read the unit " + path.string());
  return bytes;
}

}  // namespace

void AddUnitsFromFolders(scripter::Engine& engine, std::string_view unit_name,
                         const std::vector<std::filesystem::path>& folders) {
  constexpr size_t kMostUnits = 256;
  // Seeding the set with the unit's own key keeps a folder file of the same name from being added
  // as another unit.
  std::set<std::string> taken{UnitKey(unit_name)};
  for (const std::filesystem::path& folder : folders) {
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) continue;
    // Source first: of "global.zvs" and "global.zvx" side by side, the source is the newer.
    for (const bool compiled : {false, true}) {
      std::vector<std::filesystem::path> files;
      for (auto it = std::filesystem::directory_iterator(folder, error);
           !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        const bool is_compiled = EndsWithIgnoreAsciiCase(name, ".zvx");
        const bool is_source = EndsWithIgnoreAsciiCase(name, ".zvs") || EndsWithIgnoreAsciiCase(name, ".zvsc");
        if ((compiled ? is_compiled : is_source) && it->is_regular_file(error)) files.push_back(it->path());
      }
      // Directory order is unspecified; sorting makes it repeatable which file wins when keys
      // collide.
      std::sort(files.begin(), files.end());
      for (const std::filesystem::path& file : files) {
        const std::string key = UnitKey(file.filename().string());
        // The first file with a key wins, across folders and across the source pass before the
        // compiled pass. A bare ".zvs" gives an empty key and is skipped.
        if (key.empty() || !taken.insert(key).second) continue;
        // The own key counts towards the limit, so at most 255 other units are added.
        if (taken.size() > kMostUnits)
          throw Error("more than " + std::to_string(kMostUnits) + " units to look through");
        const std::string bytes = ReadUnitFile(file);
        scripter::Script& script = engine.AddScript();
        script.set_unit_name(key);
        if (compiled) {
          // A compiled file is unwrapped to its stored source and then treated exactly like a
          // source file.
          script.SetSourceUtf8(scripter::ReadCompiledUnit(bytes).source);
        } else {
          script.SetSourceUtf8(bytes);
        }
      }
    }
  }
}

std::string CompileToUnit(std::string_view unit_name, std::string_view source,
                          const std::vector<std::filesystem::path>& folders) {
  UnitEngine unit{std::string(unit_name)};
  scripter::Engine& engine = unit.engine();
  engine.main_script().set_unit_name(std::string(unit_name));
  engine.main_script().SetSourceUtf8(source);
  AddUnitsFromFolders(engine, unit_name, folders);
  // A failing compile throws here, so no container is written.
  engine.Compile();
  return WriteCompiledUnit(unit_name, source);
}

}  // namespace kestrune::tools
