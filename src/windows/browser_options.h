// The main browser's options as the runtime options document gives them: the engine's browser
// settings by name, and the do-not-track, referrer and plug-in flags.
#pragma once

#include <cstdint>
#include <string>

#include "platform/engine/browser_settings.h"
#include "platform/xml/document.h"

namespace kestrune {

// A browser setting's state as stored: 0 the engine's default, 1 enabled, 2 disabled.
enum class OptionState : int32_t { kDefault = 0, kEnabled = 1, kDisabled = 2 };

struct BrowserOptions {
  OptionState Javascript = OptionState::kDefault;
  OptionState JavascriptCloseWindows = OptionState::kDefault;
  OptionState JavascriptAccessClipboard = OptionState::kDefault;
  OptionState JavascriptDomPaste = OptionState::kDefault;
  OptionState ImageLoading = OptionState::kDefault;
  OptionState ImageShrinkStandaloneToFit = OptionState::kDefault;
  OptionState TextAreaResize = OptionState::kDefault;
  OptionState TabToLinks = OptionState::kDefault;
  OptionState LocalStorage = OptionState::kDefault;
  OptionState Databases = OptionState::kDefault;
  OptionState Webgl = OptionState::kDefault;
  OptionState ChromeStatusBubble = OptionState::kDefault;
  OptionState ChromeZoomBubble = OptionState::kDefault;
  uint32_t BackgroundColor = 0;  // ARGB; 0 leaves the engine's own
  int32_t WindowlessFrameRate = 30;
  bool DoNotTrack = false;
  bool SendReferrer = true;
  bool AllowOutdatedPlugins = false;
  // Fixed: the download bubble is never shown and plug-ins are always authorised.
  bool DownloadBubble = false;
  bool AlwaysAuthorizePlugins = true;
};

// Reads the options from the root element of the runtime options document. A value that is
// missing, not a number or out of range leaves the default.
BrowserOptions ReadBrowserOptions(const xml::Document& runtime_options);

// The engine settings the main browser is created with: every state that is not the default,
// the default text encoding (empty: the engine's), the background colour unless its alpha is 0
// (a windowed browser cannot be transparent: the engine's own colour stays), do-not-track.
// The status and zoom bubbles, the frame rate, the referrer and plug-in flags have no engine
// setting.
engine::BrowserSettings EngineBrowserSettings(const BrowserOptions& options, const std::string& default_text_encoding);

}  // namespace kestrune
