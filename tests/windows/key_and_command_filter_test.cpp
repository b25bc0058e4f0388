// The decisions of the main window's key filter, browser-command filter and status link filter.
#include <gtest/gtest.h>

#include "platform/engine/browser_events.h"
#include "windows/browser_command_filter.h"
#include "windows/key_filter.h"
#include "windows/status_link_filter.h"

namespace kestrune {
namespace {

using engine::KeyEvent;
using engine::KeyEventKind;
// Control alone as the modifier mask. The Ctrl+Shift cases combine it with the Shift bit, to show
// whether a rule needs exactly Control or accepts Control among other modifiers.
constexpr uint32_t kCtrl = engine::kModifierControl;
// Zoom keys act on key-up, while F11 and the copy and paste keys act on key-down, so each case
// names its kind. A zoom key on key-down is left to the engine.
constexpr auto kDown = KeyEventKind::kRawKeyDown;
constexpr auto kUp = KeyEventKind::kKeyUp;
using A = KeyFilterAction;

// One row of the key table: a label for the trace, the raw event, the window's state and the
// decision FilterKey must return, given as whether the key is taken and which action runs.
struct KeyCase {
  const char* what;
  KeyEvent event;
  KeyFilterState state;
  KeyFilterDecision expected;
};

// Takes hidden flags, true meaning hidden, and stores their negation, because the state holds
// visibility with full screen first. The cases pass 0 for shown, so Hidden(0, 0, 0, true, 0) hides
// only copy and leaves full screen off.
KeyFilterState Hidden(bool zoom_in, bool zoom_out, bool reset, bool copy, bool paste, bool full_screen = false) {
  return {full_screen, !zoom_in, !zoom_out, !reset, !copy, !paste};
}
// A value-initialized state, which the cases treat as nothing hidden and not in full screen.
const KeyFilterState kAllVisible{};
// Sets only the first member, full screen, and leaves the rest as in kAllVisible.
const KeyFilterState kFullScreen{true};

// A decision of taken with kNone swallows the key without any action. That happens to a hidden
// zoom key on key-up, and to Ctrl+C, Ctrl+A or Ctrl+V whose action is hidden. Copy is swallowed
// only outside an editable field, given by the event's fourth value. Hidden paste is swallowed
// even inside one. Copy needs exactly Control, while zoom accepts Control with other modifiers.
TEST(KeyFilter, EachKeyWithItsActionVisibleAndHidden) {
  const KeyCase cases[] = {
      {"F11 enters full screen", {kDown, 0, 122}, kAllVisible, {true, A::kEnterFullScreen}},
      {"F11 in full screen is left alone", {kDown, 0, 122}, kFullScreen, {false, A::kNone}},
      {"F11 on key-up is left alone", {kUp, 0, 122}, kAllVisible, {false, A::kNone}},
      {"Escape in full screen leaves it", {kUp, 0, 27}, kFullScreen, {true, A::kLeaveFullScreen}},
      {"Escape outside full screen is left alone", {kUp, 0, 27}, kAllVisible, {false, A::kNone}},
      {"Ctrl+pad plus zooms in", {kUp, kCtrl, 107}, kAllVisible, {true, A::kZoomIn}},
      {"Ctrl+pad plus hidden is still taken", {kUp, kCtrl, 107}, Hidden(true, 0, 0, 0, 0), {true, A::kNone}},
      {"Ctrl+pad minus zooms out and is taken", {kUp, kCtrl, 109}, kAllVisible, {true, A::kZoomOut}},
      {"Ctrl+pad minus hidden", {kUp, kCtrl, 109}, Hidden(0, true, 0, 0, 0), {true, A::kNone}},
      {"Ctrl+pad 0 resets zoom", {kUp, kCtrl, 96}, kAllVisible, {true, A::kResetZoom}},
      {"Ctrl+pad 0 hidden", {kUp, kCtrl, 96}, Hidden(0, 0, true, 0, 0), {true, A::kNone}},
      {"Ctrl+Shift+pad plus counts Control among others",
       {kUp, kCtrl | engine::kModifierShift, 107},
       kAllVisible,
       {true, A::kZoomIn}},
      {"pad plus without Control", {kUp, 0, 107}, kAllVisible, {false, A::kNone}},
      {"Ctrl+pad plus on key-down", {kDown, kCtrl, 107}, kAllVisible, {false, A::kNone}},
      {"Ctrl+C with copy visible", {kDown, kCtrl, 67}, kAllVisible, {false, A::kNone}},
      {"Ctrl+C with copy hidden", {kDown, kCtrl, 67}, Hidden(0, 0, 0, true, 0), {true, A::kNone}},
      {"Ctrl+C hidden, in full screen", {kDown, kCtrl, 67}, Hidden(0, 0, 0, true, 0, true), {true, A::kNone}},
      {"Ctrl+A with copy hidden", {kDown, kCtrl, 65}, Hidden(0, 0, 0, true, 0), {true, A::kNone}},
      {"Ctrl+C hidden in an editable field", {kDown, kCtrl, 67, true}, Hidden(0, 0, 0, true, 0), {false, A::kNone}},
      {"Ctrl+Shift+C is not exactly Control",
       {kDown, kCtrl | engine::kModifierShift, 67},
       Hidden(0, 0, 0, true, 0),
       {false, A::kNone}},
      {"Ctrl+V with paste hidden", {kDown, kCtrl, 86}, Hidden(0, 0, 0, 0, true), {true, A::kNone}},
      {"Ctrl+V hidden in an editable field", {kDown, kCtrl, 86, true}, Hidden(0, 0, 0, 0, true), {true, A::kNone}},
      {"Ctrl+V with paste visible", {kDown, kCtrl, 86, true}, kAllVisible, {false, A::kNone}},
      {"Ctrl+V hidden copy does not matter", {kDown, kCtrl, 86}, Hidden(0, 0, 0, true, 0), {false, A::kNone}},
      {"a plain key", {kDown, 0, 65}, Hidden(true, true, true, true, true), {false, A::kNone}},
  };
  // SCOPED_TRACE puts the case's label on any failure inside the loop, since all rows share one
  // EXPECT.
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FilterKey(c.event, c.state), c.expected);
  }
}

