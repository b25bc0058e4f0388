// The page of the open HTML dialog, held where request threads can copy it while the main
// thread opens and closes dialogs.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "scheme/scheme_context.h"

namespace kestrune {

class HtmlDialogPageSlot final : public HtmlDialogPageSource {
 public:
  // The dialog's page as it is to be served (its encoding, CR LF line ends).
  void Open(std::string page);
  void Close();
  std::optional<std::string> DialogPageSnapshot() const override;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> page_;
};

}  // namespace kestrune
