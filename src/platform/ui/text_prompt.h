// A modal question for one or more lines of text (a page's prompt, a user name and password,
// a script's input box): a title, a message, the fields, and OK / Cancel buttons.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestrune::ui {

struct TextField {
  std::string label;  // shown before the field; may be empty
  std::string value;  // the text the field starts with
  bool masked = false;
};

struct TextPromptRequest {
  std::string title;
  std::string message;  // shown above the fields; may be empty
  std::vector<TextField> fields;
  std::string ok_caption = "OK";
  std::string cancel_caption = "Cancel";
};

// The fields' texts in order when the user confirmed (OK or Enter), nothing when cancelled
// (Cancel, Escape, the window's close button, or the application ending).
using TextPromptAnswer = std::optional<std::vector<std::string>>;

}  // namespace kestrune::ui
