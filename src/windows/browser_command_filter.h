// The filter of the browser's own commands (browser_events.h numbering): every command is
// stopped unless it is listed and its condition holds. The main window, its popups and the
// HTML dialogs all consult the main window's actions through it.
#pragma once

namespace kestrune {

struct BrowserCommandState {
  // Publication variable "kvrnochromecmdover" is "1": the history and reload commands stop.
  bool history_commands_off = false;
  bool printing_blocked = false;  // general setting "bloppx"
  bool print_visible = true;
  bool copy_visible = true;
  bool paste_visible = true;
  bool find_visible = true;
  bool zoom_in_visible = true;
  bool developer_tools = false;  // runtime option "DeveloperTools"
};

// true: the command runs.
bool BrowserCommandRuns(int command, const BrowserCommandState& state);

}  // namespace kestrune
