/*
 * Builds the one-field text question and asks it through the application, with OK and Cancel
 * captions from the host's localized strings.
 */
#include "windows/input_box.h"

#include "windows/window_host.h"

namespace kestrune {

ui::TextPromptRequest Tfinput::Question(const std::string& query, const std::string& title,
                                        const std::string& default_answer, const std::string& ok_caption,
                                        const std::string& cancel_caption) {
  ui::TextPromptRequest request;
  request.title = title;
  // "*secret" shows "secret" and hides the typing; "*" alone gives an empty message.
  const bool hidden = !query.empty() && query.front() == '*';
  request.message = hidden ? query.substr(1) : query;
  request.fields.push_back({"", default_answer, hidden});
  request.ok_caption = ok_caption;
  request.cancel_caption = cancel_caption;
  return request;
}

std::string Tfinput::Ask(const std::string& query, const std::string& title, const std::string& default_answer,
                         ui::Window* owner) {
  ui::TextPromptRequest request =
      Question(query, title, default_answer, host_.GetLocalString("SOK"), host_.GetLocalString("SCancel"));
  if (hide_splash_) hide_splash_();
  ui::TextPromptAnswer answer = application_.AskForText(request, owner);
  // No answer, or an answer without fields, gives an empty text, the same as a cancel.
  if (!answer || answer->empty()) return {};
  return answer->front();
}

}  // namespace kestrune
