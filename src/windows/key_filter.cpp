/*
 * Decides for each key event whether the main window takes it and which action the caller runs;
 * the rules are tried in order and the first that matches returns.
 */
#include "windows/key_filter.h"

namespace kestrune {

using engine::KeyEventKind;

KeyFilterDecision FilterKey(const engine::KeyEvent& event, const KeyFilterState& state) {
  // Only a raw key-down and only outside full screen; in full screen F11 reaches the page.
  if (!state.full_screen && event.kind == KeyEventKind::kRawKeyDown && event.key_code == kKeyF11) {
    return {true, KeyFilterAction::kEnterFullScreen};
  }
  if (event.kind == KeyEventKind::kKeyUp && (event.modifiers & engine::kModifierControl)) {
    // Each zoom key is taken whether its action runs or not: passed on, the engine would zoom
    // a second time.
    switch (event.key_code) {
      case kKeyNumPadPlus:
        // A zoom key whose action is hidden is still taken, with no action.
        return {true, state.zoom_in_visible ? KeyFilterAction::kZoomIn : KeyFilterAction::kNone};
      case kKeyNumPadMinus:
        return {true, state.zoom_out_visible ? KeyFilterAction::kZoomOut : KeyFilterAction::kNone};
      case kKeyNumPad0:
        return {true, state.reset_zoom_visible ? KeyFilterAction::kResetZoom : KeyFilterAction::kNone};
      default:
        break;
    }
  }
  if (state.full_screen && event.kind == KeyEventKind::kKeyUp && event.key_code == kKeyEscape) {
    return {true, KeyFilterAction::kLeaveFullScreen};
  }
  // Modifiers must equal Control alone, so Ctrl+Shift+C is not matched.
  if (event.kind == KeyEventKind::kRawKeyDown && event.modifiers == engine::kModifierControl) {
    if ((event.key_code == kKeyA || event.key_code == kKeyC) && !event.focus_on_editable_field) {
      // Ctrl+A and Ctrl+C in an editable field always reach the page; elsewhere they are taken
      // only while copy is hidden, which stops the page's own copy.
      return {!state.copy_visible, KeyFilterAction::kNone};
    }
    if (event.key_code == kKeyV) return {!state.paste_visible, KeyFilterAction::kNone};
  }
  // No rule matched: not handled, no action, the page gets the key.
  return {};
}

}  // namespace kestrune
