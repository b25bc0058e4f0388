// UI scripts on the main window's form: components made and driven from scripts, component
// streams merged into the window, and the window methods of the library (on the fake UI).
#include <gtest/gtest.h>

#include <map>

#include "platform/scripter/errors.h"
#include "platform/ui/components.h"
#include "script/component_binding.h"
#include "script/interface_helpers.h"
#include "script/publication_scripts_engines.h"
#include "script/script_calls.h"
#include "script/window_methods.h"
#include "script/zv_library.h"
#include "support/package_fixture.h"
#include "support/platform/ui/form_stream_writer.h"
#include "support/platform/ui/image_list_writer.h"
#include "support/test_images.h"
#include "unit_writer/unit_writer.h"
#include "windows/main_window_fixture.h"
#include "zv_host_fixture.h"

namespace kestrune {
namespace {

using scripter::Engine;
using scripter::Variant;
using ui::testing::FormStreamWriter;

// Fixture with the main window created and ZV scripts hosted on it. The shell's script libraries
// and the ZV library are registered first, so every engine that Run sets up can reach them.
class ComponentScriptsTest : public testing::MainWindowTest {
 protected:
  ComponentScriptsTest() {
    RegisterShellScriptLibraries();
    scripter::LibraryRegistry::Default().Register("ZV", InstallZvLibrary);
    Create();
    testing::HostZvScriptsOn(manager_.get(), &window_host_, app_, window_.get());
  }
  // Resets the global ZV host, so a later test does not reach this test's window through it.
  ~ComponentScriptsTest() override { TheZvHost() = ZvHost{}; }

  // Runs a UI script with the main window added; Out(text) collects what it reports.
  void Run(const std::string& source) {
    // The engine is kept as a member, so routines bound to events, such as timers or OnClick,
    // still run after Run returns. out_ is never cleared here, so reports from successive runs
    // pile up.
    engine_ = std::make_unique<Engine>();
    SetupScripter(*engine_);
    // Out takes exactly one argument and appends it with a '|' after it, so Out('a') then Out('b')
    // give 'a|b|'.
    engine_->AddFunction("Out", 1, 1, [this](scripter::CallContext&, scripter::Args& a) {
      out_ += a[0].ToUtf8() + "|";
      return Variant();
    });
    // The form is added before compiling so the script's 'main' and the component names it uses
    // resolve.
    engine_->AddForm(FormScriptObject(form()));
    engine_->main_script().SetSourceUtf8(source);
    engine_->Compile();
    engine_->Execute();
  }
  ui::Component& form() { return window_->FormComponent(); }
  // Searches the form's components by name, the way scripts name them.
  ui::Component* Find(const std::string& name) { return FindUIComponent(&form(), name); }

