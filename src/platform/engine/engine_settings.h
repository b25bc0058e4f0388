// What the engine is started with: folders, cache, locale, user agent, log and switches.
#pragma once

#include <string>
#include <vector>

namespace kestrune::engine {

struct EngineSettings {
  std::string engine_files_folder;  // where the engine's own files (web-process extension) live
  std::string cache_folder;         // empty: the profile is kept in memory only
  bool delete_cache = false;        // empty the cache when the engine starts
  std::string locale = "en-US";
  std::string user_agent;  // empty: the engine's own
  int log_severity = 99;   // 99: no log
  std::string log_file;
  bool enable_gpu = false;
  bool enable_media_stream = true;  // capture is possible; each page request still needs a grant
  bool enable_speech_input = false;
  bool mute_audio = false;
  bool smooth_scrolling = false;
  bool enable_print_preview = true;
  bool persist_session_cookies = false;
  bool developer_tools = false;  // the in-process inspector; never a remote debugging port
  // Engine switches from the runtime options ("--disable-gpu" ...): accepted and recorded;
  // those the engine has an equivalent for are applied (docs/platform-engine.md).
  std::vector<std::string> switches;
};

}  // namespace kestrune::engine
