// The panels a main window has beside its browser host: the cover panel that hides the host
// while the first page loads ("Please Wait..."), and the developer-tools area under the host
// behind a splitter.
#pragma once

#include <string>

namespace kestrune::ui {

class HostArea;

class WindowPanels {
 public:
  virtual ~WindowPanels() = default;
  // The panel over the browser host, showing caption in the middle.
  virtual void ShowCover(const std::string& caption) = 0;
  virtual void HideCover() = 0;
  virtual bool CoverVisible() const = 0;
  // The area under the browser host (180 pixels high when first shown), with the splitter
  // between them; both hidden until shown.
  virtual HostArea& DevToolsArea() = 0;
  virtual void SetDevToolsVisible(bool visible) = 0;
  virtual bool DevToolsVisible() const = 0;
  // Gives the keyboard focus to the browser host (to the view it holds).
  virtual void FocusBrowserHost() = 0;
};

}  // namespace kestrune::ui
