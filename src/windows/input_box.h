// The input box `Tfinput`: a modal question for one line of text, plain or hidden, with OK and
// Cancel buttons captioned from the publication's localized strings. Enter answers OK; Cancel,
// Escape and the window's close button answer with an empty text.
#pragma once

#include <functional>
#include <string>

#include "platform/ui/ui.h"

namespace kestrune {

class WindowHost;

class Tfinput {
 public:
  // hide_splash hides the start-up splash window before asking (may be empty).
  Tfinput(ui::Application& application, WindowHost& host, std::function<void()> hide_splash = {})
      : application_(application), host_(host), hide_splash_(std::move(hide_splash)) {}

  // A query that begins with "*" asks for hidden text; that one star is not shown.
  static ui::TextPromptRequest Question(const std::string& query, const std::string& title,
                                        const std::string& default_answer, const std::string& ok_caption,
                                        const std::string& cancel_caption);

  // Hides the splash window, asks over owner (may be null) and returns the answer: the typed
  // text, or empty when cancelled.
  std::string Ask(const std::string& query, const std::string& title, const std::string& default_answer,
                  ui::Window* owner = nullptr);

 private:
  ui::Application& application_;
  WindowHost& host_;
  std::function<void()> hide_splash_;
};

}  // namespace kestrune
