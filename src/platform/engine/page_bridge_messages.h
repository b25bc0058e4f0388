// The page bridge's messages, one row each: the page function that sends it, what that function
// takes, what the message carries and whether an answer comes back. The web-process extension
// defines its functions and checks their arguments from these rows; the shell's PageBridge
// checks each message it gets against the same row. Header only and standard C++ only: the
// extension is built on its own, without the shell's libraries.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace kestrune::engine {

// One argument of a page function, and so (except the callback) one item of its message.
enum class PageArgument {
  kText,         // a string; goes as text
  kAnyAsText,    // any value; goes as the text JavaScript gives it
  kFlag,         // a boolean; goes as a flag
  kWholeNumber,  // a whole number from 0 to 4294967295; goes as a 32-bit integer
  kCallback,     // a function that gets the answer; not part of the message
};

// What a message item is, as the shell reads it.
enum class PageItem { kText, kInteger, kFlag };

constexpr PageItem ItemOf(PageArgument argument) {
  switch (argument) {
    case PageArgument::kFlag:
      return PageItem::kFlag;
    case PageArgument::kWholeNumber:
      return PageItem::kInteger;
    default:
      return PageItem::kText;
  }
}

enum class PageAnswer {
  kNone,
  kResult,  // "kvrres" [result, key] under the request's id; key: the request's first item
};

// Where the page finds the function: on the global object "kestrune", or as a window function
// that replaces (or adds to) the browser's own.
enum class PageFunctionHome { kBridgeObject, kWindow };

inline constexpr std::size_t kMaxPageArguments = 3;

struct PageBridgeMessage {
  std::string_view function;
  PageFunctionHome home;
  std::string_view name;
  std::array<PageArgument, kMaxPageArguments> arguments;
  std::size_t argument_count = 0;  // the page passes at least this many; extra ones are ignored
  PageAnswer answer;

  // The argument that is the callback, or argument_count when there is none.
  constexpr std::size_t CallbackIndex() const {
    for (std::size_t i = 0; i < argument_count; ++i) {
      if (arguments[i] == PageArgument::kCallback) return i;
    }
    return argument_count;
  }
  // The number of items the message carries (the arguments without the callback).
  constexpr std::size_t ItemCount() const { return argument_count - (CallbackIndex() < argument_count ? 1 : 0); }
  // The kind of item i of the message (i below ItemCount()).
  constexpr PageItem Item(std::size_t i) const {
    std::size_t seen = 0;
    for (std::size_t a = 0; a < argument_count; ++a) {
      if (arguments[a] == PageArgument::kCallback) continue;
      if (seen++ == i) return ItemOf(arguments[a]);
    }
    return PageItem::kText;
  }
};

// Messages of the extension itself, from frames of the shell's own pages only, not page functions:
// window.open with one of the shell's window names [address, name]; a click on a link with one of
// the shell's link schemes or with a target [address, target], sent before the click's navigation,
// and a window the frame opens [address, ""], sent before the window is made;
// and, with the main frame's address, that the page has come to show a frame of another origin [].
inline constexpr std::string_view kWindowTargetMessage = "kvrwintarget";
inline constexpr std::string_view kLinkClickMessage = "kvrlinkclick";
inline constexpr std::string_view kForeignFrameMessage = "kvrforeignframe";

// The shell's only message to the page: the answer [result, key].
inline constexpr std::string_view kPageAnswerMessage = "kvrres";

constexpr PageBridgeMessage PageBridgeRow(std::string_view function, PageFunctionHome home, std::string_view name,
                                          std::initializer_list<PageArgument> arguments, PageAnswer answer) {
  PageBridgeMessage row{function, home, name, {}, 0, answer};
  for (PageArgument argument : arguments) {
    if (row.argument_count < kMaxPageArguments) row.arguments[row.argument_count] = argument;
    ++row.argument_count;  // one too many fails the check below
  }
  return row;
}

inline constexpr auto kPageBridgeMessages = [] {
  using enum PageArgument;
  using enum PageAnswer;
  using enum PageFunctionHome;
  return std::array{
      PageBridgeRow("GotoPage", kBridgeObject, "kvrgoto", {kText, kText}, kNone),
      PageBridgeRow("ShowWinNotif", kBridgeObject, "kvrwinnotif", {kText, kText}, kNone),
      PageBridgeRow("CloseCurrentWindow", kBridgeObject, "kvrclosedlg", {}, kNone),
      PageBridgeRow("RunDODudizuCode", kBridgeObject, "kvrruncode", {kText}, kNone),
      PageBridgeRow("RunDODudizuCom", kBridgeObject, "kvrrunzvs", {kText}, kNone),
      PageBridgeRow("SetGlobalVariable", kBridgeObject, "kvrsetvar", {kText, kAnyAsText, kFlag}, kNone),
      PageBridgeRow("GetString", kBridgeObject, "kvrgetstr", {kText, kCallback}, kResult),
      PageBridgeRow("GetDODudizuCom", kBridgeObject, "kvrgetzvs", {kText, kCallback}, kResult),
      PageBridgeRow("GetGlobalVariable", kBridgeObject, "kvrgetvar", {kText, kText, kCallback}, kResult),
      PageBridgeRow("resizeTo", kWindow, "kvrresizewin", {kWholeNumber, kWholeNumber}, kNone),
      PageBridgeRow("moveTo", kWindow, "kvrmovwin", {kWholeNumber, kWholeNumber}, kNone),
      PageBridgeRow("exportPDF", kWindow, "kvrexportpdf", {kText}, kNone),
  };
}();

// The row of the message called name (names compare exactly), or null.
constexpr const PageBridgeMessage* FindPageBridgeMessage(std::string_view name) {
  for (const PageBridgeMessage& message : kPageBridgeMessages) {
    if (message.name == name) return &message;
  }
  return nullptr;
}

// The rows agree with themselves: one row per name, at most one callback, and a callback
// exactly where an answer comes.
constexpr bool PageBridgeRowsAgree() {
  for (const PageBridgeMessage& message : kPageBridgeMessages) {
    if (message.argument_count > kMaxPageArguments) return false;
    if (FindPageBridgeMessage(message.name) != &message || message.name == kPageAnswerMessage ||
        message.name == kWindowTargetMessage || message.name == kLinkClickMessage ||
        message.name == kForeignFrameMessage)
      return false;
    std::size_t callbacks = 0;
    for (std::size_t i = 0; i < message.argument_count; ++i)
      callbacks += message.arguments[i] == PageArgument::kCallback;
    if (callbacks > 1 || (callbacks == 1) != (message.answer == PageAnswer::kResult)) return false;
    if (message.answer == PageAnswer::kResult && (message.ItemCount() == 0 || message.Item(0) != PageItem::kText))
      return false;  // the answer's key is the first item, a text
  }
  return true;
}
static_assert(PageBridgeRowsAgree());

}  // namespace kestrune::engine
