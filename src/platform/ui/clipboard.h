// The desktop's clipboard as text. Main thread only; without a display nothing is put and
// nothing is read.
#pragma once

#include <optional>
#include <string>

namespace kestrune::ui {

// Puts UTF-8 text on the clipboard.
void PutClipboardText(const std::string& text);
// The clipboard's text when it offers text, else nothing. Serves the main loop while the owner
// of the clipboard answers.
std::optional<std::string> ReadClipboardText();

}  // namespace kestrune::ui