  std::unique_ptr<Engine> engine_;
  std::string out_;
};

TEST_F(ComponentScriptsTest, AScriptBuildsMenusButtonsAndAToolPagerOnTheMainWindow) {
  Run(R"(
    var b: TscButton; bar: TscToolBar; m: TMainMenu; f, q: TMenuItem; p: TscToolPager;
        pg: TscToolPagerPage; t: TscToolPagerTab; tabs: TscToolPagerTabs; pop: TPopupMenu;
    procedure Clicked(Sender: TObject);
    begin
      Out('clicked ' + Sender.Name);
    end;
    begin
      bar := TscToolBar.Create(main); bar.Name := 'bar'; bar.Parent := main; bar.Align := alTop;
      b := TscButton.Create(main); b.Name := 'btnGo'; b.Parent := bar; b.Caption := 'Go';
      b.OnClick := Clicked; b.Font.Size := 12; b.Font.Style := '[fsBold]';
      m := TMainMenu.Create(main); m.Name := 'menu';
      f := TMenuItem.Create(main); f.Caption := '&File'; m.Items.Add(f);
      q := TMenuItem.Create(main); q.Name := 'miQuit'; q.Caption := 'Quit'; f.Add(q); q.OnClick := Clicked;
      p := TscToolPager.Create(main); p.Name := 'pager'; p.Parent := main;
      pg := p.CreatePage; pg.Name := 'pgHome';
      p.UpdateTabs;
      p.Tabs.Items[0].Caption := 'Home';
      tabs := TscToolPagerTabs.Create(p);
      t := tabs.Insert(0); t.Caption := 'First';
      p.BorderStyle := sctpbsNone;
      Out(IntToStr(tabs.Count) + ' ' + p.Tabs[1].Caption + ' ' + IntToStr(sctpbsNone));
      Out(IntToStr(m.Items.Count) + ' ' + m.Items[0].Items[0].Caption);
      b.Click;
    end.)");
  // '2 Home 5' is the tab count after the insert, then the caption of the tab UpdateTabs made (now
  // second, since the new one went in at 0), then the value of sctpbsNone. 'clicked btnGo' comes
  // from b.Click running the assigned routine with the button as Sender.
  EXPECT_EQ(out_, "2 Home 5|1 Quit|clicked btnGo|");
  ui::Component* button = Find("btnGo");
  ASSERT_TRUE(button);
  EXPECT_EQ(button->parent(), Find("bar"));
  EXPECT_EQ(Find("bar")->parent(), &form());
  EXPECT_EQ(button->font().size, 12);
  // The script's '[fsBold]' string is read as a set and stored as style 1.
  EXPECT_EQ(button->font().style, 1);
  ui::Component* pager = Find("pager");
  ASSERT_TRUE(pager);
  // The tab UpdateTabs made is now the second one and is still tied to pgHome.
  ASSERT_EQ(pager->tabs.size(), 2u);
  EXPECT_EQ(pager->tabs[1]->page(), Find("pgHome"));
  EXPECT_EQ(pager->border_style, 5);
  // The routine runs when the user picks the item, too.
  Find("miQuit")->Click();
  EXPECT_EQ(out_, "2 Home 5|1 Quit|clicked btnGo|clicked miQuit|");
}

TEST_F(ComponentScriptsTest, ImageListsTakePicturesAndTimersTickTheirRoutine) {
  const std::string png = testing::EncodeTestPng(testing::SolidImage(16, 16, 0x00FF00FF));
  // The reader serves only 'icons/go.png'; any other path gets an empty string, which AddFromFile
  // refuses with an error the script catches as 'refused'.
  SetComponentFileReader([&](const std::string& path) { return path == "icons/go.png" ? png : std::string(); });
  Run(R"(
    var icons: TImageList; b: TscButton; t: TTimer; ticks: Integer;
    procedure Tick(Sender: TObject);
    begin
      ticks := ticks + 1;
      Out('tick ' + IntToStr(ticks));
      if ticks = 2 then t.Enabled := False;
    end;
    begin
      icons := TImageList.Create(main); icons.Name := 'icons';
      Out(IntToStr(icons.AddFromFile('icons/go.png')) + ' ' + IntToStr(icons.Count));
      b := TscButton.Create(main); b.Name := 'btn'; b.Images := icons; b.ImageIndex := 0;
      t := TTimer.Create(main); t.Interval := 50; t.OnTimer := Tick;
      try
        icons.AddFromFile('icons/missing.png');
      except
        Out('refused');
      end;
    end.)");
  // Removed before the checks so the lambda, which holds a reference to png, is not left installed
  // after the test.
  SetComponentFileReader(nullptr);
  // '0 1': AddFromFile returns the new picture's index, and Count is one after it.
  EXPECT_EQ(out_, "0 1|refused|");
  ASSERT_EQ(Find("icons")->pictures.size(), 1u);
  EXPECT_EQ(Find("icons")->pictures[0].width, 16);
  EXPECT_EQ(Find("btn")->images(), Find("icons"));
  // Ticks come from the fake app's clock. The 50 ms interval fires once per step, and the routine
  // disables the timer on its second tick, so the third step adds nothing.
  app_.AdvanceTime(50);
  app_.AdvanceTime(50);
  app_.AdvanceTime(50);
  EXPECT_EQ(out_, "0 1|refused|tick 1|tick 2|");
}

// Each script raises a ScriptError out of Run: one uses a button after freeing it, one adds the
// form to a menu instead of a menu item, and one deletes a tab index the pager does not have.
TEST_F(ComponentScriptsTest, FreedComponentsAndWrongArgumentsRaiseScriptErrors) {
  EXPECT_THROW(Run("var b: TscButton; begin b := TscButton.Create(main); b.Free; b.Caption := 'x'; end."),
               scripter::ScriptError);
  EXPECT_THROW(Run("var m: TMainMenu; begin m := TMainMenu.Create(main); m.Items.Add(main); end."),
               scripter::ScriptError);
  EXPECT_THROW(Run("var p: TscToolPager; begin p := TscToolPager.Create(main); p.Tabs.Delete(3); end."),
               scripter::ScriptError);
}

TEST_F(ComponentScriptsTest, SetUIPropAssignsThroughTheComponentModelNeverAsScriptText) {
  Run(R"(
    var b: TscButton;
    begin
      b := TscButton.Create(main); b.Name := 'btnNext'; b.Parent := main;
      SetUIProp('btnNext', 'Caption', 'x''; Out(''injected''); //');
      SetUIProp('BTNNEXT', 'Font.Size', '14');
      SetUIProp('btnNext', 'Font.Name', '''Arial''');
      SetUIProp('btnNext', 'Visible', 'no');
      SetUIProp('btnNext', 'Color', 'clRed');
      SetUIProp('btnNext', 'Left', '12px');
      SetUIProp('nobody', 'Caption', 'x');
      SetUIProp('crm', 'CustomHeaderName', 'X-Test');
      SetUIProp('main', 'WindowState', '2');
      Out(GetUIProp('btnNext', 'Caption'));
      Out(GetUIProp('btnNext', 'Font.Size') + ' ' + GetUIProp('btnNext', 'Font.Name'));
      Out(GetUIProp('btnNext', 'Visible') + ' ' + GetUIProp('btnNext', 'Color') + ' ' + GetUIProp('btnNext', 'Left'));
      Out(GetUIProp('MAIN', 'WindowState'));
    end.)");
  // The caption with its quote and '//' comes back verbatim, and Out('injected') never runs, so
  // the value was stored rather than spliced into script source. Names match case-insensitively
  // ('BTNNEXT', 'MAIN'), and the quotes around 'Arial' are dropped. 'Visible' given 'no' still
  // reads 1, 'clRed' reads 255, and 'Left' given '12px' reads 0. The unknown 'nobody' adds no
  // output.
  EXPECT_EQ(out_, "x'; Out('injected'); //|14 Arial|1 255 0|2|");
  EXPECT_EQ(Find("crm")->custom_header_name, "X-Test");
  // No component of that name: a warning box, no result.
  out_.clear();
  // A missing component shows a warning box, and GetUIProp returns an empty string instead of
  // raising.
  Run("begin Out('[' + GetUIProp('ghost', 'Caption') + ']'); end.");
  EXPECT_EQ(out_, "[]|");
  ASSERT_FALSE(app_.message_boxes().empty());
  EXPECT_EQ(app_.message_boxes().back().text, "The requested component ghost was not found.");
  EXPECT_EQ(app_.message_boxes().back().caption, "Script Error");
}

// Builds a form stream for merging into the window: an image list, a button using it, a popup with
// a nested submenu, and a tool pager whose one tab points at a child page. '%S...%' captions are
// keys for the localize hook. The Images and Page values are references that the loader's prefix
// must reach as well as the names.
std::string MenuStream(const std::string& popup_name) {
  FormStreamWriter w;
  w.Begin("TImageList", "Icons").Int16("Width", 24).EndProperties().EndComponent();
  w.Begin("TscButton", "btnBack")
      .String("Caption", "%SBack%")
      .String("Hint", "%SBackHint%")
      .Int8("Left", 10)
      .Int8("Width", 80)
      .Int8("Height", 20)
      .Ident("Images", "Icons")
      .Ident("Color", "clRed")
      .Set("Anchors", {"akLeft", "akBottom"})
      .Ident("Align", "alTop")
      .Ident("OnClick", "OnToolBarButtonClick")
      .Int32("SkinProperty", 7)
      .EndProperties()
      .EndComponent();
  // The popup is left open so the BeginChild items below become its children; the matching
  // EndComponent further down closes it.
  w.Begin("TPopupMenu", popup_name).EndProperties();
  w.BeginChild("TMenuItem", "miCopy").String("Caption", "%S&Copy%").EndProperties().EndComponent();
  // miSub is left open so miDeep nests under it; the two EndComponent calls that follow close
  // miSub and then the popup.
  w.BeginChild("TMenuItem", "miSub").String("Caption", "Sub").EndProperties();
  w.BeginChild("TMenuItem", "miDeep").String("Caption", "%SDeep%").EndProperties().EndComponent();
  w.EndComponent();
  w.EndComponent();
  w.Begin("TscToolPager", "pager")
      .BeginCollection("Tabs")
      .BeginItem()
      .String("Caption", "%STabHome%")
      .Ident("Page", "pgHome")
      .EndItem()
      .EndCollection()
      .EndProperties();
  w.BeginChild("TscToolPagerPage", "pgHome").Int8("Width", 50).EndProperties().EndComponent();
  w.EndComponent();
  w.EndList();
  return w.bytes();
}

TEST_F(ComponentScriptsTest, AMergedStreamAddsLocalizedScaledComponentsWithPrefixedNamesAndReferences) {
  TDFMLoader loader;
  loader.SPrefixName = "x_";
  loader.ComponentName = "ctxmenu";
  DfmMergeHooks hooks;
  ui::Component* context_menu = nullptr;
  hooks.set_context_menu = [&](ui::Component& menu) { context_menu = &menu; };
  hooks.localize = [](std::string_view key) { return "<" + std::string(key) + ">"; };
  hooks.scale_factor = 0;  // no report yet: nothing shrinks to nothing
  int merged = 0;
  hooks.merged = [&] { ++merged; };
  std::string problem;
  ASSERT_TRUE(loader.LoadDFMFromStream(form(), MenuStream("ctx"), hooks, &problem)) << problem;
  EXPECT_EQ(merged, 1);

  ui::Component* back = Find("x_btnBack");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->parent(), &form());
  // localize wraps each key in angle brackets, so '<SBack>' shows the hook ran on the caption, the
  // hint and the nested menu items alike.
  EXPECT_EQ(back->caption(), "<SBack>");
  EXPECT_EQ(back->hint(), "<SBackHint>");
  // The width stays 80 because a scale factor of 0 is treated as no scaling.
  EXPECT_EQ(back->bounds().width, 80);
  EXPECT_EQ(back->images(), Find("x_Icons"));
  EXPECT_EQ(back->color(), 255);
  // akLeft and akBottom together are stored as the set value 9.
  EXPECT_EQ(back->anchors, 9);
  EXPECT_EQ(back->align(), ui::Align::kTop);
  // With ComponentName 'ctxmenu' the merged popup goes to set_context_menu; the later merge named
  // 'trayicon' sends its popup to set_tray_menu instead.
  ASSERT_EQ(context_menu, Find("x_ctx"));
  ASSERT_EQ(context_menu->children().size(), 2u);
  EXPECT_EQ(context_menu->children()[0]->caption(), "<SCopy>");
  EXPECT_EQ(context_menu->children()[1]->children()[0]->caption(), "<SDeep>");
  ui::Component* pager = Find("x_pager");
  ASSERT_TRUE(pager);
  ASSERT_EQ(pager->tabs.size(), 1u);
  EXPECT_EQ(pager->tabs[0]->caption(), "<STabHome>");
  EXPECT_EQ(pager->tabs[0]->page(), Find("x_pgHome"));
  EXPECT_EQ(Find("x_pgHome")->parent(), pager);

