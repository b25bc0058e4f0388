// The main window's creation, first display, browser creation and its retry, the browser-created
// message with the command line, the timers and the least closing.
#include <algorithm>
#include <filesystem>

#include "support/pub_manager_test_access.h"
#include "windows/main_window_fixture.h"

namespace kestrune::testing {
namespace {

using Calls = std::vector<std::string>;

// Creation runs three scripts, each given the window name "main". First display comes 20 ms later:
// it shows the form, creates the browser once and runs the two start events with no argument. The
// display events wait for the engine's after-created event.
TEST_F(MainWindowTest, CreationDisplayAndBrowserCreationRaiseTheWindowEventsInOrder) {
  for (const char* key : {"main:InitWindow", "local.zvx:LocalizeBrowserWindow", "main:OnStartMainWindow",
                          "user:OnStartMainWindow", "main:OnDisplayingWindow", "user:OnDisplayWindow"}) {
    scripts_->Define(key);
  }
  // A "False" answer from OnPostCreateWindow lets creation go on; the test further down shows that
  // "True" ends the program instead.
  scripts_->SetResult("main:OnPostCreateWindow", "False");
  Tfview& window = Create();

  // Only the creation scripts run inside Create, and in this order; the start events wait for
  // first display.
  EXPECT_EQ(scripts_->calls(),
            (Calls{"main:InitWindow(main)", "local.zvx:LocalizeBrowserWindow(main)", "main:OnPostCreateWindow(main)"}));
  // Exactly one release is recorded here, with false; the tests that close during creation record
  // none.
  EXPECT_EQ(scripts_->releases(), std::vector<bool>{false});
  EXPECT_EQ(manager_->MainForm(), &window);
  EXPECT_EQ(window.WindowName(), "main");
  EXPECT_FALSE(window.NeedsToBeClosed());
  EXPECT_FALSE(form().IsVisible());
  // Create only builds the window: the browser is first asked for when the window is displayed.
  EXPECT_EQ(engine_.creation_attempts(), 0);

  // First display is timed: at 19 ms the form is still hidden, and at 20 ms it shows and the ready
  // engine accepts the first creation.
  window.StartFirstDisplay();
  app_.AdvanceTime(19);
  EXPECT_FALSE(form().IsVisible());
  app_.AdvanceTime(1);
  EXPECT_TRUE(form().IsVisible());
  ASSERT_NE(engine_.last_browser(), nullptr);
  EXPECT_EQ(window.crm(), engine_.last_browser());
  // The hide-progress hook runs after the first creation attempt, so its entry reads the attempt
  // count 1.
  EXPECT_EQ(log_, Calls{"hide-progress after 1 creation"});
  EXPECT_EQ(scripts_->calls().size(), 5u);
  EXPECT_EQ(scripts_->calls()[3], "main:OnStartMainWindow()");
  EXPECT_EQ(scripts_->calls()[4], "user:OnStartMainWindow()");

  // The display events wait for the engine's after-created event.
  app_.AdvanceTime(1000);
  // A further second brings no display events, because they follow the after-created event, not
  // the clock.
  EXPECT_EQ(scripts_->calls().size(), 5u);
  // BrowserCreated delivers OnAfterCreated and then serves the posted message; only then do the
  // two display events run with the window name.
  BrowserCreated(*engine_.last_browser());
  EXPECT_EQ(scripts_->calls().size(), 7u);
  EXPECT_EQ(scripts_->calls()[5], "main:OnDisplayingWindow(main)");
  EXPECT_EQ(scripts_->calls()[6], "user:OnDisplayWindow(main)");
  // The timer shows the window once.
  app_.AdvanceTime(1000);
  // The count stays at 1: the display timer fires once, and a creation that succeeded is not
  // repeated.
  EXPECT_EQ(engine_.creation_attempts(), 1);
}

// The caption is the publication's title from the start (the task bar shows it before any
// page), and a page's own title leaves it to the scripts.
TEST_F(MainWindowTest, TheCaptionIsThePublicationsTitleAndNotThePages) {
  PubManagerTestAccess::ApplicationTitle(*manager_) = "Herb Atlas";
  Create();
  EXPECT_EQ(form().Title(), "Herb Atlas");
  engine::FakeBrowser& browser = ShowWithBrowser();
  BrowserCreated(browser);
  // The title change is posted work. Once it is served, the caption still holds the publication
  // title and the page title is stored in CurPageTitle.
  window_->BrowserClient().OnTitleChange(browser, "Chapter one");
  app_.ProcessPendingWork();
  EXPECT_EQ(form().Title(), "Herb Atlas");
  EXPECT_EQ(manager_->Variables().GetPubVariable("CurPageTitle", ""), "Chapter one");
}

TEST_F(MainWindowTest, NeedsToBeClosedDuringInitWindowSkipsTheRestAndTheWindowNeverShows) {
  // The script marks the main form as closing while InitWindow runs.
  scripts_->OnCall("main:InitWindow", [this] { manager_->MainForm()->SetNeedsToBeClosed(true); });
  scripts_->Define("main:OnPostCreateWindow");
  Tfview& window = Create();

  // OnPostCreateWindow is defined but never called, because the closing flag stops creation right
  // after InitWindow.
  EXPECT_EQ(scripts_->calls(), Calls{"main:InitWindow(main)"});
  EXPECT_TRUE(scripts_->releases().empty());
  EXPECT_TRUE(window.NeedsToBeClosed());
  window.StartFirstDisplay();
  app_.AdvanceTime(5000);
  // Even five seconds after the display is scheduled, the form was never shown and no browser was
  // asked for.
  EXPECT_FALSE(WasShown());
  EXPECT_EQ(engine_.creation_attempts(), 0);
}

TEST_F(MainWindowTest, OnPostCreateWindowTrueEndsTheProgramWithoutShowingTheWindow) {
  // A "True" answer sets the closing flag and terminates the application inside Create. No release
  // and no display follow.
  scripts_->SetResult("main:OnPostCreateWindow", "True");
  Tfview& window = Create();

  EXPECT_TRUE(window.NeedsToBeClosed());
  EXPECT_TRUE(app_.IsTerminating());
  EXPECT_TRUE(scripts_->releases().empty());
  window.StartFirstDisplay();
  app_.AdvanceTime(5000);
  EXPECT_FALSE(WasShown());
  EXPECT_EQ(engine_.creation_attempts(), 0);
}

// Each case builds its own manager, scripts, application and engine. The fixture's members serve
// one window per test, and the loop needs a fresh window for each case.
TEST_F(MainWindowTest, AnErrorDuringCreationIsShownOnceUnlessTheWindowWasAlreadyToCloseAndEndsTheProgram) {
  struct Case {
    const char* name;
    bool already_closing;
    std::vector<std::string> shown;
  };
  // In "shown", the thrown error reaches the fake UI's exception list once. In "already closing",
  // the flag is set before the throw and nothing is shown. Both cases end the program.
  for (const Case& c : {Case{"shown", false, {"InitWindow failed"}}, Case{"already closing", true, {}}}) {
    SCOPED_TRACE(c.name);
    FakeServices services;
    TZVPubManager manager(services.Make());
    auto scripts = std::make_unique<FakePublicationScripts>();
    scripts->OnCall("main:InitWindow", [&manager, &c] {
      if (c.already_closing) manager.MainForm()->SetNeedsToBeClosed(true);
      throw Error("InitWindow failed");
    });
    FakePublicationScripts* calls = scripts.get();
    PubManagerTestAccess::Scripts(manager) = std::move(scripts);
    ui::FakeApplication app;
    engine::FakeEngine engine;
    engine.Start({});
    ShellWindowHost window_host(manager);
    // No hooks are passed here, so the window is made with default MainWindowHooks.
    auto window = CreateMainWindow(app, engine, window_host);

    EXPECT_EQ(services.ui.exceptions(), c.shown);
    EXPECT_TRUE(window->NeedsToBeClosed());
    EXPECT_TRUE(app.IsTerminating());
    EXPECT_EQ(calls->calls(), Calls{"main:InitWindow(main)"});
  }
}

TEST_F(MainWindowTest, BrowserCreationIsRetriedEvery300MsUntilTheEngineIsInitialisedAndNotAfter) {
  // With the engine pending, the first attempt comes at 20 ms and retries follow every 300 ms.
  // Attempt 2 comes at 320 ms, and 900 ms more adds three, for 5 in all.
  Tfview& window = Create(/*engine_pending=*/true);
  window.StartFirstDisplay();
  app_.AdvanceTime(20);
  EXPECT_TRUE(form().IsVisible());
  EXPECT_EQ(engine_.creation_attempts(), 1);
  EXPECT_EQ(window.crm(), nullptr);
  app_.AdvanceTime(299);
  EXPECT_EQ(engine_.creation_attempts(), 1);
  app_.AdvanceTime(1);
  EXPECT_EQ(engine_.creation_attempts(), 2);
  app_.AdvanceTime(900);
  EXPECT_EQ(engine_.creation_attempts(), 5);

  engine_.MakeReady();
  // After MakeReady, the next tick gives attempt 6, which succeeds. The ticstart timer then stops,
  // so 3000 ms more add nothing.
  app_.AdvanceTime(300);
  EXPECT_EQ(engine_.creation_attempts(), 6);
  EXPECT_NE(window.crm(), nullptr);
  app_.AdvanceTime(3000);
  EXPECT_EQ(engine_.creation_attempts(), 6);
  EXPECT_FALSE(window.FindTimer("ticstart")->IsRunning());
}

TEST_F(MainWindowTest, AFailedCreationOnAnInitialisedEngineIsTriedOnceMoreOnly) {
  // The engine is ready but refuses five creations. Only the first attempt and one retry happen,
  // so the count is 2 and crm() stays null.
  engine_.RefuseCreations(5);
  Tfview& window = Create();
  window.StartFirstDisplay();
  app_.AdvanceTime(5000);
  EXPECT_EQ(engine_.creation_attempts(), 2);
  EXPECT_EQ(window.crm(), nullptr);
}

// A page loads only with lowercase "apiid" and its value followed by lowercase "page" and an
// address. The trailing frame name is optional. A different letter case or a missing apiid loads
// nothing.
TEST_F(MainWindowTest, TheCommandLineOpensItsPageOnceTheBrowserExists) {
  struct Case {
    const char* command_line;
    Calls loads;
  };
  const Case cases[] = {
      {"kestrune apiid 3 page http://kestrune.invalid/home.htm main", {"load http://kestrune.invalid/home.htm"}},
      {"kestrune apiid 3 page docs\\intro.htm main", {"load https://kestrune.invalid/docs/intro.htm"}},
      {"kestrune apiid 3 page http://kestrune.invalid/home.htm", {"load http://kestrune.invalid/home.htm"}},
      {"kestrune apiid 3", {}},
      {"kestrune page http://kestrune.invalid/home.htm main", {}},
      {"kestrune APIID 3 page http://kestrune.invalid/home.htm main", {}},
      {"kestrune apiid 3 Page http://kestrune.invalid/home.htm main", {}},
  };
  PubManagerTestAccess::InternalBaseUrl(*manager_) = "https://kestrune.invalid/";
  Tfview& window = Create();
  engine::FakeBrowser& browser = ShowWithBrowser();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command_line);
    SetCurrentCommandLine(c.command_line);
    // Counting from the call list's current size skips what earlier cases did, because the same
    // browser receives the after-created event once per case.
    const size_t before = browser.calls().size();
    BrowserCreated(browser);
    // A frame target ("main") is first looked for in the page shown by a script of its own.
    Calls loads;
    // Only "load " calls are kept; the frame lookup's script evaluation is filtered out.
    for (size_t i = before; i < browser.calls().size(); ++i)
      if (browser.calls()[i].starts_with("load ")) loads.push_back(browser.calls()[i]);
    EXPECT_EQ(loads, c.loads);
  }
  EXPECT_EQ(window.crm(), &browser);
}

