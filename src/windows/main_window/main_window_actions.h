// The main window's sixteen actions: name, caption (a localized-string key between percent
// signs), visibility and enabled state. The UI scripts hide the ones a publication does not
// offer; the key filter and the browser-command filter consult the same visibility.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/ui/find_dialog.h"

namespace kestrune {

enum class ActionId : size_t {
  kBack,
  kForward,
  kReload,
  kGoHome,
  kPrint,
  kPrintToPDF,
  kFind,
  kSelectAll,
  kCopy,
  kCut,
  kPaste,
  kZoomIn,
  kZoomOut,
  kResetZoom,
  kAbout,
  kExitApp,
};
inline constexpr size_t kActionCount = 16;

struct WindowAction {
  std::string_view name;  // "ActionBack"
  std::string caption;    // "%SBack%"
  bool visible = true;
  bool enabled = true;
};

class MainWindowActions {
 public:
  MainWindowActions();
  WindowAction& operator[](ActionId id) { return actions_[static_cast<size_t>(id)]; }
  const WindowAction& operator[](ActionId id) const { return actions_[static_cast<size_t>(id)]; }
  bool Visible(ActionId id) const { return (*this)[id].visible; }
  // The action named name (ASCII case-insensitive), or null.
  WindowAction* Find(std::string_view name);
  // The id of the action named name; false when there is none.
  bool IdOf(std::string_view name, ActionId& id) const;

 private:
  std::array<WindowAction, kActionCount> actions_;
};

// Runs JavaScript in a frame that makes its images non-draggable (runtime option
// "DisableImgDragDrop"); the popup windows use it too.
inline constexpr std::string_view kDisableImageDraggingScript =
    "let imgs = document.querySelectorAll(\"img\"); for (let i=0; i<imgs.length; i++) { imgs[i].draggable = false; } ";

class Tfview;

// Hands the find dialog's events to the window.
class MainWindowFindEvents final : public ui::FindDialogEvents {
 public:
  explicit MainWindowFindEvents(Tfview& window) : window_(window) {}
  void OnFind(const ui::FindRequest& request) override;
  void OnFindClose() override;

 private:
  Tfview& window_;
};

// The form's popup menu as the component model gives it to the window (the UI scripts build
// it); the window only shows and hides its items and opens it.
class FormPopupMenu {
 public:
  virtual ~FormPopupMenu() = default;
  virtual int ItemCount() const = 0;
  virtual int ItemTag(int index) const = 0;
  virtual void SetItemVisible(int index, bool visible) = 0;
  // Opens the menu at the mouse pointer.
  virtual void PopupAtPointer() = 0;
};

}  // namespace kestrune