// Each state differs from the default in a single respect. One row therefore shows whether a
// command runs under the default, with history commands off, with printing blocked, with five
// actions hidden, and with developer tools on.
TEST(BrowserCommandFilter, ListedCommandsRunUnderTheirConditionAndAllOthersStop) {
  const BrowserCommandState open{};
  BrowserCommandState history_off;
  history_off.history_commands_off = true;
  BrowserCommandState blocked;
  blocked.printing_blocked = true;
  BrowserCommandState hidden;
  // One chained assignment hides print, copy, paste, find and zoom in together.
  hidden.print_visible = hidden.copy_visible = hidden.paste_visible = hidden.find_visible = hidden.zoom_in_visible =
      false;
  BrowserCommandState devtools;
  devtools.developer_tools = true;
  struct Case {
    int command;
    bool open, history_off, blocked, hidden, devtools;
  };
  // Rows that are false in every column stop in every state. 40004 runs only once developer tools
  // are on, and 0, which is in no list, always stops. Turning history off stops the first group
  // and spares the rest. Blocking printing stops only 35003. Hiding the actions stops 35003 and
  // the 36000 to 38003 group.
  const Case cases[] = {
      {33000, true, false, true, true, true},     {33001, true, false, true, true, true},
      {33002, true, false, true, true, true},     {33003, true, false, true, true, true},
      {33004, false, false, false, false, false}, {33006, true, false, true, true, true},
      {34030, true, false, true, true, true},     {35012, true, false, true, true, true},
      {35003, true, true, false, false, true},    {36000, true, true, true, false, true},
      {36001, true, true, true, false, true},     {36002, false, false, false, false, false},
      {36003, true, true, true, false, true},     {37000, true, true, true, false, true},
      {37003, true, true, true, false, true},     {37004, false, false, false, false, false},
      {38000, true, true, true, false, true},     {38003, true, true, true, false, true},
      {40004, false, false, false, false, true},  {0, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(BrowserCommandRuns(c.command, open), c.open);
    EXPECT_EQ(BrowserCommandRuns(c.command, history_off), c.history_off);
    EXPECT_EQ(BrowserCommandRuns(c.command, blocked), c.blocked);
    EXPECT_EQ(BrowserCommandRuns(c.command, hidden), c.hidden);
    EXPECT_EQ(BrowserCommandRuns(c.command, devtools), c.devtools);
  }
}

// FilterStatusText takes the text, the resting text shown in place of a hidden link, the tag, and
// the internal http and https prefixes.
TEST(StatusLinkFilter, EachTagHidesItsLinks) {
  constexpr const char* kHttp = "http://kestrune.invalid/";
  constexpr const char* kHttps = "https://kestrune.invalid/";
  constexpr const char* kRest = "Ready";
  struct Case {
    const char* text;
    const char* tag0;
    const char* tag1;
    const char* tag2;
    const char* tag3;
  };
  // Tag 0 shows every text. Tag 1 shows only internal http links and the listed schemes, and tag 2
  // shows the other web and mail links and hides those. Tag 3 hides all links. An empty text gives
  // the resting text under every tag, and a file: path passes every filter.
  const Case cases[] = {
      {"", kRest, kRest, kRest, kRest},
      {"https://example.com/a", "https://example.com/a", kRest, "https://example.com/a", kRest},
      {"HTTP://example.com/", "HTTP://example.com/", kRest, "HTTP://example.com/", kRest},
      {"mailto:a@b.c", "mailto:a@b.c", kRest, "mailto:a@b.c", kRest},
      {"ftps://example.com/", "ftps://example.com/", kRest, "ftps://example.com/", kRest},
      {"http://kestrune.invalid/p.htm", "http://kestrune.invalid/p.htm", "http://kestrune.invalid/p.htm", kRest, kRest},
      // An https link to the internal host counts as external for Tag 1.
      {"https://kestrune.invalid/p.htm", "https://kestrune.invalid/p.htm", kRest, kRest, kRest},
      {"tzv://x/p.htm", "tzv://x/p.htm", "tzv://x/p.htm", kRest, kRest},
      {"DODUDIZU://Main.Run", "DODUDIZU://Main.Run", "DODUDIZU://Main.Run", kRest, kRest},
      {"zvexternal://a", "zvexternal://a", "zvexternal://a", kRest, kRest},
      {"zvopenext://a", "zvopenext://a", "zvopenext://a", kRest, kRest},
      {"zvopenit://a", "zvopenit://a", "zvopenit://a", kRest, kRest},
      {"file:///tmp/a.txt", "file:///tmp/a.txt", "file:///tmp/a.txt", "file:///tmp/a.txt", "file:///tmp/a.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FilterStatusText(c.text, kRest, 0, kHttp, kHttps), c.tag0);
    EXPECT_EQ(FilterStatusText(c.text, kRest, 1, kHttp, kHttps), c.tag1);
    EXPECT_EQ(FilterStatusText(c.text, kRest, 2, kHttp, kHttps), c.tag2);
    EXPECT_EQ(FilterStatusText(c.text, kRest, 3, kHttp, kHttps), c.tag3);
  }
}

}  // namespace
}  // namespace kestrune