// GoToPage into a frame asks the page: what it answers decides whether the main frame loads
// instead, with a line in the debug log.
TEST_F(MainWindowTest, AFrameTheScriptCannotLoadFallsBackToTheMainFrameAndIsLogged) {
  // A successful "loaded" answer keeps the load in the frame and logs nothing. The answers
  // "missing" and "other-origin", a failed script, and any unknown answer all fall back to the
  // main frame and log the matching line.
  const struct {
    engine::JsResult answer;
    bool main_frame_loads;
    const char* logged;
  } cases[] = {
      {{true, "loaded"}, false, ""},
      {{true, "missing"}, true, "the page has no frame of that name"},
      {{true, "other-origin"}, true, "that frame shows another origin than its page"},
      {{false, "ReferenceError"}, true, "the page could not be asked for its frames"},
      {{true, "surprise"}, true, "the page could not be asked for its frames"},
  };
  // The debug log lives in the scratch directory and is removed before each case, so each check
  // reads only that case's line.
  const std::string log = (services_.scratch.path() / "debug.log").string();
  PubManagerTestAccess::DebugLogFile(*manager_) = log;
  Tfview& window = Create();
  engine::FakeBrowser& browser = ShowWithBrowser();
  // A page is loaded first so the frame lookup has a page to ask.
  browser.LoadUrl("http://kestrune.invalid/frames.htm");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.value);
    std::filesystem::remove(log);
    browser.set_script_result(c.answer);
    const size_t before = browser.calls().size();
    window.LoadUrlInFrame("http://kestrune.invalid/b.htm", "content");
    const Calls calls(browser.calls().begin() + static_cast<long>(before), browser.calls().end());
    ASSERT_FALSE(calls.empty());
    // In every case the first call is the script evaluation, which carries the frame name and then
    // the address as two quoted arguments.
    EXPECT_TRUE(calls[0].starts_with("eval ")) << calls[0];
    EXPECT_NE(calls[0].find(R"(("content", "http://kestrune.invalid/b.htm"))"), std::string::npos) << calls[0];
    // A fallback shows as exactly one more call: a load of the same address.
    EXPECT_EQ(calls.size() == 2 && calls[1] == "load http://kestrune.invalid/b.htm", c.main_frame_loads);
    const std::string written = std::filesystem::exists(log) ? ReadTextFile(log) : "";
    // *c.logged == 0 tests for an empty expected text. Finding the empty string always succeeds,
    // so the next check matters only for cases that expect a line.
    EXPECT_EQ(written.empty(), *c.logged == 0) << written;
    EXPECT_NE(written.find(c.logged), std::string::npos) << written;
  }
  // A name that could end the script's text stays inside its string.
  const size_t before = browser.calls().size();
  window.LoadUrlInFrame("x.htm", "a\"); top.hacked = (\"\n");
  EXPECT_NE(browser.calls()[before].find(R"(("a\u0022); top.hacked = (\u0022\u000a", "x.htm"))"), std::string::npos)
      << browser.calls()[before];
}

