// The modeless find dialog of a window: a text, the direction (down by default) and a
// match-case box. Each "Find Next" reports the request; closing it reports that too.
#pragma once

#include <string>

namespace kestrune::ui {

struct FindRequest {
  std::string text;
  bool down = true;
  bool match_case = false;
};

class FindDialogEvents {
 public:
  virtual ~FindDialogEvents() = default;
  virtual void OnFind(const FindRequest& request) {}
  virtual void OnFindClose() {}
};

class FindDialog {
 public:
  virtual ~FindDialog() = default;
  // Shows the dialog (or brings it forward) with the keyboard focus on its text.
  virtual void Show() = 0;
  // Hides it; OnFindClose follows.
  virtual void Close() = 0;
  virtual bool IsVisible() const = 0;
};

}  // namespace kestrune::ui
