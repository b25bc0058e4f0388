// The runtime options as engine settings.
#include "app/engine_setup.h"

#include <cstdint>
#include <system_error>

#include "base/error.h"
#include "base/text.h"
#include "publication/folders.h"
#include "publication/package_entry_access.h"
#include "publication/runtime_options.h"

namespace kestrune {
namespace {

// The LogSeverity default; with this value SetupCEFApp sets no engine log file.
constexpr uint16_t kNoLogSeverity = 99;

// "<base><name>/crm/", the name kept inside base; an unusable name gives way to the next one.
std::string ProfileFolder(const std::string& base, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    // For example, base "/home/u/.local/share/" with names {"", "P1"} skips the empty "cache" name
    // and gives "/home/u/.local/share/P1/crm/".
    if (name.empty()) continue;
    if (auto joined = JoinInsideFolder(base, name)) return WithTrailingSlash((*joined / "crm").string());
  }
  // Reached when every name is empty or unusable, for example no "cache" option and an empty
  // PubID.
  return WithTrailingSlash((std::filesystem::path(base) / kFallbackCacheName / "crm").string());
}

}  // namespace

// The switches come out in the order of these checks. EnableMediaStream defaults to true, so its
// switch is present unless the option turns it off; print preview adds a switch only when it is
// turned off.
std::vector<std::string> SetChromiumSwitches(const xml::Document& options) {
  std::vector<std::string> switches;
  if (ReadRuntimeOptionBool(options, "DisableAccelerated2DCanvas", false))
    switches.emplace_back("--disable-accelerated-2d-canvas");
  if (ReadRuntimeOptionBool(options, "EnableMediaStream", true)) switches.emplace_back("--enable-media-stream");
  if (!ReadRuntimeOptionBool(options, "EnablePrintPreview", true)) switches.emplace_back("--disable-print-preview");
  switches.emplace_back("--disable-features=UseEcoQoSForBackgroundProcess");
  const std::string extra = ReadRuntimeOptionText(options, "AdditionalChromiumArgs", "");
  if (!extra.empty()) {
    size_t start = 0;
    for (;;) {
      // Splits on single spaces only: "a  b" gives "a", "" and "b", and a trailing space adds a
      // final empty piece.
      const size_t blank = extra.find(' ', start);
      switches.push_back(extra.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
      if (blank == std::string::npos) break;
      start = blank + 1;
    }
  }
  return switches;
}

engine::EngineSettings SetupCEFApp(const EngineSetupInputs& inputs) {
  const xml::Document defaults = NewRuntimeOptions();
  // The defaults document lives for the whole call, so the reference stays valid when no options
  // are given.
  const xml::Document& options = inputs.runtime_options ? *inputs.runtime_options : defaults;
  engine::EngineSettings settings;

  EngineFolderOptions folder_options;
  folder_options.nocefcac = ReadRuntimeOptionBool(options, "nocefcac", false);
  folder_options.cefcacfol = ReadRuntimeOptionText(options, "cefcacfol", "");
  settings.engine_files_folder = GetCefCacheFolder(folder_options, inputs.folders);

  settings.switches = SetChromiumSwitches(options);
  settings.enable_gpu = ReadRuntimeOptionBool(options, "EnableGPUPlugin", false);
  const bool no_disk_cache = ReadRuntimeOptionBool(options, "DisableLocalCache", false);
  // DeleteCache is ignored under DisableLocalCache, since there is then no disk cache to delete.
  settings.delete_cache = ReadRuntimeOptionBool(options, "DeleteCache", false) && !no_disk_cache;
  settings.enable_print_preview = ReadRuntimeOptionBool(options, "EnablePrintPreview", true);
  settings.mute_audio = ReadRuntimeOptionBool(options, "MuteAudio", false);
  // Set only when true; otherwise the EngineSettings default stays.
  if (ReadRuntimeOptionBool(options, "SmoothScrolling", false)) settings.smooth_scrolling = true;
  settings.developer_tools = ReadRuntimeOptionBool(options, "DeveloperTools", false);

  // The profile: in memory without a disk cache; else "<name>/crm/" beside the executable
  // (portmod) or in the user's local application data. Without "cache" the name comes from the
  // publication's PubID, so publications never share cookies and storage.
  if (!no_disk_cache) {
    // The base ends in a slash either way, so ProfileFolder can join a name onto it.
    const std::string base = ReadRuntimeOptionBool(options, "portmod", false)
                                 ? WithTrailingSlash(inputs.executable_folder)
                                 : WithTrailingSlash(os::LocalAppDataFolder(inputs.folders));
    settings.cache_folder = ProfileFolder(base, {ReadRuntimeOptionText(options, "cache", ""), inputs.publication_id});
    std::error_code error;
    // Acts only when an environment is given, vitportmod is on and the folder is not already a
    // directory. The error_code overload keeps is_directory from throwing.
    if (inputs.environment != nullptr && ReadRuntimeOptionBool(options, "vitportmod", false) &&
        !std::filesystem::is_directory(settings.cache_folder, error)) {
      try {
        // On success the folder becomes the environment's mapped path. A false return or an
        // exception leaves the plain path.
        if (inputs.environment->CreateVirtualDirectory(settings.cache_folder))
          settings.cache_folder = WithTrailingSlash(inputs.environment->MapPath(settings.cache_folder).string());
      } catch (const std::exception&) {
        // Left to the engine, which makes the folder itself.
      }
    }
  }

  // The integer is cast to 16 bits, so only a result other than 99 after the cast sets the log
  // file. For example, -1 becomes 65535 and gives "<executable folder>cefdebug.log".
  const auto severity = static_cast<uint16_t>(ReadRuntimeOptionInteger(options, "LogSeverity", kNoLogSeverity));
  settings.log_severity = severity;
  if (severity != kNoLogSeverity) settings.log_file = WithTrailingSlash(inputs.executable_folder) + "cefdebug.log";
  settings.user_agent = ReadRuntimeOptionText(options, "CustomUserAgent", "");
  settings.persist_session_cookies =
      ReadRuntimeOptionBool(options, "PersistSessionCookies", settings.persist_session_cookies);
  settings.locale = ReadRuntimeOptionText(options, "DefLocale", "en-US");
  settings.enable_media_stream = ReadRuntimeOptionBool(options, "EnableMediaStream", true);
  settings.enable_speech_input = ReadRuntimeOptionBool(options, "EnableSpeechInput", false);
  return settings;
}

std::optional<os::InstanceLock> ClaimProfileFolder(engine::EngineSettings& settings, std::string* problem) {
  // An in-memory profile has no folder to lock.
  if (settings.cache_folder.empty()) return std::nullopt;
  std::filesystem::path folder = settings.cache_folder;
  // A trailing slash leaves an empty filename. For example, "/a/P1/crm/" becomes "/a/P1/crm", so
  // the lock file is "/a/P1/crm.lock" beside the folder rather than inside it.
  if (folder.filename().empty()) folder = folder.parent_path();
  try {
    // Only the parent is created, so that the lock file can be made; the profile folder itself is
    // left to the engine.
    std::filesystem::create_directories(folder.parent_path());
    auto lock = os::InstanceLock::TryAcquire(folder.string() + ".lock");
    // When the lock is held elsewhere, the profile moves to memory, and delete_cache is turned off
    // because no folder remains to clear.
    if (!lock) {
      if (problem)
        *problem =
            "the engine profile " + settings.cache_folder + " is in use; this instance keeps its profile in memory";
      settings.cache_folder.clear();
      settings.delete_cache = false;
    }
    return lock;
  } catch (const std::exception& error) {
    // On an exception the settings keep their folder without any lock.
    if (problem) *problem = std::string("the engine profile could not be locked: ") + error.what();
    return std::nullopt;
  }
}

}  // namespace kestrune