// Create reads the settings into the window. ImgNoDragDrop and ListenToKeyEvents change only when
// the main browser's after-created event arrives.
TEST_F(MainWindowTest, BrowserCreatedAppliesItsSettingsAndIgnoresPopups) {
  services_.runtime_options.Root()->AppendElement("DisableImgDragDrop").SetValue("True");
  PubManagerTestAccess::SetGeneralSetting(*manager_, "listkeye", "False");
  PubManagerTestAccess::SetGeneralSetting(*manager_, "bloppx", "1");
  PubManagerTestAccess::SetGeneralSetting(*manager_, "nopscreen", "True");
  PubManagerTestAccess::DefaultCharset(*manager_) = "windows-1252";
  Tfview& window = Create();
  EXPECT_TRUE(window.NOPS());
  EXPECT_EQ(window.DefaultTextEncoding(), "windows-1252");
  EXPECT_FALSE(window.DisableHackAlert());
  EXPECT_TRUE(window.ListenToKeyEvents());
  EXPECT_FALSE(window.ImgNoDragDrop());
  engine::FakeBrowser& browser = ShowWithBrowser();
  // This status text is set so the last check can see it replaced by the resting text.
  form().status().SetText("Loading...");

  ui::FakeHostArea popup_host({0, 0, 300, 200});
  // A popup built on the window's own client also gets OnAfterCreated. It must be told apart from
  // the main browser and changes none of the window's flags.
  engine::FakeBrowser* popup = engine_.CreatePopup({&popup_host, &window.BrowserClient()}, {});
  window.BrowserClient().OnAfterCreated(*popup);
  app_.ProcessPendingWork();
  EXPECT_TRUE(window.ListenToKeyEvents()) << "a popup's creation is not the main browser's";

  // Only the main browser's event turns ImgNoDragDrop on and ListenToKeyEvents off, disables Print
  // and restores the resting status text.
  BrowserCreated(browser);
  EXPECT_TRUE(window.ImgNoDragDrop());
  EXPECT_FALSE(window.ListenToKeyEvents());
  EXPECT_FALSE(window.Actions()[ActionId::kPrint].enabled);
  EXPECT_EQ(form().status().Text(), window.StatusRestingText());
}

