// File dialogs on GTK 3: a GtkFileChooserDialog run modally over the owner window.
#include "platform/ui/gtk_internal.h"
#include "platform/ui/gtk_native.h"

namespace kestrune::ui {

namespace {

// Each Execute builds a fresh GTK chooser and destroys it before returning, so no GTK object
// outlives a call; kind_ alone picks between save, folder and open behaviour.
class GtkFileDialog final : public FileDialog {
 public:
  GtkFileDialog(GtkUiApplication& application, FileDialogKind kind) : application_(application), kind_(kind) {}
  FileDialogKind Kind() const override { return kind_; }
  std::optional<std::string> Execute(Window* owner) override;

 private:
  GtkUiApplication& application_;
  FileDialogKind kind_;
};

// Answers the chosen local path, or nothing when the dialog is cancelled, closed, ended by Quit,
// or gives no local file name.
std::optional<std::string> GtkFileDialog::Execute(Window* owner) {
  const FileDialogOptions& options = Options();
  const bool save = kind_ == FileDialogKind::kSave;
  const bool folder = kind_ == FileDialogKind::kFolder;
  GtkWindow* parent = nullptr;
  if (owner) {
    // An owner from another back end has no native window, and the dialog then opens without a
    // parent.
    if (GtkWidget* native = NativeWindow(*owner)) parent = GTK_WINDOW(native);
  }
  const std::string title = options.title.empty() ? DefaultFileDialogTitle(kind_) : options.title;
  const GtkFileChooserAction action = save     ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                               : GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* accept = save ? "_Save" : folder ? "_Select" : "_Open";
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), parent, action, "_Cancel", GTK_RESPONSE_CANCEL, accept,
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // Follows a stays-on-top owner so the modal dialog cannot end up hidden beneath it.
  if (owner && owner->StaysOnTop()) gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (folder) gtk_file_chooser_set_create_folders(chooser, TRUE);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, options.overwrite_prompt ? TRUE : FALSE);
  if (!options.folder.empty()) gtk_file_chooser_set_current_folder(chooser, options.folder.c_str());
  // Folder mode ignores file_name; save mode proposes it as the typed name, while open mode
  // selects that file in the chooser.
  if (!options.file_name.empty() && !folder) {
    if (save) {
      gtk_file_chooser_set_current_name(chooser, options.file_name.c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, options.file_name.c_str());
    }
  }
  for (const FileFilter& filter : options.filters) {
    // Folder selection gets no filters at all, so the loop stops at once.
    if (folder) break;
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const std::string& pattern : filter.patterns) gtk_file_filter_add_pattern(gtk_filter, pattern.c_str());
    gtk_file_chooser_add_filter(chooser, gtk_filter);  // the chooser takes the reference
  }
  // gtk_dialog_run serves the default main context, so posted work keeps running meanwhile.
  std::optional<std::string> chosen;
  // Quit makes RunModalDialog answer GTK_RESPONSE_DELETE_EVENT, which is not ACCEPT, so an ending
  // program yields nothing chosen.
  if (application_.RunModalDialog(dialog) == GTK_RESPONSE_ACCEPT) {
    // The name is null when the chosen item has no local path; g_autofree releases the string at
    // scope end.
    g_autofree gchar* name = gtk_file_chooser_get_filename(chooser);
    if (name) chosen = name;
  }
  // Destroyed only after the file name is read, because chooser is the dialog itself.
  gtk_widget_destroy(dialog);
  return chosen;
}

}  // namespace

std::unique_ptr<FileDialog> GtkUiApplication::CreateFileDialog(FileDialogKind kind) {
  return std::make_unique<GtkFileDialog>(*this, kind);
}

}  // namespace kestrune::ui
