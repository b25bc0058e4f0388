// The main window's side of navigation and popups: its browser's before-browse and before-popup
// events through the shell's one navigation filter, the popup windows it makes on demand, their
// counting and closing.
#include <algorithm>
#include <exception>

#include "publication/settings_reader.h"
#include "windows/main_window/main_window.h"
#include "windows/popup_window.h"
#include "windows/window_host.h"

namespace kestrune {

namespace {

bool IsEngineInternalPage(const std::string& url) {
  for (std::string_view prefix : {"chrome://", "chrome-untrusted://", "chrome-extension://"}) {
    if (url.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

}  // namespace

NavigationFilter& Tfview::Navigation() {
  // Built on first use and kept for the window's life.
  if (!navigation_) {
    navigation_ = std::make_unique<NavigationFilter>(NavigationFilterServices{
        .application = application_,
        .host = host_,
        .launcher = hooks_.launcher,
        .run_script_link =
            [this, alive = lifetime_.watch()](const std::string& url) {
              // The filter can call back after the window is gone or closed; the watch tells
              // which.
              if (!alive.Alive() || closed_) return;
              try {
                // crm_ as the sender lets a link with no unit use the viewer's script first; the
                // one parameter is an empty string.
                ExecuteScriptForm(crm_, url, {""});
              } catch (const std::exception& error) {
                // A script's exception is shown to the user instead of escaping into the filter.
                ShowException(error.what());
              }
            },
        .publication_base_url = [this] { return InternalBaseUrl(); },
        .executable_folder = {},
    });
  }
  return *navigation_;
}

void Tfview::ShowNavigation(engine::Browser& browser, const engine::NavigationInfo& navigation) {
  if (application_.IsTerminating() || needs_to_be_closed_) return;
  // For the main browser, the loader bar shows except for automatic subframe loads and the
  // engine's own pages; for a popup's browser, its window is shown and raised.
  if (crm_ && browser.Identifier() == crm_id_) {
    if (navigation.transition != engine::kTransitionAutoSubframe && !IsEngineInternalPage(navigation.url))
      ShowLoaderBar(true);
  } else if (ui::Window* window = GetParentWindow(browser)) {
    if (!window->IsVisible()) window->Show();
    window->BringToFront();
  }
}

engine::PopupPlacement Tfview::OpenPopupWindow() { return CreateClientHandler(); }

engine::PopupPlacement Tfview::CreateClientHandler() {
  // An empty placement is returned while anything is closing.
  if (closed_ || needs_to_be_closed_ || closing_children_ || host_.Closing()) return {};
  // Each popup gets a window of its own, made now: two popups asked for at once both open.
  return NewChildForm().CreateClientHandler();
}

TChildForm& Tfview::NewChildForm() {
  // The lock keeps this push from meeting ChildFormDestroyed's erase. The serial grows with each
  // form, so a serial names one form.
  std::lock_guard lock(child_forms_mutex_);
  child_forms_.push_back(std::make_unique<TChildForm>(application_, engine_, *this, host_, ++next_child_serial_));
  return *child_forms_.back();
}

// Null when the form was destroyed, which a posted serial has to expect.
TChildForm* Tfview::FindChildForm(int serial) const {
  for (const auto& child : child_forms_) {
    if (child->Serial() == serial) return child.get();
  }
  return nullptr;
}

// The serial, not a pointer, is posted because the form may be destroyed before the message
// arrives.
void Tfview::PostShowChildForm(int serial) { form_->PostMessage(ui::kMsgShowPreparedChildForm, serial); }

void Tfview::OpenLinkInPopup(const std::string& url) {
  if (closed_ || needs_to_be_closed_ || closing_children_) return;
  TChildForm& child = NewChildForm();
  const ui::Rect main = form_->Bounds();
  // Two thirds of the main window: a 1200×900 window gives an 800×600 client area.
  child.Form().SetClientSize(main.width * 2 / 3, main.height * 2 / 3);
  if (!child.OpenUrl(url, EngineBrowserSettings(options_, default_text_encoding_))) {
    // A form whose URL fails to open is removed right away and never shown.
    ChildFormDestroyed(child.Serial());
    return;
  }
  PostShowChildForm(child.Serial());
}

void Tfview::ShowPreparedChildForm(int serial) {
  TChildForm* child = FindChildForm(serial);
  // Forms that are closing, or already destroyed, are not shown.
  if (!child || child->FClosing || closed_) return;
  child->ApplyPopupFeatures();
  child->Form().Show();
  child->Form().BringToFront();
}

int Tfview::PopupChildCount() const {
  return static_cast<int>(std::count_if(child_forms_.begin(), child_forms_.end(), [](const auto& child) {
    // Forms not yet initialized or already closed are not counted.
    return child->FClientInitialized && !child->Form().IsClosed();
  }));
}

void Tfview::CloseChildForms(bool force) {
  for (const auto& child : child_forms_) {
    // Forms that are not initialized or already closing are skipped, so none is asked twice.
    if (child->FClientInitialized && !child->FClosing) child->RequestClose(force);
  }
}

void Tfview::ChildFormDestroyed(int serial) {
  {
    std::lock_guard lock(child_forms_mutex_);
    std::erase_if(child_forms_, [serial](const auto& child) { return child->Serial() == serial; });
  }
  // While the children are being closed, the last one gone closes the main form.
  if (closing_children_ && PopupChildCount() == 0 && !closed_) form_->Close();
}

bool Tfview::HandlePopupMessage(const ui::Message& message) {
  switch (message.id) {
    case ui::kMsgShowPreparedChildForm:
      ShowPreparedChildForm(static_cast<int>(message.wparam));
      return true;
    case ui::kMsgChildFormDestroyed:
      ChildFormDestroyed(static_cast<int>(message.wparam));
      return true;
    default:
      // Other messages return false, so the caller handles them.
      return false;
  }
}

}  // namespace kestrune