TEST_F(MainWindowTest, TimersStartedByScriptsTickAsTheirRolesSay) {
  Tfview& window = Create();
  window.SetDefStatus("Ready");
  form().status().SetText("Saved.");
  // Timer names match in any letter case: "TIC" and "tic" find the same timer, and an unknown name
  // gives null.
  window.FindTimer("TIC")->Start();
  // TIC restores the default status after 5000 ms and then stops; at 4999 ms "Saved." is still
  // shown.
  app_.AdvanceTime(4999);
  EXPECT_EQ(form().status().Text(), "Saved.");
  app_.AdvanceTime(1);
  EXPECT_EQ(form().status().Text(), "Ready");
  EXPECT_FALSE(window.FindTimer("tic")->IsRunning());

  // ticuser calls user:OnTimer with Timer1 and keeps ticking while the answer is False. The four
  // calls are three False answers in the first 3000 ms and then one True, which stops the timer.
  scripts_->SetResult("user:OnTimer", "False");
  window.FindTimer("ticuser")->Start();
  app_.AdvanceTime(3000);
  scripts_->SetResult("user:OnTimer", "True");
  app_.AdvanceTime(5000);
  Calls ticks;
  for (const std::string& call : scripts_->calls()) {
    if (call.starts_with("user:OnTimer")) ticks.push_back(call);
  }
  EXPECT_EQ(ticks, Calls(4, "user:OnTimer(Timer1)"));
  EXPECT_FALSE(window.FindTimer("ticuser")->IsRunning());

  window.FindTimer("ticsplash")->Start();
  // A click on the splash stops ticsplash at once.
  window.OnSplashClick();
  EXPECT_FALSE(window.FindTimer("ticsplash")->IsRunning());
  EXPECT_EQ(window.FindTimer("nosuchtimer"), nullptr);
}

