/*
 * Keeps the open dialog's page behind a mutex: Open replaces it, Close clears it, and
 * DialogPageSnapshot returns a copy, or nullopt while closed.
 */
#include "scheme/scheme_dialog_page.h"

namespace kestrune {

void HtmlDialogPageSlot::Open(std::string page) {
  std::lock_guard lock(mutex_);
  page_ = std::move(page);
}

void HtmlDialogPageSlot::Close() {
  std::lock_guard lock(mutex_);
  page_.reset();
}

std::optional<std::string> HtmlDialogPageSlot::DialogPageSnapshot() const {
  std::lock_guard lock(mutex_);
  return page_;
}

}  // namespace kestrune
