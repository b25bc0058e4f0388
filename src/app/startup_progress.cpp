// The progress dialog, the start-up percentage and the publication's splash window.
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

// Set by SetCurrentStartupDisplay; a display clears it when it is destroyed while still current,
// so the free functions below find null rather than that display.
StartupDisplay* current_display = nullptr;

constexpr std::string_view kSplashFileName = "splash.img";
constexpr std::string_view kSplashEntry = "tzvint\\ecran.img";
// A form with this tag is a loader: it paints a progress bar, and its timer is not started when it
// is created.
constexpr int kLoaderTag = 1;

// Three forms are read. "#RRGGBB" must be exactly seven characters and is kept as written. "$"
// followed by hex, or plain decimal, is read as a form colour and reordered. Trailing text or a
// value above 0xFFFFFF gives nullopt.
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
  // For example "$0000FF" reads 0xFF and comes back as 0xFF0000, the same value that "#FF0000"
  // gives directly.
  if (!parse(hex ? text.substr(1) : text, hex ? 16 : 10)) return std::nullopt;
  // A form file's colour keeps blue in its high byte.
  return ((value & 0xFF) << 16) | (value & 0xFF00) | ((value >> 16) & 0xFF);
}

// The splash picture's bytes: the data folder's "splash.img" when it can be read whole, else
// the package's image.
std::string SplashBytes(TZVPubManager& manager) {
  // The data folder is joined to the file name with no separator added; an empty data folder skips
  // the file altogether.
  const std::string path = manager.DataFolder() + std::string(kSplashFileName);
  std::error_code error;
  if (!manager.DataFolder().empty() && std::filesystem::is_regular_file(path, error)) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.bad() && !bytes.empty()) return bytes;
    manager.WriteDebugLog("Splash picture unreadable, the package's is used: " + path);
  }
  try {
    // A missing entry and a failed extraction both give empty bytes rather than an exception.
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
  ui::ProgressDialogOptions options;
  options.text = text;
  options.icon = std::move(icon);
  // Replaces any dialog already held; the unique_ptr assignment destroys the previous one.
  dialog_ = application_.CreateProgressDialog(options);
  dialog_->SetProgress(0);
  dialog_->Show();
}

void StartupDisplay::DestroyDialog() { dialog_.reset(); }

void StartupDisplay::PauseFor(std::chrono::milliseconds duration) {
  if (pause_) {
    pause_(duration);
  } else {
    application_.RunUntil([] { return false; }, duration);
  }
}

StartupDisplay* CurrentStartupDisplay() { return current_display; }
void SetCurrentStartupDisplay(StartupDisplay* display) { current_display = display; }

void SetStartupProgress(int percent) {
  StartupDisplay* display = CurrentStartupDisplay();
  if (display == nullptr) return;
  // The splash is drawn even when no dialog exists; only the dialog branch checks the thread here
  // and serves pending work so the bar repaints at once.
  display->splash().Draw(percent);
  if (display->Dialog() == nullptr) return;
  display->application().main_thread().Require();
  display->Dialog()->SetProgress(percent);
  display->application().ProcessPendingWork();
  if (percent == 100) display->PauseFor(kFullProgressPause);
}

ui::ProgressBarLook ReadProgressBarLook(const std::vector<std::pair<std::string, std::string>>& properties,
                                        std::string* skipped) {
  ui::ProgressBarLook look;
  for (const auto& [property, value] : properties) {
    const std::string name = AsciiLower(property);
    const std::optional<uint32_t> colour = ParseColour(value);
    // Names compare case-insensitively. A known name with an unreadable value is skipped like an
    // unknown name, and a later duplicate overwrites an earlier one. For example Color="#FF0000"
    // and Width="3" set the bar to 0xFF0000 and leave skipped as "Width".
    uint32_t* field = name == "color"             ? &look.bar
                      : name == "backgroundcolor" ? &look.background
                      : name == "bordercolor"     ? &look.border
                                                  : nullptr;
    if (field != nullptr && colour) {
      *field = *colour;
    } else if (skipped != nullptr) {
      *skipped += (skipped->empty() ? "" : ", ") + property;
    }
  }
  return look;
}