TEST_F(MainWindowTest, TheFilesTimerEndsTheDeletionRetriesAfterFourSeconds) {
  Tfview& window = Create();
  // The runtime reaches the window through MainWindow. StartFilesTimer sets FileCantBeDeleted at
  // 4000 ms, not at 3999, and ticfiles stops then.
  MainWindow& seen_by_runtime = *manager_->MainForm();
  seen_by_runtime.StartFilesTimer();
  app_.AdvanceTime(3999);
  EXPECT_FALSE(seen_by_runtime.FileCantBeDeleted());
  app_.AdvanceTime(1);
  EXPECT_TRUE(seen_by_runtime.FileCantBeDeleted());
  EXPECT_FALSE(window.FindTimer("ticfiles")->IsRunning());
}

TEST_F(MainWindowTest, ClosingTheWindowClosesTheBrowserFreesItsHostAndEndsTheLoop) {
  Tfview& window = Create();
  engine::FakeBrowser& browser = ShowWithBrowser();
  BrowserCreated(browser);
  window.ShowLoaderBar(true);
  EXPECT_TRUE(form().status().ActivityRunning());

  // The user's close is posted before Run so it happens inside the loop, and the close then ends
  // the loop.
  app_.Post([this] { form().UserClose(); });
  app_.Run();

  EXPECT_TRUE(window.IsClosed());
  EXPECT_TRUE(window.NeedsToBeClosed());
  EXPECT_TRUE(app_.IsTerminating());
  EXPECT_TRUE(engine_.browsers().empty());
  EXPECT_EQ(window.crm(), nullptr);
  EXPECT_EQ(form().BrowserHost(), nullptr);
  // The browser's host area goes before the window accepts its close.
  const auto& calls = form().calls();
  // "free-host" must come before "close-query yes" in the form's calls: the host area is released
  // before the close is accepted.
  auto freed = std::find(calls.begin(), calls.end(), "free-host");
  EXPECT_LT(freed, std::find(calls.begin(), calls.end(), "close-query yes"));
  EXPECT_EQ(log_.back(), "closed");
  // Once closing, the loading bar stays as it is.
  window.ShowLoaderBar(false);
  EXPECT_TRUE(form().status().ActivityRunning());
}

