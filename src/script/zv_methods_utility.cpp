/*
 * Registers assorted script methods: main-window timers, temporary files, form results, cache
 * clearing, string helpers, clipboard, pattern checks, special folders and MD5 digests. The string
 * helpers work on UTF-16 text. Fields are split by a one-byte separator, and masks become a
 * std::wregex over wide characters after surrogate pairs are joined. Timer methods find a timer by
 * name through FindScriptTimer, which shows a message for unknown names. A few methods accept the
 * call and do nothing.
 */
#include <filesystem>
#include <fstream>
#include <regex>

#include "base/error.h"
#include "platform/os/files/delete_folder_tree.h"
#include "platform/os/files/temp_files.h"
#include "platform/scripter/value.h"
#include "platform/ui/clipboard.h"
#include "platform/ui/ui.h"
#include "publication/system_hooks.h"
#include "script/md5.h"
#include "script/zv_support.h"
#include "windows/main_window/main_window.h"

namespace kestrune {

namespace {

using scripter::Args;
using scripter::CallContext;
using scripter::Variant;

// Finds a timer of the main window by name; a name that is not a component shows the box.
ui::Timer* FindScriptTimer(Tfview& window, const std::string& name) {
  if (ui::Timer* timer = window.FindTimer(name)) return timer;
  // Compares ASCII letters without regard to case and requires equal lengths: "main" matches
  // "MAIN", but "mai" does not.
  const auto same = [&](std::string_view other) {
    return std::equal(name.begin(), name.end(), other.begin(), other.end(),
                      [](char a, char b) { return std::tolower(uint8_t(a)) == std::tolower(uint8_t(b)); });
  };
  // The window itself is found, but is no timer.
  if (same("MAIN") || same(window.WindowName())) return nullptr;
  // The message is shown only when an application exists. In every case the caller gets null and
  // leaves the timer alone.
  if (ui::Application* application = ZvApplication()) {
    ui::MessageBoxRequest box;
    box.text = "Timer " + name + " not found";
    box.caption = ZvPublication() ? ZvPublication()->ApplicationTitle() : "";
    application->ShowMessageBox(box);
  }
  return nullptr;
}

// Replaces the five markup characters with entities and keeps all others: a<b becomes a&lt;b.
// Every ampersand is replaced, so "&amp;" becomes "&amp;amp;".
std::u16string ToHtml(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    switch (c) {
      case u'"':
        out += u"&quot;";
        break;
      case u'&':
        out += u"&amp;";
        break;
      case u'\'':
        out += u"&apos;";
        break;
      case u'<':
        out += u"&lt;";
        break;
      case u'>':
        out += u"&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The engine's texts meet 8-bit data only in UTF-8: a text given where 8-bit data is taken is
// encoded in UTF-8, and UTF-8 data turned back into text reads as that text again. A UTF-8
// string is therefore held as the text it decodes to, and both conversions are the one round
// trip through UTF-8 (a lone surrogate, which UTF-8 cannot carry, becomes U+FFFD).
Variant ThroughUtf8(const Variant& text) { return Variant::FromUtf8(text.ToUtf8()); }

char16_t SeparatorOf(const Variant& value) {
  const std::u16string text = value.ToString();
  // Only the low byte of the first character counts. An empty separator gives 0, and U+20AC gives
  // 0xAC.
  return text.empty() ? char16_t(0) : char16_t(text[0] & 0xFF);
}

// Columns count from 1. For "a;b;c", column 2 passes the first separator and then returns "b".
// Column 4 runs out of separators and gives empty text, as do column 0 and empty input.
std::u16string ExtractField(const std::u16string& text, uint32_t column, char16_t separator) {
  if (text.empty() || column == 0) return {};
  size_t start = 0;
  for (;;) {
    const size_t found = text.find(separator, start);
    if (column == 1) return text.substr(start, found == std::u16string::npos ? std::u16string::npos : found - start);
    if (found == std::u16string::npos) return {};
    --column;
    start = found + 1;
  }
}

// Joins surrogate pairs so that std::wregex sees each such character as one wide character.
std::wstring WideText(std::u16string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    // A high surrogate followed by a low one becomes one code point: D83D DE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600. Unpaired surrogates are copied unchanged.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      out.push_back(static_cast<wchar_t>(0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00)));
      ++i;
    } else {
      out.push_back(static_cast<wchar_t>(c));
    }
  }
  return out;
}

// The mask becomes a regular expression searched for in the text: "#" a digit, "_" a letter,
// "*" a word character; the characters of "[\^$.|?+()" stand for themselves.
bool MatchMaskPattern(std::u16string_view text, std::u16string_view mask) {
  std::wstring pattern;
  for (wchar_t c : WideText(mask)) {
    switch (c) {
      case L'#':
        pattern += L"[0-9]";
        break;
      case L'_':
        // Letters are ASCII plus U+00C0 to U+024F, without U+00D7 and U+00F7, plus U+0370 to
        // U+04FF.
        pattern += L"[A-Za-z\u00C0-\u00D6\u00D8-\u00F6\u00F8-\u024F\u0370-\u03FF\u0400-\u04FF]";
        break;
      case L'*':
        // In ECMAScript syntax \w covers only ASCII letters, digits and underscore, so it is
        // narrower than the letter class above.
        pattern += L"\\w";
        break;
      case L'[':
      case L'\\':
      case L'^':
      case L'$':
      case L'.':
      case L'|':
      case L'?':
      case L'+':
      case L'(':
      case L')':
        pattern += L'\\';
        pattern += c;
        break;
      default:
        pattern += c;
    }
  }
  try {
    // regex_search matches anywhere in the text: mask "##" accepts "a12b". Characters the switch
    // leaves alone, such as "{" or "]", keep their regex meaning. A pattern that fails to compile
    // gives false.
    return std::regex_search(WideText(text), std::wregex(pattern, std::regex::ECMAScript));
  } catch (const std::regex_error&) {
    return false;
  }
}

}  // namespace

void InstallZvUtilityMethods(scripter::Engine& engine) {
  ZvDefine(engine, "StartTimer", [](CallContext&, Args& args) {
    const std::string name = ZvText(args, 0);
    const int32_t interval = ZvInt(args, 1);
    if (Tfview* window = ZvMainWindow()) {
      if (ui::Timer* timer = FindScriptTimer(*window, name)) {
        // The interval is set before starting, so the timer runs with the new interval from the
        // start.
        timer->SetInterval(interval);
        timer->Start();
      }
    }
    return Variant();
  });
  ZvDefine(engine, "StopTimer", [](CallContext&, Args& args) {
    const std::string name = ZvText(args, 0);
    if (Tfview* window = ZvMainWindow())
      if (ui::Timer* timer = FindScriptTimer(*window, name)) timer->Stop();
    return Variant();
  });
  ZvDefine(engine, "GetTemporaryFilename", [](CallContext&, Args&) {
    // The file is made here (0600, exclusive) and handed over existing: a name alone could be
    // taken by another process before the script uses it.
    const std::string folder = ZvRequirePublication("GetTemporaryFilename").PublicationTempFolder();
    if (folder.empty()) ZvFail("GetTemporaryFilename: the publication has no temporary folder");
    return ZvResult(os::CreateTempFileName(folder, "zvf", 0));
  });
  ZvDefine(engine, "SaveFormResultsToFile", [](CallContext&, Args& args) {
    const std::string file = ZvText(args, 0);
    // An empty name writes nothing and returns an empty value.
    if (file.empty()) return Variant();
    // An existing file is truncated. Each form parameter becomes one line ending in CR LF, and
    // with no main window the file is left empty.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) ZvFail("Cannot create file \"" + file + "\"");
    if (Tfview* window = ZvMainWindow())
      for (const std::string& line : window->FormParams()) out << line << "\r\n";
    out.close();
    // Closing flushes the stream first, so write errors that appear only on flush are caught here.
    if (!out) ZvFail("Cannot write file \"" + file + "\"");
    return ZvResult(file);
  });
  ZvDefine(engine, "ClearVirtualCache", [](CallContext&, Args&) {
    ScriptPublication* publication = ZvPublication();
    std::string folder = publication ? publication->PublicationTempFolder() : std::string();
    // Without the publication's own temporary folder there is nothing of ours to clear.
    if (folder.empty() || folder.front() != '/') return Variant();
    // The cache is the "virt" folder under the temporary folder. Option 1 is switched on for the
    // deletion and is left off afterwards, whatever it was before.
    if (folder.back() != '/') folder += '/';
    publication->EnableVirtualOption(1, true);
    os::DeleteFolderTree(folder + "virt");
    publication->EnableVirtualOption(1, false);
    return Variant();
  });
  ZvDefine(engine, "StrToHTML", [](CallContext&, Args& args) { return Variant(ToHtml(ZvText16(args, 0))); });
  ZvDefine(engine, "StrUnicodeToUtf8", [](CallContext&, Args& args) { return ThroughUtf8(args.at(0)); });
  ZvDefine(engine, "StrUtf8ToUnicode", [](CallContext&, Args& args) { return ThroughUtf8(args.at(0)); });
  ZvDefine(engine, "strExtract", [](CallContext&, Args& args) {
    return Variant(
        ExtractField(ZvText16(args, 0), static_cast<uint32_t>(args.at(1).ToInt64()), SeparatorOf(args.at(2))));
  });
  ZvDefine(engine, "strCountExtract", [](CallContext&, Args& args) {
    const std::u16string text = ZvText16(args, 0);
    // Empty text has no fields. Otherwise the count is the number of separators plus one: "a;b;c"
    // gives 3 and "a;" gives 2.
    if (text.empty()) return Variant(uint32_t{0});
    const char16_t separator = SeparatorOf(args.at(1));
    return Variant(static_cast<uint32_t>(1 + std::count(text.begin(), text.end(), separator)));
  });
  ZvDefine(engine, "SetClipboardText", [](CallContext&, Args& args) {
    ui::PutClipboardText(ZvText(args, 0));
    return Variant();
  });
  ZvDefine(engine, "GetClipboardText",
           [](CallContext&, Args&) { return ZvResult(ui::ReadClipboardText().value_or(std::string())); });
  ZvDefine(engine, "CheckPattern",
           [](CallContext&, Args& args) { return Variant(MatchMaskPattern(ZvText16(args, 0), ZvText16(args, 1))); });
  ZvDefine(engine, "GetSpecialFolderPath", [](CallContext&, Args& args) {
    const int32_t folder = ZvInt(args, 0);
    ScriptPublication* publication = ZvPublication();
    // With a publication, its own folder settings are passed along.
    return ZvResult(publication ? GetSpecialFolder(folder, publication->Folders()) : GetSpecialFolder(folder));
  });
  // These three accept the call and do nothing.
  ZvDefine(engine, "ClearIECacheOrHistory", [](CallContext&, Args&) { return Variant(); });
  ZvDefine(engine, "ManageWaitForm", [](CallContext&, Args&) { return Variant(); });
  ZvDefine(engine, "RegInt", [](CallContext&, Args&) { return Variant(); });
  // Both MD5 text variants return the digest as hex text. This one hashes the 8-bit text; the next
  // hashes the UTF-16 text.
  ZvDefine(engine, "MD5OfAString",
           [](CallContext&, Args& args) { return ZvResult(MD5DigestToHex(MD5OfAnsi(ZvText(args, 0)))); });
  ZvDefine(engine, "MD5OfAStringUnicode",
           [](CallContext&, Args& args) { return ZvResult(MD5DigestToHex(MD5OfUnicode(ZvText16(args, 0)))); });
  ZvDefine(engine, "MD5OfAFile", [](CallContext&, Args& args) {
    const std::string path = ZvText(args, 0);
    try {
      // An Error raised while reading the file becomes the script exception EFOpenError with the
      // same message. Other exceptions pass through unchanged.
      return ZvResult(MD5DigestToHex(MD5OfFile(path)));
    } catch (const Error& error) {
      throw scripter::ScriptRaise("EFOpenError", error.what());
    }
  });
}

}  // namespace kestrune
