// The fake back end's file dialogs: each run is recorded with its options and answered from the
// application's queue of answers (Cancel when none is left).
#include "support/platform/ui/fake_ui.h"

namespace kestrune::ui {

class FakeFileDialog final : public FileDialog {
 public:
  FakeFileDialog(FakeApplication& application, FileDialogKind kind) : application_(application), kind_(kind) {}
  FileDialogKind Kind() const override { return kind_; }
  std::optional<std::string> Execute(Window* owner) override {
    application_.file_dialogs_.push_back({kind_, Options(), owner});
    if (application_.file_dialog_answers_.empty()) return std::nullopt;
    std::optional<std::string> answer = std::move(application_.file_dialog_answers_.front());
    application_.file_dialog_answers_.pop_front();
    return answer;
  }

 private:
  FakeApplication& application_;
  FileDialogKind kind_;
};

std::unique_ptr<FileDialog> FakeApplication::CreateFileDialog(FileDialogKind kind) {
  return std::make_unique<FakeFileDialog>(*this, kind);
}

std::unique_ptr<FindDialog> FakeApplication::CreateFindDialog(Window&, FindDialogEvents& events) {
  auto dialog = std::make_unique<FakeFindDialog>(events);
  find_dialogs_.push_back(dialog.get());
  return dialog;
}

}  // namespace kestrune::ui
