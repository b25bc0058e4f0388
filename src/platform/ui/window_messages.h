// The shell's own window messages. A window receives them as posted messages on the main
// thread, in the order they were posted; the numbers are the shell's, kept as they are.
#pragma once

#include <cstdint>

namespace kestrune::ui {

inline constexpr uint32_t kMsgShowPendingJsDialog = 0x8101;    // a page's JavaScript dialog waits
inline constexpr uint32_t kMsgShowPreparedChildForm = 0x8A51;  // show the spare popup, prepare the next
inline constexpr uint32_t kMsgChildFormDestroyed = 0x8A52;     // a popup window is gone
inline constexpr uint32_t kMsgBrowserCreated = 0x8A03;         // the window's browser exists
inline constexpr uint32_t kMsgFreeWindowParent = 0x8A06;       // free the browser's host area
// The close request a window posts to itself (the engine reported its browser gone).
inline constexpr uint32_t kMsgClose = 0x0010;

struct Message {
  uint32_t id = 0;
  intptr_t wparam = 0;
  intptr_t lparam = 0;
};

}  // namespace kestrune::ui
