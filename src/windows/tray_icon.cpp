#include "windows/tray_icon.h"

#include <algorithm>

namespace kestrune {

namespace {

// The first `count` characters of UTF-8 text.
std::string FirstCharacters(const std::string& text, size_t count) {
  size_t characters = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && characters++ == count) return text.substr(0, i);
  }
  return text;
}

}  // namespace

TrayBackend SessionTrayBackend(const std::string& application_name, std::optional<std::string> bus_address) {
  TrayBackend backend;
  backend.register_item = [application_name, bus_address](os::TrayItemEvents events) {
    return os::RegisterStatusNotifierItem(application_name, std::move(events), bus_address);
  };
  backend.connect_balloons = [application_name, bus_address](std::function<void()> clicked) {
    return os::ConnectBalloonNotifier(application_name, std::move(clicked), bus_address);
  };
  return backend;
}

TNewTrayIcon::TNewTrayIcon(ui::Application& application, TrayBackend backend)
    : application_(application), backend_(std::move(backend)) {
  // A first click counts once the double-click time has passed without a second.
  click_timer_ = application_.CreateTimer(kDoubleClickMs, [this] {
    click_timer_->Stop();
    if (Enabled && OnClick) OnClick();
  });
  animate_timer_ = application_.CreateTimer(1000, [this] { CycleTick(); });
}

TNewTrayIcon::~TNewTrayIcon() {
  *alive_ = false;
  click_timer_->Stop();
  animate_timer_->Stop();
  if (balloons_) balloons_->Hide();
}

void TNewTrayIcon::Activated() {
  if (!Enabled) return;
  if (click_timer_->IsRunning()) {
    click_timer_->Stop();
    if (OnDblClick) OnDblClick();
    return;
  }
  click_timer_->Start();
}

bool TNewTrayIcon::SetIconVisible(bool visible) {
  icon_visible_ = visible;
  if (!visible) {
    if (item_) item_->SetVisible(false);
    return true;
  }
  if (!item_ && backend_.register_item) {
    os::TrayItemEvents events;
    std::weak_ptr<bool> alive = alive_;
    // The bus delivers the calls from the loop; they reach this icon only while it lives.
    events.activate = [this, alive](int, int) {
      if (auto live = alive.lock(); live && *live) Activated();
    };
    events.context_menu = [this, alive](int x, int y) {
      if (auto live = alive.lock(); live && *live && Enabled && OnContextMenu) OnContextMenu(x, y);
    };
    item_ = backend_.register_item(std::move(events));
    if (!item_) return false;
    item_->SetIcon(icon_);
    UpdateTooltip();
  }
  if (!item_) return false;
  item_->SetVisible(true);
  return true;
}

void TNewTrayIcon::UpdateTooltip() {
  if (!item_) return;
  // The tooltip keeps to 127 characters, as the tray's record does.
  const std::string text = show_hint_ ? FirstCharacters(hint_, 127) : std::string();
  item_->SetTitle(text);
  item_->SetTooltip(text);
}

void TNewTrayIcon::SetHint(const std::string& hint) {
  hint_ = hint;
  UpdateTooltip();
}

void TNewTrayIcon::SetShowHint(bool show) {
  show_hint_ = show;
  UpdateTooltip();
}

void TNewTrayIcon::SetIcon(const os::TrayImage& icon) {
  icon_ = icon;
  if (item_) item_->SetIcon(icon_);
}

void TNewTrayIcon::SetIconList(std::vector<os::TrayImage> icons) {
  icon_list_ = std::move(icons);
  SetIconIndex(0);
}

void TNewTrayIcon::SetIconIndex(int index) {
  if (icon_list_.empty()) {
    icon_index_ = 0;
    return;
  }
  icon_index_ = std::clamp(index, 0, static_cast<int>(icon_list_.size()) - 1);
  SetIcon(icon_list_[static_cast<size_t>(icon_index_)]);
}

void TNewTrayIcon::SetCycleIcons(bool cycle) {
  cycle_icons_ = cycle;
  if (cycle) SetIconIndex(0);
  if (cycle && animate_timer_->Interval() > 0) {
    animate_timer_->Start();
  } else {
    animate_timer_->Stop();
  }
}

void TNewTrayIcon::SetAnimateTimerInterval(int milliseconds) { animate_timer_->SetInterval(std::max(1, milliseconds)); }

void TNewTrayIcon::CycleTick() {
  if (icon_list_.empty()) return;
  const int count = static_cast<int>(icon_list_.size());
  SetIcon(icon_list_[static_cast<size_t>(icon_index_)]);
  const int next = icon_index_ + 1 >= count ? 0 : icon_index_ + 1;
  if (OnCycle) OnCycle(next);
  icon_index_ = next;
}

bool TNewTrayIcon::ShowBalloonHint(const std::string& title, const std::string& text, os::BalloonIcon icon) {
  if (!balloons_ && backend_.connect_balloons) {
    std::weak_ptr<bool> alive = alive_;
    balloons_ = backend_.connect_balloons([this, alive] {
      if (auto live = alive.lock(); live && *live && OnBalloonHintClick) OnBalloonHintClick();
    });
  }
  if (!balloons_) return false;
  // The tray's record holds 63 characters of title and 255 of text.
  return balloons_->Show(FirstCharacters(title, 63), FirstCharacters(text, 255), icon);
}

bool TNewTrayIcon::HideBalloonHint() {
  if (!balloons_) return false;
  balloons_->Hide();
  return true;
}

bool TNewTrayIcon::HideMainForm(ui::Window& window) {
  if (!Shown()) return false;  // hidden without a tray, it could never come back
  window.Hide();
  if (OnMinimizeTray) OnMinimizeTray();
  return true;
}

void TNewTrayIcon::ShowMainForm(ui::Window& window) {
  window.Show();
  window.BringToFront();
  if (OnRestoreFromTray) OnRestoreFromTray();
}

}  // namespace kestrune
