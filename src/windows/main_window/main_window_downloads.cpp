// The main window's downloads: the publication's filter refuses some MIME types, a save dialog
// proposes the server's file name in the user's downloads folder, the download goes on to the chosen path or is
// cancelled, and the status pane shows its progress.
#include <filesystem>
#include <system_error>

#include "platform/os/files/special_folders.h"
#include "windows/download_name.h"
#include "windows/main_window/main_window.h"
#include "windows/page_dialog_text.h"
#include "windows/window_host.h"

namespace kestrune {

bool Tfview::StartDownload(const engine::DownloadItem& item, std::shared_ptr<engine::DownloadCallback> callback) {
  if (!browser_events_connected_ || needs_to_be_closed_) return false;
  if (DownloadFilterBlocks(host_.DownloadFilter(), item.mime_type)) {
    callback->Cancel();
    application_.main_thread().PostFor(lifetime_, [this] {
      if (closed_) return;
      application_.ShowMessageBox({host_.GetLocalString("SDisabledFeature"), form_->Title(),
                                   ui::MessageKind::kInformation, ui::MessageButtons::kOk});
    });
    return true;
  }
  // The dialog runs from the loop, not inside the engine's event.
  application_.Post([this, alive = lifetime_.watch(), item, callback = std::move(callback)] {
    if (!alive.Alive() || closed_ || closing_main_form_) {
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
  // The toolkit would open in the process's current folder. A downloads folder that is not
  // there yet gives way to the home folder.
  std::string folder = os::DownloadsFolder();
  std::error_code error;
  if (folder.empty() || !std::filesystem::is_directory(folder, error)) folder = os::HomeFolder();
  dialog->Options().folder = folder;
  dialog->Options().overwrite_prompt = true;
  std::optional<std::string> path = dialog->Execute(form_.get());
  if (path && !path->empty()) {
    callback->Continue(*path, false);
  } else {
    callback->Cancel();
  }
}

void Tfview::ShowDownloadProgress(const engine::DownloadItem& item) {
  if (closed_) return;
  if (!item.in_progress) {
    form_->Status().SetText("");
    form_->Status().SetProgress(0);
    return;
  }
  form_->Status().SetText(DownloadProgressText(item));
  form_->Status().SetProgress(item.percent < 0 ? 0 : item.percent);
}

}  // namespace kestrune
