/*
 * Keeps the main window's placement in publication variables, centres the window, switches
 * security profiles through main.zvx, and merges package component streams into the main form.
 * SaveWindowState and RestoreWindowState share the ZVMainWindow variables and both keep
 * form.normal_bounds current, so a save made while maximized still has a normal rectangle to
 * store.
 */
#include "script/window_methods.h"

#include <charconv>

#include "platform/scripter/value.h"
#include "script/component_binding.h"
#include "script/interface_helpers.h"
#include "script/publication_scripts_engines.h"
#include "script/script_calls.h"
#include "windows/main_window/main_window.h"

namespace kestrune {
namespace {

// Accepts only whole decimal text that fits an int: "12" gives 12, while "", "12px" or
// out-of-range text give nullopt.
std::optional<int> ParseInt(const std::string& text) {
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

ui::MonitorArea PrimaryMonitor(ui::Window& window) {
  const auto monitors = ui::MonitorsOf(window);
  for (const auto& m : monitors)
    if (m.primary) return m;
  return monitors.empty() ? ui::MonitorArea{window.MonitorRect(), true} : monitors.front();
}

}  // namespace

void SaveWindowState(ui::Window& window, ui::Component& form, PubVariables& variables) {
  try {
    const bool maximized = form.window_state() == ui::WindowStateKind::kMaximized;
    ui::Rect normal = window.Bounds();
    // While maximized, the rectangle comes from form.normal_bounds, not Bounds. While normal,
    // Bounds is stored and also kept there for a later maximized save.
    if (maximized) {
      normal = form.normal_bounds;
      // No normal size seen yet (the window started maximized): the designed default.
      if (normal.width <= 0 || normal.height <= 0) normal = ui::Rect{normal.x, normal.y, 800, 600};
    } else {
      form.normal_bounds = normal;
    }
    variables.SetPubVariable("ZVMainWindowMaximized", BoolToText(maximized), true);
    variables.SetPubVariable("ZVMainWindowLeft", std::to_string(normal.x), true);
    variables.SetPubVariable("ZVMainWindowTop", std::to_string(normal.y), true);
    // Right and bottom are written only for a sizeable border or while maximized; x 100 with width
    // 800 gives Right 900.
    if (maximized || window.Border() == ui::BorderStyle::kSizeable) {
      variables.SetPubVariable("ZVMainWindowRight", std::to_string(normal.x + normal.width), true);
      variables.SetPubVariable("ZVMainWindowBottom", std::to_string(normal.y + normal.height), true);
    }
  } catch (const std::exception&) {
    // What was written so far stays written.
  }
}

void RestoreWindowState(ui::Window& window, ui::Component& form, PubVariables& variables) {
  const ui::Rect current = window.Bounds();
  const ui::MonitorArea primary = PrimaryMonitor(window);
  // The default corner centres the current size on the primary monitor: monitor x 0, width 1920
  // and window width 800 give left 560.
  const int default_left = primary.rect.x + primary.rect.width / 2 - current.width / 2;
  const int default_top = primary.rect.y + primary.rect.height / 2 - current.height / 2;
  const int left =
      ParseInt(variables.GetPubVariable("ZVMainWindowLeft", std::to_string(default_left))).value_or(current.x);
  const int top =
      ParseInt(variables.GetPubVariable("ZVMainWindowTop", std::to_string(default_top))).value_or(current.y);
  int right = left + current.width;
  int bottom = top + current.height;
  if (window.Border() == ui::BorderStyle::kSizeable) {
    right = ParseInt(variables.GetPubVariable("ZVMainWindowRight", std::to_string(right))).value_or(right);
    bottom = ParseInt(variables.GetPubVariable("ZVMainWindowBottom", std::to_string(bottom))).value_or(bottom);
  }
  ui::Rect rect{left, top, right - left, bottom - top};
  // A stored rectangle that is empty or inside out keeps the window's size.
  if (rect.width <= 0 || rect.height <= 0) {
    rect.width = current.width;
    rect.height = current.height;
  }
  // Only the top-left corner is tested. A corner on no monitor moves the window to (0, 0) and
  // keeps its size.
  if (!ui::IsPointOnMonitor(ui::MonitorsOf(window), rect.x, rect.y)) {
    rect.x = 0;
    rect.y = 0;
  }
  window.SetBounds(rect);
  window.SetBounds(rect);
  form.normal_bounds = rect;
  // ZVMaxWinState becomes "1" or "0" from the stored maximized flag. Without one, it falls back to
  // ZVInitialMaxWinState and then to "false".
  const std::string initial = variables.GetPubVariable("ZVInitialMaxWinState", "false");
  const std::string maximized = variables.GetPubVariable("ZVMainWindowMaximized", initial);
  variables.SetPubVariable("ZVMaxWinState", TextToBool(maximized) ? "1" : "0", false);
}

void ApplyWindowPosition(ui::Window& window, ui::Component& form, int mode) {
  if (form.window_state() != ui::WindowStateKind::kNormal) return;
  // Any mode other than 1 or 2 records rule 0 and leaves the bounds alone.
  form.position_rule = mode == 1 || mode == 2 ? mode : 0;
  if (form.position_rule == 0) return;
  // Mode 1 centres on the window's current monitor and mode 2 on the primary one; a 1920-wide
  // monitor and an 800-wide window give x = monitor.x + 560.
  const ui::Rect monitor = mode == 1 ? window.MonitorRect() : PrimaryMonitor(window).rect;
  ui::Rect b = window.Bounds();
  b.x = monitor.x + (monitor.width - b.width) / 2;
  b.y = monitor.y + (monitor.height - b.height) / 2;
  window.SetBounds(b);
}

bool RunSecurityProfile(EnginePublicationScripts& scripts, Tfview& window, const std::string& name, bool force_reload,
                        int action) {
  std::string profile;
  // Spaces are dropped, so "Admin Rights" is compared as AdminRights and calls
  // OnProfilRightsAdminRights.
  for (char c : name)
    if (c != ' ') profile += c;
  if (!force_reload && ui::SameName(profile, window.CurSecurProfil())) return true;
  const scripter::Variant args[] = {scripter::Variant(static_cast<int32_t>(action))};
  {
    ScripterRef engine = scripts.engines().AcquireScripter("main.zvx");
    CallScriptProc(*engine, "RestoreAllUserRights", args, false);
  }
  window.SetCurSecurProfil(profile);
  bool result;
  {
    ScripterRef engine = scripts.engines().AcquireScripter("main.zvx");
    result =
        CallScriptFuncVariant(*engine, "OnProfilRights" + profile, args, false, scripter::Variant(true)).ToBoolean();
  }
  scripts.ReleaseScripters(false);
  return result;
}

void LoadUIItem(Tfview& window, ScriptPublication& publication, EnginePublicationScripts* scripts,
                const std::string& prefix, const std::string& ui_data) {
  const std::string bytes = publication.ExtractPackageEntry("tzvint\\ui\\" + ui_data + ".bin");
  if (bytes.empty()) return;
  ui::Component& form = window.FormComponent();
  TDFMLoader loader;
  loader.SPrefixName = prefix;
  loader.ComponentName = ui_data;
  DfmMergeHooks hooks;
  hooks.set_context_menu = [&](ui::Component& menu) { window.SetPageContextMenu(&menu); };
  hooks.set_tray_menu = [&](ui::Component& menu) { window.SetTrayIconMenu(&menu); };
  hooks.localize = [&](std::string_view key) { return publication.LocalString(key); };
  hooks.scale_factor = window.CurScaleFactor();
  hooks.merged = [&] {
    if (scripts)
      if (const ScripterRef& ui_engine = scripts->engines().UIScripter()) ui_engine->AddForm(FormScriptObject(form));
  };
  // A weak pointer, so binding holds no ownership of the UI engine; it stays empty when there are
  // no engines.
  std::weak_ptr<scripter::Engine> ui_engine;
  if (scripts) ui_engine = scripts->engines().UIScripter();
  hooks.bind_event = [&](ui::Component& c, const std::string& event, const std::string& routine) {
    BindEventToRoutine(c, event, routine, ui_engine);
  };
  std::string problem;
  // A failed merge is only logged with the loader's reason; the caller gets no error.
  if (!loader.LoadDFMFromStream(form, bytes, hooks, &problem))
    publication.WriteDebugLog("interface item " + ui_data + " not merged: " + problem);
}

}  // namespace kestrune
