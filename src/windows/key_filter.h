// The main window's key filter: which keys the window takes from the page (full screen by F11
// and Escape, the numeric-pad zoom keys, the copy and paste keys) and what it does with them.
// The visibility of the actions that do the same thing decides.
#pragma once

#include "platform/engine/browser_events.h"

namespace kestrune {

struct KeyFilterState {
  bool full_screen = false;
  bool zoom_in_visible = true;
  bool zoom_out_visible = true;
  bool reset_zoom_visible = true;
  bool copy_visible = true;
  bool paste_visible = true;
};

enum class KeyFilterAction { kNone, kEnterFullScreen, kLeaveFullScreen, kZoomIn, kZoomOut, kResetZoom };

struct KeyFilterDecision {
  bool handled = false;  // the page does not see the key
  KeyFilterAction action = KeyFilterAction::kNone;
  bool operator==(const KeyFilterDecision&) const = default;
};

// The first rule that matches decides; the caller runs the action.
KeyFilterDecision FilterKey(const engine::KeyEvent& event, const KeyFilterState& state);

// Virtual-key codes the filter answers.
inline constexpr int kKeyF11 = 122;
inline constexpr int kKeyEscape = 27;
inline constexpr int kKeyNumPadPlus = 107;
inline constexpr int kKeyNumPadMinus = 109;
inline constexpr int kKeyNumPad0 = 96;
inline constexpr int kKeyA = 65;
inline constexpr int kKeyC = 67;
inline constexpr int kKeyV = 86;
inline constexpr int kKeyPrintScreen = 44;

}  // namespace kestrune
