// The progress dialog, the start-up percentage and the manager's splash window.
#include "app/startup_progress.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/text.h"
#include "publication/pub_manager.h"
#include "publication/settings_reader.h"

namespace kestrune {
namespace {

StartupDisplay* current_display = nullptr;

constexpr std::string_view kSplashFileName = "splash.img";
constexpr std::string_view kSplashEntry = "tzvint\\ecran.img";
constexpr int kLoaderTag = 1;

class DecodedPicture final : public Picture {
 public:
  explicit DecodedPicture(ui::Image image) : image(std::move(image)) {}
  ui::Image image;
};

class BarPainter final : public SplashProgressPainter {
 public:
  explicit BarPainter(ui::ProgressBarLook look) : look(look) {}
  ui::ProgressBarLook look;
};

// The splash form: the window, its kind (tag 1: a loader) and its close timer.
class SplashFormWindow final : public SplashWindow, public ui::SplashEvents {
 public:
  SplashFormWindow(TZVPubManager& manager, ui::Application& application) : manager_(manager) {
    window_ = application.CreateSplashWindow(*this);
    timer_ = application.CreateTimer(manager.SplashTimer.interval_ms, [this] { manager_.SplashTimerElapsed(); });
  }
  ~SplashFormWindow() override {
    timer_.reset();
    window_.reset();
  }

  ui::SplashWindow& window() { return *window_; }
  ui::Timer& timer() { return *timer_; }
  int tag = 0;
  bool click_closes = false;
  bool picture_shown = false;
  bool bar_set = false;
  // The percentage last painted (-1: the empty bar).
  int last_percent = -1;

  void OnShow() override { manager_.SplashFormShow(); }
  void OnClick() override {
    if (click_closes) manager_.SplashTimerElapsed();
  }

 private:
  TZVPubManager& manager_;
  std::unique_ptr<ui::SplashWindow> window_;
  std::unique_ptr<ui::Timer> timer_;
};

SplashFormWindow* FormOf(TZVPubManager& manager) { return dynamic_cast<SplashFormWindow*>(manager.SplashForm.get()); }

void SetSplashTimer(TZVPubManager& manager, bool enabled) {
  manager.SplashTimer.enabled = enabled;
  if (SplashFormWindow* form = FormOf(manager)) {
    if (enabled) {
      form->timer().Start();
    } else {
      form->timer().Stop();
    }
  }
}

std::optional<uint32_t> ParseColour(std::string_view raw) {
  const std::string trimmed = Trim(raw);
  const std::string_view text = trimmed;
  uint32_t value = 0;
  auto parse = [&](std::string_view digits, int base) {
    if (digits.empty()) return false;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    return error == std::errc() && end == digits.data() + digits.size() && value <= 0xFFFFFF;
  };
  if (text.starts_with('#')) {
    if (text.size() != 7 || !parse(text.substr(1), 16)) return std::nullopt;
    return value;
  }
  const bool hex = text.starts_with('$');
  if (!parse(hex ? text.substr(1) : text, hex ? 16 : 10)) return std::nullopt;
  // A form file's colour keeps blue in its high byte.
  return ((value & 0xFF) << 16) | (value & 0xFF00) | ((value >> 16) & 0xFF);
}

// The splash picture's bytes: the data folder's "splash.img" when it can be read whole, else
// the package's image.
std::string SplashBytes(TZVPubManager& manager) {
  const std::string path = manager.DataFolder + std::string(kSplashFileName);
  std::error_code error;
  if (!manager.DataFolder.empty() && std::filesystem::is_regular_file(path, error)) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.bad() && !bytes.empty()) return bytes;
    manager.WriteDebugLog("Splash picture unreadable, the package's is used: " + path);
  }
  try {
    return manager.ExtractPackageEntryToMemory(kSplashEntry).value_or(std::string());
  } catch (const std::exception& failure) {
    manager.WriteDebugLog(std::string("Splash picture not extracted: ") + failure.what());
    return {};
  }
}

}  // namespace

StartupDisplay::StartupDisplay(ui::Application& application, Pause pause)
    : application_(application), pause_(std::move(pause)) {}

StartupDisplay::~StartupDisplay() {
  if (current_display == this) current_display = nullptr;
}

void StartupDisplay::ShowDialog(const std::string& text, std::optional<ui::Image> icon) {
  application_.main_thread().Require();
  ui::ProgressDialogOptions options;
  options.text = text;
  options.icon = std::move(icon);
  dialog_ = application_.CreateProgressDialog(options);
  dialog_->SetProgress(0);
  dialog_->Show();
}

void StartupDisplay::DestroyDialog() { dialog_.reset(); }

void StartupDisplay::PauseFor(std::chrono::milliseconds duration) {
  application_.main_thread().Require();
  if (pause_) {
    pause_(duration);
  } else {
    application_.RunUntil([] { return false; }, duration);
  }
}

StartupDisplay* CurrentStartupDisplay() { return current_display; }
void SetCurrentStartupDisplay(StartupDisplay* display) { current_display = display; }

void SetStartupProgress(int percent) {
  if (PubManager != nullptr) PubManager->DrawSplash(percent);
  StartupDisplay* display = CurrentStartupDisplay();
  if (display == nullptr || display->Dialog() == nullptr) return;
  display->application().main_thread().Require();
  display->Dialog()->SetProgress(percent);
  display->application().ProcessPendingWork();
  if (percent == 100) display->PauseFor(kFullProgressPause);
}

