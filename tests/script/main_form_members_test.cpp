// The main window as a UI script sees it: the form "main", its own members (popup count,
// popups, loading bar, developer tools, script URLs, its browser), and its components by name,
// the tray icon spTrayIcon1 among them, whose settings reach the desktop's tray.
#include <algorithm>
#include <functional>

#include "platform/scripter/engine.h"
#include "script/component_binding.h"
#include "script/script_calls.h"
#include "script/zv_library.h"
#include "windows/main_window_fixture.h"
#include "windows/tray_icon.h"
#include "zv_host_fixture.h"

namespace kestrune::testing {
namespace {

using scripter::Engine;
using scripter::Variant;

// A tray of the test: registration, visibility and the menu as the desktop would see them.
struct RecordingTray {
  // Stands in for the desktop's tray item: the tooltip and visibility are written back to the
  // owning RecordingTray, and the other calls are dropped.
  struct Item final : os::StatusNotifierItem {
    RecordingTray* tray;
    explicit Item(RecordingTray* owner) : tray(owner) {}
    std::string BusName() const override { return "org.kde.StatusNotifierItem-1-1"; }
    void SetTitle(const std::string&) override {}
    void SetTooltip(const std::string& text) override { tray->tooltip = text; }
    void SetIcon(const os::TrayImage&) override {}
    void SetVisible(bool visible) override { tray->visible = visible; }
    void MenuChanged() override {}
  };
  int registrations = 0;
  bool visible = false;
  std::string tooltip;
  os::TrayItemEvents events;
  // Each registration is counted, and the event callbacks are kept so a test can fire clicks and
  // mouse events as the desktop would. Each Item returned points back at this tray, so the tray
  // must outlive the icon using the backend.
  TrayBackend Backend() {
    TrayBackend backend;
    backend.register_item = [this](os::TrayItemEvents given) -> std::unique_ptr<os::StatusNotifierItem> {
      ++registrations;
      events = std::move(given);
      return std::make_unique<Item>(this);
    };
    return backend;
  }
};

class MainFormMembersTest : public MainWindowTest {
 protected:
  // The window is created and shown with a browser before ZV scripts are hosted on it, and the
  // tray icon is attached last, so scripts see it as spTrayIcon1.
  void SetUp() override {
    Create();
    browser_ = &ShowWithBrowser();
    BrowserCreated(*browser_);
    HostZvScriptsOn(manager_.get(), &window_host_, app_, window_.get());
    icon_ = std::make_unique<TNewTrayIcon>(app_, tray_.Backend());
    window_->AttachTrayIcon(icon_.get());
  }
  void TearDown() override {
    // Detaches first because icon_ belongs to this fixture and is destroyed before the window held
    // by the base class, which would otherwise keep pointing to it.
    window_->AttachTrayIcon(nullptr);
    TheZvHost() = ZvHost{};
  }

  // Compiles a UI script as the shell does (the form added first) and runs its Run function;
  // the engine stays, so routines bound to events can still run.
  std::string Run(const std::string& body, const std::string& more_routines = "") {
    RegisterShellScriptLibraries();
    // The body goes inside a Run function that first sets Result to '', so a body that never sets
    // Result returns an empty string. more_routines come before it, so the body and any events it
    // binds can call them.
    engine_ = std::make_unique<Engine>();
    SetupScripter(*engine_);
    engine_->AddForm(FormScriptObject(window_->FormComponent()));
    engine_->main_script().SetSourceUtf8(more_routines + " function Run: string; begin Result := ''; " + body +
                                         " end;");
    engine_->Compile();
    return engine_->ExecuteSubroutine(u"Run", std::span<const Variant>()).ToUtf8();
  }

