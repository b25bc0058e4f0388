// Open and save file dialogs: the settings a caller gives (title, folder, proposed name,
// filters, overwrite prompt) and a modal run that returns the chosen path or nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestrune::ui {

class Window;

// kFolder chooses a folder (with a button to create one); filters and file names do not apply.
enum class FileDialogKind { kOpen, kSave, kFolder };

struct FileFilter {
  std::string name;                   // "Text files"
  std::vector<std::string> patterns;  // "*.txt"
};

struct FileDialogOptions {
  std::string title;      // empty: "Open" or "Save As"
  std::string folder;     // the folder shown first; empty: the toolkit's choice
  std::string file_name;  // the name proposed (a save dialog) or selected (an open dialog)
  std::vector<FileFilter> filters;
  bool overwrite_prompt = false;  // a save dialog asks before a chosen file is replaced
};

class FileDialog {
 public:
  virtual ~FileDialog() = default;
  virtual FileDialogKind Kind() const = 0;
  FileDialogOptions& Options() { return options_; }
  const FileDialogOptions& Options() const { return options_; }
  // Runs the dialog modally over owner (may be null); the main loop keeps serving posted work
  // meanwhile. Returns the chosen file's path, or nothing when the user cancelled. Main thread
  // only.
  virtual std::optional<std::string> Execute(Window* owner) = 0;

 private:
  FileDialogOptions options_;
};

// The title a dialog shows when its options give none.
inline const char* DefaultFileDialogTitle(FileDialogKind kind) {
  return kind == FileDialogKind::kSave ? "Save As" : kind == FileDialogKind::kFolder ? "Select Folder" : "Open";
}

}  // namespace kestrune::ui
