// A UI script on a real main window under Xvfb: it builds a menu and a tool pager, a merged
// component stream adds a tool bar whose button shows its image list's icon and names its
// routine; the GTK widget tree shows them with their localized captions, and a real click
// (xdotool) runs the routine.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <functional>
#include <map>

#include "app/shell_window_host.h"
#include "platform/engine/webkit_engine.h"
#include "platform/ui/gtk_native.h"
#include "platform/ui/gtk_ui.h"
#include "script/component_binding.h"
#include "script/interface_helpers.h"
#include "script/script_calls.h"
#include "script/zv_library.h"
#include "support/fake_publication_scripts.h"
#include "support/manager_fixture.h"
#include "support/platform/ui/form_stream_writer.h"
#include "support/platform/ui/image_list_writer.h"
#include "support/pub_manager_test_access.h"
#include "support/test_images.h"
#include "support/webkit_test_engine.h"
#include "support/zv_host_publication.h"
#include "windows/main_window/main_window.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// Visits the root and then each container's children, depth first. The list from
// gtk_container_get_children is freed once it has been walked, and the children themselves are
// not.
void Walk(GtkWidget* root, const std::function<void(GtkWidget*)>& visit) {
  visit(root);
  if (GTK_IS_CONTAINER(root)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(root));
    for (GList* c = children; c; c = c->next) Walk(GTK_WIDGET(c->data), visit);
    g_list_free(children);
  }
}

// Subclasses match as well, in the order of the walk, so looking for GTK_TYPE_BUTTON also finds
// any widget derived from a button.
std::vector<GtkWidget*> Find(GtkWidget* root, GType type) {
  std::vector<GtkWidget*> found;
  Walk(root, [&](GtkWidget* w) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(w, type)) found.push_back(w);
  });
  return found;
}

// Gives the text of the first label under the widget whose text is not empty, or "" if there is
// none. gtk_label_get_text returns the text as shown, without mnemonic markers.
std::string LabelOf(GtkWidget* widget) {
  std::string text;
  Walk(widget, [&](GtkWidget* w) {
    if (GTK_IS_LABEL(w) && text.empty()) text = gtk_label_get_text(GTK_LABEL(w));
  });
  return text;
}

// The body builds a menu with one item and a pager aligned to the top with one page captioned
// 'Home'. GoClick is not called here: the merged stream binds the button's OnClick to it, and it
// writes the sender's name into the main caption.
constexpr const char* kUiScript = R"(
var menu: TMainMenu; item: TMenuItem; pager: TscToolPager; page: TscToolPagerPage;

procedure GoClick(Sender: TObject);
begin
  SetUIProp('main', 'Caption', 'clicked ' + Sender.Name);
end;

begin
  menu := TMainMenu.Create(main);
  item := TMenuItem.Create(main); item.Caption := '&Tools'; menu.Items.Add(item);
  pager := TscToolPager.Create(main); pager.Align := alTop; pager.Parent := main;
  page := pager.CreatePage; pager.Tabs.Items[0].Caption := 'Home';
end.
)";

// The button takes image index 1, the second of the two solid images, which the test later reads
// back pixel by pixel.
std::string ToolBarStream() {
  const std::string bitmap = ui::testing::ImageListWriter::Write(
      {kestrune::testing::SolidImage(16, 16, 0xFF0000FF), kestrune::testing::SolidImage(16, 16, 0x00FF00FF)}, 16, 16,
      {4, 24, true});
  ui::testing::FormStreamWriter w;
  w.Begin("TImageList", "Icons").Binary("Bitmap", bitmap).EndProperties().EndComponent();
  w.Begin("TscToolBar", "bar").Ident("Images", "Icons").Ident("Align", "alTop").Int8("Height", 40).EndProperties();
  // "%SGo%" is the caption the localize hook resolves through the key SGo.
  w.BeginChild("TscButton", "btnGo")
      .String("Caption", "%SGo%")
      .Int8("Width", 90)
      .Int8("ImageIndex", 1)
      .Ident("OnClick", "GoClick")
      .EndProperties()
      .EndComponent();
  w.EndComponent().EndList();
  return w.bytes();
}

// Tests skip without an X display or xdotool. The fake scripts are put on the manager before the
// window is created, and the window must have a browser (crm) within 20 s.
class UiScriptE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (run under xvfb-run)";
    if (std::system("command -v xdotool > /dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool missing";
    app_ = test::CreateTestApplication();
    engine_ = engine::CreateWebKitEngine(*app_);
    test::StartTestEngine(*engine_);
    manager_ = std::make_unique<TZVPubManager>(services_.Make(false));
    window_host_ = std::make_unique<ShellWindowHost>(*manager_);
    PubManagerTestAccess::Scripts(*manager_) = std::make_unique<testing::FakePublicationScripts>();
    window_ = CreateMainWindow(*app_, *engine_, *window_host_);
    window_->StartFirstDisplay();
    ASSERT_TRUE(app_->RunUntil([&] { return window_->crm() != nullptr; }, 20s));
    TheZvHost() = ZvHost{};
    testing::HostZvPublication(manager_.get());
    TheZvHost().window_host = window_host_.get();
    TheZvHost().application = app_.get();
    TheZvHost().main_window = window_.get();
  }
  // Runs in the reverse order of SetUp. The checks on window_ and engine_ cover a SetUp that
  // skipped before creating them.
  void TearDown() override {
    TheZvHost() = ZvHost{};
    ui_engine_.reset();
    if (window_) {
      window_->Exit1Click();
      app_->RunUntil([&] { return window_->IsClosed(); }, 60s);
    }
    window_.reset();
    manager_.reset();
    if (engine_) engine_->Shutdown();
    engine_.reset();
    app_.reset();
  }

  testing::FakeServices services_;
  std::shared_ptr<ui::Application> app_;
  std::shared_ptr<engine::EngineApplication> engine_;
  std::unique_ptr<TZVPubManager> manager_;
  std::unique_ptr<ShellWindowHost> window_host_;  // the windows' view of manager_
  std::unique_ptr<Tfview> window_;
  // Shared, so the routine bindings made while merging can keep the engine alive.
  std::shared_ptr<scripter::Engine> ui_engine_;
};