  engine::FakeBrowser* browser_ = nullptr;
  RecordingTray tray_;
  std::unique_ptr<TNewTrayIcon> icon_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(MainFormMembersTest, EveryMemberTheMainWindowGivesScriptsIsReachable) {
  struct Case {
    const char* member;
    const char* script;
    std::string result;
    std::function<void()> check;
  };
  // Each row gives the member, a script body, the expected result and an optional check run
  // afterwards. For ExecuteScriptForm, the check is that the scripts host saw Proc1 called with
  // 'a' on main.
  const Case cases[] = {
      {"PopupChildCount", "Result := IntToStr(main.PopupChildCount);", "0", nullptr},
      {"OpenLinkInPopup", "main.OpenLinkInPopup('http://host/p.htm');", "",
       [this] {
         // OpenLinkInPopup only queues the popup, so pending work must run before the count
         // becomes 1.
         app_.ProcessPendingWork();
         EXPECT_EQ(window_->PopupChildCount(), 1);
         EXPECT_EQ(Run("Result := IntToStr(main.PopupChildCount);"), "1");
       }},
      {"CloseChildForms", "main.CloseChildForms;", "", nullptr},
      {"ShowLoaderBar", "main.ShowLoaderBar(True); main.ShowLoaderBar(False);", "", nullptr},
      {"ShowDevTools", "main.ShowDevTools;", "",
       [this] {
         // The developer tools also open through queued work, so that work runs before the
         // browser's calls are searched.
         app_.ProcessPendingWork();
         const auto& calls = browser_->calls();
         EXPECT_NE(std::find(calls.begin(), calls.end(), "devtools show in panel"), calls.end());
       }},
      {"ExecuteScriptForm", "main.ExecuteScriptForm(main, 'dodudizu://Proc1|a', ['']);", "",
       [this] { EXPECT_EQ(scripts_->calls().back(), "main:Proc1(a)"); }},
      {"IsMain", "if main.IsMain(main.crm) and not main.IsMain(main) then Result := 'yes';", "yes", nullptr},
      {"GetParentWindow", "Result := main.GetParentWindow(crm).Name;", "main", nullptr},
      {"crm", "main.crm.CustomHeaderName := 'X-Test'; Result := crm.CustomHeaderName;", "X-Test", nullptr},
      {"spTrayIcon1", "spTrayIcon1.Hint := 'tip'; Result := main.spTrayIcon1.Hint;", "tip", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    std::string result;
    // A throw from one row is recorded as a failure, and the loop moves on to the next member.
    try {
      result = Run(c.script);
    } catch (const std::exception& error) {
      ADD_FAILURE() << c.member << ": " << error.what();
      continue;
    }
    EXPECT_EQ(result, c.result);
    if (c.check) c.check();
  }
}

// Components are reachable by name on main, but a name that is neither a component nor a member
// still makes the script fail.
TEST_F(MainFormMembersTest, AComponentTheFormLacksIsStillAnUnknownMember) {
  EXPECT_ANY_THROW(Run("Result := main.NoSuchThing.Name;"));
  EXPECT_ANY_THROW(Run("main.NoSuchMethod;"));
}

TEST_F(MainFormMembersTest, TheTrayIconAsAScriptSetsItReachesTheTrayAndTheWindow) {
  // The designed state is disabled, hidden, with minimize-to-tray on; no tray item is registered
  // while the icon is not to be shown.
  EXPECT_EQ(Run("if not spTrayIcon1.Enabled and not spTrayIcon1.IconVisible and spTrayIcon1.MinimizeToTray then "
                "Result := 'designed';"),
            "designed");
  EXPECT_EQ(tray_.registrations, 0) << "nothing registers before the icon is to show";

  // Enabling and showing the icon registers one tray item; the hint reaches it as the tooltip, and
  // the window's own fields follow each setting.
  Run("spTrayIcon1.Enabled := True; spTrayIcon1.Hint := 'Kestrune'; spTrayIcon1.IconVisible := True; "
      "spTrayIcon1.MinimizeToTray := False; spTrayIcon1.Tag := 1;");
  EXPECT_EQ(tray_.registrations, 1);
  EXPECT_TRUE(tray_.visible);
  EXPECT_EQ(tray_.tooltip, "Kestrune");
  EXPECT_TRUE(window_->TrayShown());
  EXPECT_TRUE(window_->spTrayIcon1().enabled);
  EXPECT_TRUE(window_->spTrayIcon1().icon_visible);
  EXPECT_FALSE(window_->spTrayIcon1().minimize_to_tray);
  EXPECT_EQ(window_->spTrayIcon1().tag, 1);

  // A script's own click handler takes the place of the window's.
  Run("spTrayIcon1.OnClick := TrayClicked;", "procedure TrayClicked; begin spTrayIcon1.Hint := 'clicked'; end;");
  const size_t before = scripts_->calls().size();
  // Waiting twice the double-click time after the activation lets the click be handled as a single
  // click.
  tray_.events.activate(1, 1);
  app_.AdvanceTime(TNewTrayIcon::kDoubleClickMs * 2);
  EXPECT_EQ(tray_.tooltip, "clicked");
  EXPECT_EQ(scripts_->calls().size(), before) << "OnTrayIconClick is the window's handler, now replaced";

  // Hiding the icon hides the registered item without registering again, so the count stays 1.
  Run("spTrayIcon1.IconVisible := False;");
  EXPECT_FALSE(tray_.visible);
  EXPECT_FALSE(window_->TrayShown());
  EXPECT_EQ(tray_.registrations, 1);
}

TEST_F(MainFormMembersTest, TheWindowsOwnTrayChangesShowOnTheComponent) {
  Run("spTrayIcon1.Enabled := True;");
  // Minimizing hides to the tray (enabled, minimize-to-tray on): the icon shows, and a script
  // reads it as visible.
  window_->OnMinimize();
  EXPECT_TRUE(tray_.visible);
  EXPECT_EQ(Run("if spTrayIcon1.IconVisible then Result := 'visible';"), "visible");
}

TEST_F(MainFormMembersTest, TheFormIsVisibleAsItsWindowIsWhenTheTrayHidesAndShowsIt) {
  const std::string read = "if main.Visible then Result := 'shown' else Result := 'hidden';";
  window_->Form().Show();
  EXPECT_EQ(Run(read), "shown");
  // With the tray enabled and shown, minimizing hides the window itself, and main.Visible reads
  // the window's state.
  Run("spTrayIcon1.Enabled := True; spTrayIcon1.IconVisible := True;");
  window_->OnMinimize();
  ASSERT_FALSE(window_->Form().IsVisible());
  EXPECT_EQ(Run(read), "hidden");
  // TrayShowMainForm, called from the script, brings the window back before Visible is read.
  EXPECT_EQ(Run("TrayShowMainForm; " + read), "shown");
}

TEST_F(MainFormMembersTest, TheWindowsDefaultClickHandlerRaisesTheScriptEventsOnceTheIconIsEnabled) {
  struct Case {
    const char* script;
    std::vector<std::string> calls;
  };
  // The rows run in order on one window, so the second builds on the first. IsVisible alone gives
  // no script calls on a click; once the icon is enabled, the window's default handler raises
  // OnTrayIconClick on main and then on the user script.
  const Case cases[] = {
      {"spTrayIcon1.IconVisible := True;", {}},
      {"spTrayIcon1.Enabled := True;", {"main:OnTrayIconClick()", "user:OnTrayIconClick()"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Run(c.script);
    const size_t before = scripts_->calls().size();
    tray_.events.activate(1, 1);
    app_.AdvanceTime(TNewTrayIcon::kDoubleClickMs * 2);
    // Only the calls made since this row's click are compared.
    EXPECT_EQ(std::vector<std::string>(scripts_->calls().begin() + static_cast<long>(before), scripts_->calls().end()),
              c.calls);
  }
}

TEST_F(MainFormMembersTest, AScriptsMouseHandlersAreToldTheButtonTheShiftStateAndThePosition) {
  // TrayUp declares only Sender, while TrayDown and TrayMove declare the full parameters; the
  // events below show that each handler is called with just what it declares.
  Run("spTrayIcon1.Enabled := True; spTrayIcon1.IconVisible := True; spTrayIcon1.OnMouseDown := TrayDown; "
      "spTrayIcon1.OnMouseUp := TrayUp; spTrayIcon1.OnMouseMove := TrayMove;",
      "procedure TrayDown(Sender: TObject; Button: TMouseButton; Shift: TShiftState; X, Y: Integer);"
      "begin"
      "  if (Button = mbRight) and (ssShift in Shift) and (ssRight in Shift)"
      "     and not (ssCtrl in Shift) then spTrayIcon1.Hint := 'right ' + IntToStr(X) + ',' + IntToStr(Y);"
      "end;"
      "procedure TrayUp(Sender: TObject);"
      "begin spTrayIcon1.Hint := spTrayIcon1.Hint + ' up'; end;"
      "procedure TrayMove(Sender: TObject; Shift: TShiftState; X, Y: Integer);"
      "begin if ssLeft in Shift then spTrayIcon1.Hint := spTrayIcon1.Hint + ' moved to ' + IntToStr(X); end;");
  // A right-button press with Shift held: the handler sees mbRight, with ssShift and ssRight both
  // in Shift, and the press position 7,8.
  tray_.events.button_press({os::TrayButton::kRight, os::kTrayShift, 7, 8});
  EXPECT_EQ(tray_.tooltip, "right 7,8");
  tray_.events.button_release({os::TrayButton::kRight, os::kTrayShift, 7, 8});
  EXPECT_EQ(tray_.tooltip, "right 7,8 up") << "a handler that declares only the sender is given only it";
  // A motion with the left button held puts ssLeft in Shift and passes the x position 9.
  tray_.events.motion({os::TrayButton::kLeft, os::kTrayLeftButton, 9, 1});
  EXPECT_EQ(tray_.tooltip, "right 7,8 up moved to 9");
}

}  // namespace
}  // namespace kestrune::testing
