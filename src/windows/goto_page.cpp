#include "windows/goto_page.h"

#include <algorithm>
#include <exception>
#include <string_view>

#include "base/text.h"
#include "base/url_helpers.h"

namespace kestrune {

namespace {

// A script URL, a URL of the private scheme and one with a protocol are taken as they are;
// anything else is a page of the publication.
bool IsPublicationPagePath(const std::string& url) {
  return url.find("dodudizu:") == std::string::npos && GetUrlProtocol(url).empty() &&
         url.find("tzv:") == std::string::npos;
}

// text as a JavaScript string literal that stays one literal whatever text holds.
std::string JavaScriptString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || c == '"' || c == '\\') {
      out += "\\u00";
      out += kHex[byte >> 4U];
      out += kHex[byte & 0xFU];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string FrameTargetUrl(const std::string& url, const std::string& internal_base_url) {
  std::string result = IsPublicationPagePath(url) ? internal_base_url + url : url;
  std::ranges::replace(result, '\\', '/');
  return result;
}

void GoToPage(const std::string& url, const std::string& target, GoToPageServices& services) {
  const auto log = [&services](const std::string& line) {
    if (services.debug_log) services.debug_log(line);
  };
  try {
    if (EqualsIgnoreAsciiCase(target, kTargetExternal)) {
      services.launcher.OpenWithDefaultProgram(url);
      return;
    }
    if (EqualsIgnoreAsciiCase(target, kTargetNewInstance)) {
      services.launcher.StartProgram(services.publication_file, {"page", url});
      return;
    }
  } catch (const std::exception& error) {
    log(std::string("GoToPage could not start a program: ") + error.what());
    return;
  }
  const std::string whole_url = FrameTargetUrl(url, services.internal_base_url);
  if (IsPublicationPagePath(url) && services.process_pending_messages) {
    services.process_pending_messages();
  }
  MainWindowFrames* window = services.main_window;
  if (!window || !window->BrowserCreated()) return;
  window->LoadUrlInFrame(whole_url, target);
}

std::string FrameLoadScript(const std::string& url, const std::string& frame_name) {
  // A frame of another origin shows no name and no document to this page; the page's own named
  // lookup (w[name]) still finds a direct child of a same-origin window by its name, so such a
  // frame is told apart instead of being missed. Only frames of the page's origin are searched
  // further down.
  return "(function (name, url) {\n"
         "  function mine(w) { try { void w.document; return true; } catch (e) { return false; } }\n"
         "  function find(w) {\n"
         "    var named = null;\n"
         "    try { named = w[name]; } catch (e) {}\n"
         "    for (var i = 0; i < w.length; ++i) {\n"
         "      var child = w[i];\n"
         "      if (child === named || (mine(child) && child.name === name)) return child;\n"
         "    }\n"
         "    for (var j = 0; j < w.length; ++j) {\n"
         "      if (!mine(w[j])) continue;\n"
         "      var found = find(w[j]);\n"
         "      if (found) return found;\n"
         "    }\n"
         "    return null;\n"
         "  }\n"
         "  var frame = find(window);\n"
         "  if (!frame) return 'missing';\n"
         "  if (!mine(frame)) return 'other-origin';\n"
         "  frame.location.href = url;\n"
         "  return 'loaded';\n"
         "})(" +
         JavaScriptString(frame_name) + ", " + JavaScriptString(url) + ")";
}

FrameLoad FrameLoadOutcome(bool ok, const std::string& value) {
  if (!ok) return FrameLoad::kFailed;
  if (value == "loaded") return FrameLoad::kLoaded;
  if (value == "missing") return FrameLoad::kNoSuchFrame;
  if (value == "other-origin") return FrameLoad::kOtherOrigin;
  return FrameLoad::kFailed;
}

std::string FrameLoadFallbackLine(FrameLoad outcome, const std::string& url, const std::string& frame_name) {
  const char* why = "the page could not be asked for its frames";
  if (outcome == FrameLoad::kNoSuchFrame) why = "the page has no frame of that name";
  if (outcome == FrameLoad::kOtherOrigin) why = "that frame shows another origin than its page";
  return "GoToPage: " + url + " loads into the main frame, not the frame \"" + frame_name + "\": " + why + ".";
}

}  // namespace kestrune
