/*
 * Decides whether a browser command number may run, each listed number or range checking its own
 * flag of the state. The first group obeys history_commands_off, 35003 needs printing unblocked
 * and visible, and any unlisted number returns false.
 */
#include "windows/browser_command_filter.h"

namespace kestrune {

bool BrowserCommandRuns(int command, const BrowserCommandState& state) {
  if ((command >= 33000 && command <= 33003) || command == 33006 || command == 34030 || command == 35012) {
    return !state.history_commands_off;
  }
  if (command == 35003) return !state.printing_blocked && state.print_visible;
  if (command == 36000 || command == 36001) return state.copy_visible;
  if (command == 36003) return state.paste_visible;
  if (command >= 37000 && command <= 37003) return state.find_visible;
  if (command >= 38000 && command <= 38003) return state.zoom_in_visible;
  if (command == 40004) return state.developer_tools;
  return false;
}

}  // namespace kestrune
