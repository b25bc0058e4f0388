// The main window's downloads: a save dialog proposes the server's file name, and the download
// goes on to the chosen path or is cancelled.
#include "windows/main_window.h"

#include "windows/download_name.h"

namespace kestrune {

bool Tfview::OnBeforeDownload(engine::Browser&, const engine::DownloadItem& item,
                              std::shared_ptr<engine::DownloadCallback> callback) {
  if (!browser_events_connected_ || needs_to_be_closed_) return false;
  // The dialog runs from the loop, not inside the engine's event.
  std::weak_ptr<bool> alive = alive_;
  application_.Post([this, alive, item, callback = std::move(callback)] {
    if (alive.expired() || !*alive.lock() || closed_) {
      callback->Cancel();
      return;
    }
    SaveDownload(item, callback);
  });
  return true;
}

void Tfview::SaveDownload(const engine::DownloadItem& item, const std::shared_ptr<engine::DownloadCallback>& callback) {
  std::unique_ptr<ui::FileDialog> dialog = application_.CreateFileDialog(ui::FileDialogKind::kSave);
  dialog->Options().file_name = SafeDownloadName(item.suggested_name, item.url);
  dialog->Options().overwrite_prompt = true;
  std::optional<std::string> path = dialog->Execute(form_.get());
  if (path && !path->empty()) {
    callback->Continue(*path, false);
  } else {
    callback->Cancel();
  }
}

}  // namespace kestrune