TEST_F(UiScriptE2eTest, MenuToolBarIconsAndPagerAreWidgetsWithLocalizedCaptionsAndAClickRunsTheRoutine) {
  ui::Component& form = window_->FormComponent();
  ui_engine_ = std::make_shared<scripter::Engine>();
  SetupScripter(*ui_engine_);
  ui_engine_->AddForm(FormScriptObject(form));
  ui_engine_->main_script().SetSourceUtf8(kUiScript);
  ui_engine_->Compile();
  // Running the body at once creates the menu and pager on the form before the stream is merged.
  ui_engine_->Execute();

  const std::map<std::string, std::string> strings = {{"SGo", "Los"}};
  TDFMLoader loader;
  // Loaded components get this prefix on their names, which is why the click yields "t_btnGo".
  loader.SPrefixName = "t_";
  DfmMergeHooks hooks;
  // at() throws for any key the map lacks, so an unexpected key fails loudly.
  hooks.localize = [&](std::string_view key) { return strings.at(std::string(key)); };
  hooks.bind_event = [&](ui::Component& c, const std::string& event, const std::string& routine) {
    BindEventToRoutine(c, event, routine, ui_engine_);
  };
  std::string problem;
  ASSERT_TRUE(loader.LoadDFMFromStream(form, ToolBarStream(), hooks, &problem)) << problem;

  GtkWidget* top = ui::NativeWindow(window_->Form());
  ASSERT_TRUE(app_->RunUntil([&] { return gtk_widget_get_mapped(top) != FALSE; }, 60s));
  // The predicate is never true, so this just pumps events for 300 ms to let layout settle.
  app_->RunUntil([] { return false; }, 300ms);

  auto bars = Find(top, GTK_TYPE_MENU_BAR);
  ASSERT_EQ(bars.size(), 1u);
  // The "&Tools" caption shows without its ampersand.
  EXPECT_EQ(LabelOf(bars[0]), "Tools");
  auto notebooks = Find(top, GTK_TYPE_NOTEBOOK);
  ASSERT_EQ(notebooks.size(), 1u);
  GtkNotebook* notebook = GTK_NOTEBOOK(notebooks[0]);
  ASSERT_EQ(gtk_notebook_get_n_pages(notebook), 1);
  EXPECT_EQ(LabelOf(gtk_notebook_get_tab_label(notebook, gtk_notebook_get_nth_page(notebook, 0))), "Home");

  GtkWidget* go = nullptr;
  // If several buttons match, the last one wins.
  for (GtkWidget* b : Find(top, GTK_TYPE_BUTTON))
    if (LabelOf(b) == "Los") go = b;
  ASSERT_NE(go, nullptr) << "no button with the localized caption";
  auto images = Find(go, GTK_TYPE_IMAGE);
  ASSERT_EQ(images.size(), 1u);
  GdkPixbuf* pixbuf = gtk_image_get_pixbuf(GTK_IMAGE(images[0]));
  ASSERT_NE(pixbuf, nullptr) << "the button shows no icon";
  EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 16);
  // Row 5, column 5, at 4 bytes per pixel. The checked channels are those of the second image, not
  // the first.
  const guchar* pixel = gdk_pixbuf_get_pixels(pixbuf) + 5 * gdk_pixbuf_get_rowstride(pixbuf) + 5 * 4;
  EXPECT_EQ(pixel[0], 0);
  EXPECT_EQ(pixel[1], 255);
  EXPECT_EQ(pixel[3], 255);

  int x = 0, y = 0;
  // The point 10,10 inside the button is turned into top-level coordinates, and adding the
  // window's screen origin gives where xdotool must click.
  ASSERT_TRUE(gtk_widget_translate_coordinates(go, top, 10, 10, &x, &y));
  int origin_x = 0, origin_y = 0;
  gdk_window_get_origin(gtk_widget_get_window(top), &origin_x, &origin_y);
  const std::string command =
      "xdotool mousemove " + std::to_string(origin_x + x) + " " + std::to_string(origin_y + y) + " click 1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_TRUE(app_->RunUntil([&] { return form.caption() == "clicked t_btnGo"; }, 60s)) << form.caption();
}

}  // namespace
}  // namespace kestrune