// The splash form: the window, its kind (tag 1: a loader) and its close timer.
class StartupSplash::Form final : public ui::SplashEvents {
 public:
  Form(StartupSplash& splash, ui::Application& application) : splash_(splash) {
    window_ = application.CreateSplashWindow(*this);
    // The timer takes the interval held in the splash's settings at this moment; Create has just
    // reset those, so it sets the publication's interval on the timer afterwards.
    timer_ = application.CreateTimer(splash.timer_.interval_ms, [this] { splash_.TimerElapsed(); });
  }
  ~Form() override {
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

  void OnShow() override { splash_.FormShow(); }
  void OnClick() override {
    // TimerElapsed returns at once while the timer flag is off, so a click on a loader whose timer
    // was never started does nothing.
    if (click_closes) splash_.TimerElapsed();
  }

 private:
  StartupSplash& splash_;
  std::unique_ptr<ui::SplashWindow> window_;
  std::unique_ptr<ui::Timer> timer_;
};

StartupSplash::StartupSplash(StartupDisplay& display) : display_(display) {}

StartupSplash::~StartupSplash() = default;

void StartupSplash::SetTimer(bool enabled) {
  timer_.enabled = enabled;
  if (form_) {
    if (enabled) {
      form_->timer().Start();
    } else {
      form_->timer().Stop();
    }
  }
}

void StartupSplash::HideStartupProgress() {
  display_.application().main_thread().Require();
  if (form_ != nullptr && form_->tag == kLoaderTag) {
    Show(false);
    return;
  }
  if (!progress_dialog_hidden_ && display_.Dialog() != nullptr) {
    display_.Dialog()->Hide();
    // The flag makes this happen once, and nothing in this class shows the dialog again.
    progress_dialog_hidden_ = true;
  }
}

void StartupSplash::Create(TZVPubManager& manager) {
  display_.application().main_thread().Require();
  // A splash made before is dropped together with its picture and bar, so Draw decodes and reads
  // them again for this manager.
  Destroy();
  manager_ = &manager;
  timer_ = SplashTimerSettings{};
  form_ = std::make_unique<Form>(*this, display_.application());
  Form* form = form_.get();
  // Not a loader yet, so this hides the dialog: with a splash the dialog is not seen again.
  HideStartupProgress();
  if (manager.Settings().splash_loader) form->tag = kLoaderTag;
  // The tag is already set, so this paints the picture and an empty bar before the window is
  // shown, and for a loader it also reads the bar's look.
  Draw(-1);
  timer_.interval_ms = manager.Settings().splash_timer_ms;
  form->timer().SetInterval(timer_.interval_ms);
  form->click_closes = manager.Settings().splash_click_closes;
  manager.ui().ProcessMessages();
  try {
    form->window().Show();
    form->window().BringToFront();
  } catch (const std::exception& failure) {
    manager.WriteDebugLog(std::string("Splash window not shown: ") + failure.what());
  }
  // A timed splash starts counting now while a loader's timer stays off; closed_ is cleared for
  // either kind.
  SetTimer(form->tag != kLoaderTag);
  closed_ = false;
}

void StartupSplash::Draw(int percent) {
  display_.application().main_thread().Require();
  if (form_ == nullptr || manager_ == nullptr) return;
  TZVPubManager& manager = *manager_;
  Form& form = *form_;
  // A picture that cannot be decoded is stored as an empty image, so decoding and its log line
  // happen once per splash.
  if (!picture_) {
    std::string problem;
    picture_ = ui::DecodeImage(SplashBytes(manager), &problem);
    if (!picture_) {
      manager.WriteDebugLog("Splash picture not shown: " + problem);
      picture_ = ui::Image{};
    }
  }
  if (form.tag == kLoaderTag && !bar_) {
    std::string skipped;
    bar_ = ReadProgressBarLook(manager.Settings().splash_bar, &skipped);
    if (!skipped.empty()) manager.WriteDebugLog("Splash bar properties not applied: " + skipped);
  }
  if (!form.picture_shown) {
    form.window().SetPicture(*picture_);
    form.picture_shown = true;
  }
  if (!form.bar_set) {
    if (form.tag == kLoaderTag && bar_) form.window().SetProgressBar(*bar_);
    // A form that is not a loader needs no bar and counts as set; for a loader the flag follows
    // whether the look was read.
    form.bar_set = form.tag != kLoaderTag || bar_.has_value();
  }
  form.last_percent = percent;
  // The last percent is kept as given, -1 included, for FormShow; the window itself never receives
  // a negative value.
  form.window().SetProgress(percent < 0 ? 0 : percent);
  manager.ui().ProcessMessages();
}

// The window system reports showing and activation later than the call that caused them, so
// the splash is painted again as it was last drawn rather than with an empty bar.
void StartupSplash::FormShow() {
  display_.application().main_thread().Require();
  if (form_) Draw(form_->last_percent);
}

void StartupSplash::TimerElapsed() {
  display_.application().main_thread().Require();
  // Guarded by the flag, so the splash hides once: the first tick or click turns the timer off,
  // and later ones return here.
  if (!timer_.enabled) return;
  SetTimer(false);
  if (form_) {
    try {
      form_->window().Hide();
    } catch (const std::exception& failure) {
      if (manager_) manager_->WriteDebugLog(std::string("Splash window not closed: ") + failure.what());
    }
    // Set even when hiding threw, so Show leaves the window alone afterwards.
    closed_ = true;
  }
}

void StartupSplash::Show(bool visible) {
  display_.application().main_thread().Require();
  if (form_ == nullptr) return;
  Form& form = *form_;
  // Only a timed splash hides the dialog here; a loader's HideStartupProgress calls Show(false),
  // and calling it back from here would loop.
  if (!visible && form.tag != kLoaderTag) HideStartupProgress();
  // A splash closed by its timer or a click is neither shown nor hidden again, though the dialog
  // may already have been hidden above.
  if (closed_) return;
  try {
    if (visible) {
      form.window().Show();
    } else {
      form.window().Hide();
    }
    SetTimer(visible);
  } catch (const std::exception& failure) {
    if (manager_) manager_->WriteDebugLog(std::string("Splash window: ") + failure.what());
    try {
      form.window().Hide();
    } catch (const std::exception&) {
    }
  }
}

void StartupSplash::Destroy() {
  display_.application().main_thread().Require();
  // progress_dialog_hidden_ is not reset here, so a dialog hidden once stays hidden; closed_ is
  // cleared again by the next Create.
  form_.reset();
  manager_ = nullptr;
  picture_.reset();
  bar_.reset();
}

void CreateStartupSplash(TZVPubManager& manager) {
  StartupDisplay* display = CurrentStartupDisplay();
  if (display == nullptr) {
    manager.WriteDebugLog("No desktop: the splash window is not shown");
    return;
  }
  display->splash().Create(manager);
}

void HideStartupProgress() {
  if (StartupDisplay* display = CurrentStartupDisplay()) display->splash().HideStartupProgress();
}

void ShowStartupSplash(bool visible) {
  if (StartupDisplay* display = CurrentStartupDisplay()) display->splash().Show(visible);
}

void DestroyStartupSplash() {
  if (StartupDisplay* display = CurrentStartupDisplay()) display->splash().Destroy();
}

}  // namespace kestrune