  // The same names again: refused whole, nothing added.
  const size_t before = form().components().size();
  // Reusing the same prefix collides on every name. The merge fails with 'already exists', and the
  // component count stays unchanged, so nothing from it is kept.
  EXPECT_FALSE(loader.LoadDFMFromStream(form(), MenuStream("ctx"), hooks, &problem));
  EXPECT_NE(problem.find("already exists"), std::string::npos) << problem;
  EXPECT_EQ(form().components().size(), before);

  // A denser screen scales the new controls and leaves pages as they are.
  loader.SPrefixName = "y_";
  loader.ComponentName = "trayicon";
  ui::Component* tray_menu = nullptr;
  hooks.set_tray_menu = [&](ui::Component& menu) { tray_menu = &menu; };
  hooks.scale_factor = 1.5;
  ASSERT_TRUE(loader.LoadDFMFromStream(form(), MenuStream("tray"), hooks, &problem)) << problem;
  // At 1.5 the button's width of 80 becomes 120, while the pager page keeps its 50.
  EXPECT_EQ(Find("y_btnBack")->bounds().width, 120);
  EXPECT_EQ(Find("y_pgHome")->bounds().width, 50);
  EXPECT_EQ(tray_menu, Find("y_tray"));
  EXPECT_EQ(context_menu, Find("x_ctx"));
}

TEST_F(ComponentScriptsTest, DamagedStreamsAndUnknownClassesMergeNothing) {
  const std::string good = MenuStream("ctx");
  FormStreamWriter unknown;
  unknown.Begin("TscButton", "ok").EndProperties().EndComponent();
  unknown.Begin("TStringGrid", "grid").EndProperties().EndComponent().EndList();
  TDFMLoader loader;
  DfmMergeHooks hooks;
  const size_t before = form().components().size();
  // Three bad inputs: the good stream cut short by seven bytes, a valid button followed by a class
  // the loader doesn't know, and a bare header with one stray byte. Each must fail with a message
  // and add nothing, not even the valid button that comes before the unknown class.
  for (const std::string& bytes : {good.substr(0, good.size() - 7), unknown.bytes(), std::string("TPF0\x09")}) {
    std::string problem;
    EXPECT_FALSE(loader.LoadDFMFromStream(form(), bytes, hooks, &problem));
    EXPECT_FALSE(problem.empty());
    EXPECT_EQ(form().components().size(), before);
  }
}

// A tool bar whose buttons show the pictures the stream's image list carries, bound to routines of
// the form's script, with sub-object and indexed property paths.
std::string ToolBarStream(const std::string& bitmap, const std::string& handler) {
  FormStreamWriter w;
  // The picture blob goes in as the image list's binary Bitmap property; the button's ImageIndex 1
  // picks the second picture.
  w.Begin("TImageList", "Icons").Int8("Width", 16).Int8("Height", 16).Binary("Bitmap", bitmap).EndProperties();
  w.EndComponent();
  w.Begin("TscToolBar", "bar").Ident("Images", "Icons").Ident("Align", "alTop").EndProperties();
  w.BeginChild("TscButton", "btnGo")
      .String("Caption", "%SGo%")
      .Int8("ImageIndex", 1)
      .Set("Font.Style", {"fsBold", "fsUnderline"})
      .Ident("OnClick", handler)
      .EndProperties()
      .EndComponent();
  w.EndComponent();
  // These property paths name items that the child TMenuItem entries below create, so they can
  // only take effect once those children exist.
  w.Begin("TPopupMenu", "menu").String("Items[1].Caption", "Second").Int8("Items[0].Tag", 5).EndProperties();
  w.BeginChild("TMenuItem", "miOne").String("Caption", "One").Ident("OnClick", "MenuClick").EndProperties();
  w.EndComponent();
  w.BeginChild("TMenuItem", "miTwo").String("Caption", "Two").EndProperties().EndComponent();
  w.EndComponent();
  w.EndList();
  return w.bytes();
}

TEST_F(ComponentScriptsTest, AStreamsImageListEventsAndPropertyPathsReachTheComponents) {
  const std::vector<ui::Image> pictures = {testing::SolidImage(16, 16, 0xFF0000FF),
                                           testing::SolidImage(16, 16, 0x00FF00FF)};
  // Packs both 16x16 pictures into one bitmap blob, as the image list's Bitmap property carries
  // it.
  const std::string bitmap = ui::testing::ImageListWriter::Write(pictures, 16, 16, {4, 24, true});
  auto ui_engine = std::make_shared<Engine>();
  SetupScripter(*ui_engine);
  ui_engine->AddFunction("Out", 1, 1, [this](scripter::CallContext&, scripter::Args& a) {
    out_ += a[0].ToUtf8() + "|";
    return Variant();
  });
  TDFMLoader loader;
  loader.SPrefixName = "t_";
  DfmMergeHooks hooks;
  // The loader hands each event and routine name to this hook, and BindEventToRoutine ties it to
  // ui_engine by name.
  hooks.bind_event = [&](ui::Component& c, const std::string& event, const std::string& routine) {
    BindEventToRoutine(c, event, routine, ui_engine);
  };
  std::string problem;
  // Merged before the form's script is compiled: the routines are found when the events come.
  ASSERT_TRUE(loader.LoadDFMFromStream(form(), ToolBarStream(bitmap, "GoClick"), hooks, &problem)) << problem;
  ui_engine->AddForm(FormScriptObject(form()));
  ui_engine->main_script().SetSourceUtf8(R"(
    procedure GoClick(Sender: TObject); begin Out('go ' + Sender.Name); end;
    procedure MenuClick; begin Out('menu'); end;
    begin end.)");
  ui_engine->Compile();

  ui::Component* icons = Find("t_Icons");
  ASSERT_TRUE(icons);
  ASSERT_EQ(icons->pictures.size(), 2u);
  // A pixel of the second picture reads back as the colour it was made with, so the pictures
  // survive the blob intact.
  EXPECT_EQ(icons->pictures[1].PixelAt(3, 3), 0x00FF00FFu);
  ui::Component* go = Find("t_btnGo");
  ASSERT_TRUE(go);
  EXPECT_EQ(go->parent()->images(), icons);
  EXPECT_EQ(go->image_index(), 1);
  // fsBold and fsUnderline together read back as style 5.
  EXPECT_EQ(go->font().style, 5);
  ui::Component* menu = Find("t_menu");
  // 'Second' replaces miTwo's own caption 'Two', and item 0 gets tag 5, so the item paths were
  // applied after the items were made.
  EXPECT_EQ(menu->children()[1]->caption(), "Second");
  EXPECT_EQ(menu->children()[0]->tag, 5);
  go->Click();
  menu->children()[0]->Click();
  // MenuClick is declared with no Sender parameter and still runs when its item is clicked.
  EXPECT_EQ(out_, "go t_btnGo|menu|");

  // A handler the script lacks is reported when it fires, like a failing handler.
  std::string reported;
  // Binding an unknown routine does not fail the merge; the failure reaches this handler only when
  // the button is clicked.
  SetComponentEventErrorHandler([&](const std::string& message) { reported = message; });
  loader.SPrefixName = "u_";
  ASSERT_TRUE(loader.LoadDFMFromStream(form(), ToolBarStream(bitmap, "NoSuchRoutine"), hooks, &problem)) << problem;
  Find("u_btnGo")->Click();
  SetComponentEventErrorHandler(nullptr);
  EXPECT_NE(reported.find("NoSuchRoutine"), std::string::npos) << reported;

  // Damaged pictures refuse the whole stream.
  const size_t before = form().components().size();
  loader.SPrefixName = "v_";
  // The picture data cut to 100 bytes fails the merge with an image-list message, and the
  // component count stays as it was.
  EXPECT_FALSE(loader.LoadDFMFromStream(form(), ToolBarStream(bitmap.substr(0, 100), "GoClick"), hooks, &problem));
  EXPECT_NE(problem.find("image list"), std::string::npos) << problem;
  EXPECT_EQ(form().components().size(), before);
  // An empty list written with no data is no damage.
  ASSERT_TRUE(loader.LoadDFMFromStream(form(), ToolBarStream("", "GoClick"), hooks, &problem)) << problem;
  EXPECT_TRUE(Find("v_Icons")->pictures.empty());
}

// A stream's event may name a routine of another unit of the form's engine, plainly or qualified.
TEST_F(ComponentScriptsTest, AStreamsEventsReachRoutinesOfTheEnginesOtherUnits) {
  auto ui_engine = std::make_shared<Engine>();
  SetupScripter(*ui_engine);
  ui_engine->AddFunction("Out", 1, 1, [this](scripter::CallContext&, scripter::Args& a) {
    out_ += a[0].ToUtf8() + "|";
    return Variant();
  });
  // A second unit, Global, declares GlobalClick in its interface; the main script uses Global, so
  // that routine can be reached by its plain name.
  scripter::Script& global = ui_engine->AddScript();
  global.set_unit_name("Global");
  global.SetSourceUtf8(
      "unit Global; interface\nprocedure GlobalClick(Sender: TObject);\nimplementation\n"
      "procedure GlobalClick(Sender: TObject); begin Out('global ' + Sender.Name); end;\nend.");
  // The main unit's name carries a '.zvx' suffix, yet 'mainformui.GoClick' finds its routine in
  // the cases below.
  ui_engine->main_script().set_unit_name("mainformui.zvx");
  ui_engine->main_script().SetSourceUtf8(
      "uses Global;\nprocedure GoClick(Sender: TObject); begin Out('go ' + Sender.Name); end;\n"
      "procedure MenuClick; begin end;\nbegin end.");
  // Compiled before any merge here, the reverse order of the previous test; events bind either
  // way.
  ui_engine->Compile();
  ui_engine->AddForm(FormScriptObject(form()));
  std::string reported;
  SetComponentEventErrorHandler([&](const std::string& message) { reported = message; });
  DfmMergeHooks hooks;
  hooks.bind_event = [&](ui::Component& c, const std::string& event, const std::string& routine) {
    BindEventToRoutine(c, event, routine, ui_engine);
  };
  struct Case {
    const char* handler;
    const char* heard;  // null: reported as no routine
  };
  // A qualifier must name the unit that holds the routine, matched regardless of case.
  // 'Global.GoClick' fails because GoClick lives in the main unit, 'Nowhere' is no unit, and
  // 'Global.' names no routine.
  const Case cases[] = {
      {"GlobalClick", "global"},    {"Global.GlobalClick", "global"}, {"GLOBAL.globalclick", "global"},
      {"mainformui.GoClick", "go"}, {"Global.GoClick", nullptr},      {"Nowhere.GlobalClick", nullptr},
      {"Global.", nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handler);
    TDFMLoader loader;
    // A fresh prefix per case keeps each merge's names apart, since a repeated name would make the
    // merge fail as 'already exists'.
    loader.SPrefixName = "e" + std::to_string(n++) + "_";
    std::string problem;
    ASSERT_TRUE(loader.LoadDFMFromStream(form(), ToolBarStream("", c.handler), hooks, &problem)) << problem;
    out_.clear();
    reported.clear();
    // The routine is looked up at click time, so a bad name shows up as a report here rather than
    // as a failed merge.
    Find(loader.SPrefixName + "btnGo")->Click();
    if (c.heard) {
      EXPECT_EQ(out_, std::string(c.heard) + " " + loader.SPrefixName + "btnGo|");
      EXPECT_EQ(reported, "");
    } else {
      EXPECT_EQ(out_, "");
      EXPECT_NE(reported.find(c.handler), std::string::npos) << reported;
    }
  }
  SetComponentEventErrorHandler(nullptr);
}

TEST_F(ComponentScriptsTest, LoadUIItemMergesThePackageEntryAndMakesItThePagesContextMenu) {
  testing::TestPackage package;
  package.internal = {{"ui\\ctxmenu.bin", MenuStream("PagePopup")}};
  manager_->OpenPackage(testing::WriteTestPublication(services_, package));
  Run(R"(
    begin
      LoadUIItem('', 'p_', 'missing');
      LoadUIItem('', 'p_', 'ctxmenu');
      SetUIProp('PopupMenu', 'eNaBlEd', 'true');
    end.)");
  // The popup merged by LoadUIItem becomes the page's context menu under its prefixed name. The
  // SetUIProp call on 'PopupMenu', with its mixed-case property name, shows on that menu as tag 1.
  ASSERT_TRUE(window_->PageContextMenu());
  EXPECT_EQ(window_->PageContextMenu()->name(), "p_PagePopup");
  EXPECT_EQ(window_->PageContextMenu()->tag, 1);
}

TEST_F(ComponentScriptsTest, StatusPaneZoomPositionAndPageFieldsFromScripts) {
  engine::FakeBrowser& browser = ShowWithBrowser();
  BrowserCreated(browser);
  // The fake browser answers page scripts with 'typed', which is what GetFormControlValue hands
  // back instead of its fallback.
  browser.set_script_result({true, "typed"});
  window_->SetDefStatus("Ready");
  Run(R"(
    begin
      ChangeStatusBar('Busy', False);
      Out(GetFormControlValue('name''"field', 'value', 'fallback'));
      SetOpticalZoom(1);
      SetDefaultPageScript('viewer');
      ChangeStatusBar('ignored', True);
    end.)");
  EXPECT_EQ(out_, "typed|");
  // After both ChangeStatusBar calls, the bar shows 'Ready', the default set before the script,
  // not 'Busy' or 'ignored'.
  EXPECT_EQ(window_->stat().Text(), "Ready");
  // SetOpticalZoom(1) leaves the browser at zoom level 1.2.
  EXPECT_NEAR(browser.ZoomLevel(), 1.2, 1e-9);
  EXPECT_EQ(window_->DefViewerScriptName(), "viewer");
  // The element id reaches the page as a string literal.
  bool quoted = false;
  // The id, with its quote and double quote, must appear escaped inside a double-quoted string, so
  // it cannot end the literal early.
  for (const std::string& call : browser.calls())
    if (call.find("getElementById(\"name'\\\"field\")") != std::string::npos) quoted = true;
  EXPECT_TRUE(quoted);
}

}  // namespace
}  // namespace kestrune