ui::ProgressBarLook ReadProgressBarLook(const xml::Node* progbarp, std::string* skipped) {
  ui::ProgressBarLook look;
  if (progbarp == nullptr) return look;
  for (const xml::Node* child : progbarp->Elements()) {
    const std::string name = AsciiLower(child->name());
    const std::optional<uint32_t> colour = ParseColour(child->Value());
    uint32_t* field = name == "color"             ? &look.bar
                      : name == "backgroundcolor" ? &look.background
                      : name == "bordercolor"     ? &look.border
                                                  : nullptr;
    if (field != nullptr && colour) {
      *field = *colour;
    } else if (skipped != nullptr) {
      *skipped += (skipped->empty() ? "" : ", ") + child->name();
    }
  }
  return look;
}

void TZVPubManager::HideStartupProgress() {
  if (SplashFormWindow* form = FormOf(*this); form != nullptr && form->tag == kLoaderTag) {
    ShowSplash(false);
    return;
  }
  StartupDisplay* display = CurrentStartupDisplay();
  if (!ProgressDialogHidden && display != nullptr && display->Dialog() != nullptr) {
    display->Dialog()->Hide();
    ProgressDialogHidden = true;
  }
}

void TZVPubManager::CreateSplash() {
  StartupDisplay* display = CurrentStartupDisplay();
  if (display == nullptr) {
    WriteDebugLog("No desktop: the splash window is not shown");
    return;
  }
  auto owned = std::make_unique<SplashFormWindow>(*this, display->application());
  SplashFormWindow* form = owned.get();
  SplashForm = std::move(owned);
  // Not a loader yet, so this hides the dialog: with a splash the dialog is not seen again.
  HideStartupProgress();
  if (ReadBoolSetting(GeneralNode, "SplashLoader", false)) form->tag = kLoaderTag;
  DrawSplash(-1);
  SplashTimer.interval_ms = ReadIntegerSetting(GeneralNode, "SplashTimer", 3000);
  form->timer().SetInterval(SplashTimer.interval_ms);
  form->click_closes = ReadBoolSetting(GeneralNode, "SClickClose", true);
  ui().ProcessMessages();
  try {
    form->window().Show();
    form->window().BringToFront();
  } catch (const std::exception& failure) {
    WriteDebugLog(std::string("Splash window not shown: ") + failure.what());
  }
  SetSplashTimer(*this, form->tag != kLoaderTag);
  SplashClosed = false;
}

void TZVPubManager::DrawSplash(int percent) {
  SplashFormWindow* form = FormOf(*this);
  if (form == nullptr) return;
  if (SplashPicture == nullptr) {
    std::string problem;
    std::optional<ui::Image> decoded = ui::DecodeImage(SplashBytes(*this), &problem);
    if (!decoded) WriteDebugLog("Splash picture not shown: " + problem);
    SplashPicture = std::make_unique<DecodedPicture>(decoded.value_or(ui::Image{}));
  }
  const auto* picture = dynamic_cast<const DecodedPicture*>(SplashPicture.get());
  if (form->tag == kLoaderTag && SplashProgress == nullptr) {
    std::string skipped;
    const xml::Node* progbarp = GeneralNode ? GeneralNode->FindElement("progbarp") : nullptr;
    SplashProgress = std::make_unique<BarPainter>(ReadProgressBarLook(progbarp, &skipped));
    if (!skipped.empty()) WriteDebugLog("Splash bar properties not applied: " + skipped);
  }
  if (!form->picture_shown && picture != nullptr) {
    form->window().SetPicture(picture->image);
    form->picture_shown = true;
  }
  if (!form->bar_set) {
    const auto* painter = dynamic_cast<const BarPainter*>(SplashProgress.get());
    if (form->tag == kLoaderTag && painter != nullptr) form->window().SetProgressBar(painter->look);
    form->bar_set = form->tag != kLoaderTag || painter != nullptr;
  }
  form->last_percent = percent;
  form->window().SetProgress(percent < 0 ? 0 : percent);
  ui().ProcessMessages();
}

// The window system reports showing and activation later than the call that caused them, so
// the splash is painted again as it was last drawn rather than with an empty bar.
void TZVPubManager::SplashFormShow() {
  if (SplashFormWindow* form = FormOf(*this)) DrawSplash(form->last_percent);
}

void TZVPubManager::SplashTimerElapsed() {
  if (!SplashTimer.enabled) return;
  SetSplashTimer(*this, false);
  if (SplashFormWindow* form = FormOf(*this)) {
    try {
      form->window().Hide();
    } catch (const std::exception& failure) {
      WriteDebugLog(std::string("Splash window not closed: ") + failure.what());
    }
    SplashClosed = true;
  }
}

void TZVPubManager::ShowSplash(bool visible) {
  SplashFormWindow* form = FormOf(*this);
  if (form == nullptr) return;
  if (!visible && form->tag != kLoaderTag) HideStartupProgress();
  if (SplashClosed) return;
  try {
    if (visible) {
      form->window().Show();
    } else {
      form->window().Hide();
    }
    SetSplashTimer(*this, visible);
  } catch (const std::exception& failure) {
    WriteDebugLog(std::string("Splash window: ") + failure.what());
    try {
      form->window().Hide();
    } catch (const std::exception&) {
    }
  }
}

}  // namespace kestrune
