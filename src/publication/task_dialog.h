// The modal task dialog and the URL opener the start may need before any window exists; the
// window layer supplies both through PubManagerServices.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrune {

struct TaskDialogButton {
  std::string caption;
  int result = 0;
};

struct TaskDialogContent {
  std::string window_caption;
  std::string title;
  std::string text;  // lines separated by CR LF
  bool warning_icon = false;
  std::vector<TaskDialogButton> buttons;
};

// Shows a task dialog modally without an owner and returns the chosen button's result, nothing
// when the dialog could not be shown.
using TaskDialogRunner = std::function<std::optional<int>(const TaskDialogContent&)>;
// Opens a URL with the desktop's handler; false when that failed.
using UrlOpener = std::function<bool(const std::string& url)>;

}  // namespace kestrune