// "2" gives disabled, "1" gives enabled, and 7 is out of range and falls back to the default.
// 4294967295 parses as 0xFFFFFFFF. Both "True" and "1" count as set.
TEST_F(MainWindowTest, BrowserOptionsComeFromTheRuntimeOptions) {
  xml::Node* root = services_.runtime_options.Root();
  root->AppendElement("Javascript").SetValue("2");
  root->AppendElement("Webgl").SetValue("7");
  root->AppendElement("LocalStorage").SetValue("1");
  root->AppendElement("BackgroundColor").SetValue("4294967295");
  root->AppendElement("DoNotTrack").SetValue("True");
  root->AppendElement("SendReferrer").SetValue("False");
  root->AppendElement("DisableFindDialog").SetValue("True");
  root->AppendElement("DisableDragDrop").SetValue("1");
  Tfview& window = Create();
  EXPECT_EQ(window.Options().Javascript, OptionState::kDisabled);
  EXPECT_EQ(window.Options().Webgl, OptionState::kDefault) << "out of range";
  EXPECT_EQ(window.Options().LocalStorage, OptionState::kEnabled);
  EXPECT_EQ(window.Options().BackgroundColor, 0xFFFFFFFFu);
  EXPECT_TRUE(window.Options().DoNotTrack);
  EXPECT_FALSE(window.Options().SendReferrer);
  EXPECT_FALSE(window.Options().AllowOutdatedPlugins);
  // DisableFindDialog hides the Find action.
  EXPECT_FALSE(window.Actions()[ActionId::kFind].visible);
  EXPECT_TRUE(window.GlobalNoDragDrop());
  EXPECT_FALSE(window.BrowserStatusBubble());
}

}  // namespace
}  // namespace kestrune::testing

namespace kestrune::testing {
namespace {

TEST_F(MainWindowTest, TheMainBrowserIsCreatedWithItsOptionsAndTheDefaultCharset) {
  using Setting = std::optional<bool> engine::BrowserSettings::*;
  struct Case {
    const char* option;
    const char* value;
    Setting setting;
    std::optional<bool> expected;
  };
  const Case cases[] = {
      {"Javascript", "2", &engine::BrowserSettings::javascript, false},
      {"JavascriptCloseWindows", "1", &engine::BrowserSettings::javascript_close_windows, true},
      {"JavascriptAccessClipboard", "1", &engine::BrowserSettings::javascript_access_clipboard, true},
      {"JavascriptDomPaste", "2", &engine::BrowserSettings::javascript_dom_paste, false},
      {"ImageLoading", "2", &engine::BrowserSettings::image_loading, false},
      {"ImageShrinkStandaloneToFit", "1", &engine::BrowserSettings::image_shrink_standalone_to_fit, true},
      {"TextAreaResize", "2", &engine::BrowserSettings::text_area_resize, false},
      {"TabToLinks", "1", &engine::BrowserSettings::tab_to_links, true},
      {"LocalStorage", "0", &engine::BrowserSettings::local_storage, std::nullopt},
      {"Databases", "2", &engine::BrowserSettings::databases, false},
      {"Webgl", "3", &engine::BrowserSettings::webgl, std::nullopt},
  };
  xml::Node* root = services_.runtime_options.Root();
  for (const Case& c : cases) root->AppendElement(c.option).SetValue(c.value);
  // 4278255360 is 0xFF00FF00. Its alpha byte is 0xFF, so the colour is passed on to the engine.
  root->AppendElement("BackgroundColor").SetValue("4278255360");  // opaque green
  root->AppendElement("DoNotTrack").SetValue("True");
  PubManagerTestAccess::DefaultCharset(*manager_) = "windows-1251";
  Create();
  const engine::BrowserSettings& given = ShowWithBrowser().settings();
  for (const Case& c : cases) EXPECT_EQ(given.*c.setting, c.expected) << c.option << " = " << c.value;
  // javascript_open_windows has no runtime option, so it stays unset.
  EXPECT_EQ(given.javascript_open_windows, std::nullopt) << "no option drives it";
  EXPECT_EQ(given.default_text_encoding, "windows-1251");
  EXPECT_EQ(given.background_color, std::optional<uint32_t>(0xFF00FF00u));
  EXPECT_TRUE(given.do_not_track);
}

TEST_F(MainWindowTest, WithoutOptionsTheMainBrowserKeepsTheEnginesOwnSettings) {
  // A colour without alpha cannot be shown by a window: the engine's own stays.
  services_.runtime_options.Root()->AppendElement("BackgroundColor").SetValue("16777215");
  // 16777215 is 0x00FFFFFF, with alpha zero. The browser comes from the retry after MakeReady, and
  // all of its settings equal a default BrowserSettings.
  Create(true);
  window_->StartFirstDisplay();
  app_.AdvanceTime(20);
  engine_.MakeReady();
  app_.AdvanceTime(300);
  ASSERT_NE(engine_.last_browser(), nullptr) << "created by the retry";
  EXPECT_EQ(engine_.last_browser()->settings(), engine::BrowserSettings{});
}

}  // namespace
}  // namespace kestrune::testing
