// Components on a real GTK window (Xvfb in CI): a menu bar, a tool bar whose buttons show
// image-list icons, a tool pager, the widget tree they make, and a click (xdotool) reaching the
// button's handler.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "platform/ui/components.h"
#include "platform/ui/gtk_native.h"
#include "platform/ui/gtk_ui.h"
#include "support/gtk_test_application.h"
#include "support/test_images.h"

namespace kestrune::ui {
namespace {

using namespace std::chrono_literals;
using testing::SharedGtkApplication;

// Every widget below root, depth first.
void Walk(GtkWidget* root, const std::function<void(GtkWidget*)>& visit) {
  // Visits the root before its children, depth first, in container order.
  visit(root);
  if (GTK_IS_CONTAINER(root)) {
    // The caller owns the returned list but not the widgets, so only the list is freed.
    GList* children = gtk_container_get_children(GTK_CONTAINER(root));
    for (GList* c = children; c; c = c->next) Walk(GTK_WIDGET(c->data), visit);
    g_list_free(children);
  }
  // A submenu is not a container child of its item, so it is walked separately after the item's
  // own children. This is why a submenu's items come after their parent item.
  if (GTK_IS_MENU_ITEM(root))
    if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(root))) Walk(submenu, visit);
}

// G_TYPE_CHECK_INSTANCE_TYPE also matches subtypes. A search for menu items therefore also returns
// the separator item.
std::vector<GtkWidget*> Find(GtkWidget* root, GType type) {
  std::vector<GtkWidget*> found;
  Walk(root, [&](GtkWidget* w) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(w, type)) found.push_back(w);
  });
  return found;
}

// Returns the text of the first label in Walk order, or an empty string if there is none.
std::string LabelOf(GtkWidget* widget) {
  std::string text;
  Walk(widget, [&](GtkWidget* w) {
    if (GTK_IS_LABEL(w) && text.empty()) text = gtk_label_get_text(GTK_LABEL(w));
  });
  return text;
}

struct NoEvents : WindowEvents {};

TEST(GtkComponentsTest, MenusToolBarIconsAndAToolPagerBecomeWidgetsAndAClickRunsTheHandler) {
  // Skips when there is no display or no xdotool, since the click below needs both.
  REQUIRE_DISPLAY();
  if (std::system("command -v xdotool > /dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool missing";
  Application& app = SharedGtkApplication();
  NoEvents events;
  auto window = app.CreateWindow(events, {"Components test", 640, 420});
  window->SetBounds(Rect{40, 40, 640, 420});
  // The backend comes from the window; components created later through this form use it to make
  // their widgets.
  ComponentContext context{&app, BackendForWindow(*window)};
  ASSERT_NE(context.backend, nullptr);
  auto form = CreateFormComponent(context, window.get(), "Tfview", "main");
  ComponentRegistry& registry = ComponentRegistry::Default();

  auto menu = registry.Create("TMainMenu", form.get());
  auto file = registry.Create("TMenuItem", form.get());
  // The label is expected to read File, so the & does not appear in the label text.
  file->SetCaption("&File");
  file->SetParent(menu.get());
  auto open = registry.Create("TMenuItem", form.get());
  open->SetCaption("Open");
  open->SetParent(file.get());
  auto line = registry.Create("TMenuItem", form.get());
  // A caption of "-" makes this item a separator menu item.
  line->SetCaption("-");
  line->SetParent(file.get());

  auto icons = registry.Create("TImageList", form.get());
  // Index 0 is the first picture and index 1 the second. Later checks read 255 from the first byte
  // of index 0, and 0 then 255 from the first two bytes of index 1.
  icons->AddPicture(testing::SolidImage(16, 16, 0xFF0000FF));
  icons->AddPicture(testing::SolidImage(16, 16, 0x00FF00FF));
  // The menu shows the list's pictures on its items at any depth.
  menu->SetImages(icons.get());
  open->SetImageIndex(0);
  auto bar = registry.Create("TscToolBar", form.get());
  bar->SetAlign(Align::kTop);
  bar->SetParent(form.get());
  bar->SetImages(icons.get());
  // Go is placed on the tool bar and shows picture 1; its OnClick handler counts clicks for the
  // real click below.
  auto go = registry.Create("TscButton", form.get());
  go->SetCaption("Go");
  go->SetImageIndex(1);
  go->SetBounds(Rect{0, 0, 90, 32});
  go->SetParent(bar.get());
  int clicks = 0;
  go->SetEvent("OnClick", [&] { ++clicks; });
  auto hidden = registry.Create("TscButton", form.get());
  hidden->SetCaption("Hidden");
  hidden->SetVisible(false);
  hidden->SetParent(bar.get());

  auto pager = registry.Create("TscToolPager", form.get());
  pager->SetAlign(Align::kTop);
  pager->SetParent(form.get());
  // Each pass parents a page to the pager, adds a tab linked to that page and captions it, and
  // puts a group panel on the page. The group panel shows up as a frame labelled with the caption
  // plus " tools".
  for (const char* caption : {"Home", "Insert"}) {
    auto page = registry.Create("TscToolPagerPage", form.get());
    page->SetParent(pager.get());
    Component* tab = pager->AddTab();
    tab->SetPage(page.get());
    tab->SetCaption(caption);
    auto group = registry.Create("TscToolGroupPanel", form.get());
    group->SetCaption(std::string(caption) + " tools");
    group->SetParent(page.get());
  }
  // Selects the second tab, which the notebook must report as current page 1.
  pager->SetTabIndex(1);
  form->SetCaption("Built from components");

  window->Show();
  GtkWidget* top = NativeWindow(*window);
  // Waits up to 60 s for the window to be mapped, then runs the loop for 300 ms to process queued
  // work before the widget tree is inspected.
  ASSERT_TRUE(app.RunUntil([&] { return gtk_widget_get_mapped(top) != FALSE; }, 60s));
  app.RunUntil([] { return false; }, 300ms);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(top)), "Built from components");

  // The menu bar with its item, the submenu with an item and a separator.
  auto bars = Find(top, GTK_TYPE_MENU_BAR);
  ASSERT_EQ(bars.size(), 1u);
  auto items = Find(bars[0], GTK_TYPE_MENU_ITEM);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(LabelOf(items[0]), "File");
  EXPECT_EQ(LabelOf(items[1]), "Open");
  EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(items[2]));
  auto open_images = Find(items[1], GTK_TYPE_IMAGE);
  ASSERT_EQ(open_images.size(), 1u);
  EXPECT_TRUE(gtk_widget_get_visible(open_images[0]));
  GdkPixbuf* open_icon = gtk_image_get_pixbuf(GTK_IMAGE(open_images[0]));
  ASSERT_NE(open_icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_pixels(open_icon)[0], 255);
  auto file_images = Find(items[0], GTK_TYPE_IMAGE);  // its own first, then its submenu's
  ASSERT_EQ(file_images.size(), 2u);
  // File has no image index, so its own image widget exists but is hidden. The second image is
  // Open's.
  EXPECT_FALSE(gtk_widget_get_visible(file_images[0]));

  // The tool bar's buttons: the icon of index 1 (green), the hidden one not shown.
  auto buttons = Find(top, GTK_TYPE_BUTTON);
  GtkWidget* go_widget = nullptr;
  for (GtkWidget* b : buttons) {
    if (LabelOf(b) == "Go") go_widget = b;
    if (LabelOf(b) == "Hidden") {
      EXPECT_FALSE(gtk_widget_get_visible(b));
    }
  }
  ASSERT_NE(go_widget, nullptr);
  auto images = Find(go_widget, GTK_TYPE_IMAGE);
  ASSERT_EQ(images.size(), 1u);
  GdkPixbuf* pixbuf = gtk_image_get_pixbuf(GTK_IMAGE(images[0]));
  ASSERT_NE(pixbuf, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 16);
  const guchar* pixel = gdk_pixbuf_get_pixels(pixbuf);
  EXPECT_EQ(pixel[0], 0);
  EXPECT_EQ(pixel[1], 255);

  // The tool pager: two pages with their tab captions, the second one shown.
  auto notebooks = Find(top, GTK_TYPE_NOTEBOOK);
  ASSERT_EQ(notebooks.size(), 1u);
  GtkNotebook* notebook = GTK_NOTEBOOK(notebooks[0]);
  ASSERT_EQ(gtk_notebook_get_n_pages(notebook), 2);
  EXPECT_EQ(LabelOf(gtk_notebook_get_tab_label(notebook, gtk_notebook_get_nth_page(notebook, 0))), "Home");
  EXPECT_EQ(LabelOf(gtk_notebook_get_tab_label(notebook, gtk_notebook_get_nth_page(notebook, 1))), "Insert");
  EXPECT_EQ(gtk_notebook_get_current_page(notebook), 1);
  auto frames = Find(gtk_notebook_get_nth_page(notebook, 0), GTK_TYPE_FRAME);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_STREQ(gtk_frame_get_label(GTK_FRAME(frames[0])), "Home tools");
  // Choosing a tab on the widget reaches the model and its OnChange handler.
  int changes = 0;
  pager->SetEvent("OnChange", [&] { ++changes; });
  // A page change made directly on the notebook updates tab_index and fires OnChange exactly once.
  gtk_notebook_set_current_page(notebook, 0);
  EXPECT_EQ(pager->tab_index(), 0);
  EXPECT_EQ(changes, 1);

  // A real click on the button.
  int x = 0, y = 0;
  // The point 10,10 inside the button is translated to toplevel coordinates. The window's screen
  // origin is then added, because xdotool moves in screen coordinates.
  ASSERT_TRUE(gtk_widget_translate_coordinates(go_widget, top, 10, 10, &x, &y));
  int origin_x = 0, origin_y = 0;
  gdk_window_get_origin(gtk_widget_get_window(top), &origin_x, &origin_y);
  const std::string command =
      "xdotool mousemove " + std::to_string(origin_x + x) + " " + std::to_string(origin_y + y) + " click 1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  // The click arrives through the event loop, so the loop runs until the handler has counted it.
  EXPECT_TRUE(app.RunUntil([&] { return clicks == 1; }, 60s));

  // Caption changes and freeing reach the widgets.
  go->SetCaption("Again");
  EXPECT_EQ(LabelOf(go_widget), "Again");
  line->SetCaption("Print");
  // The search is repeated after the caption change. The former separator must now carry a Print
  // label.
  items = Find(bars[0], GTK_TYPE_MENU_ITEM);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(LabelOf(items[2]), "Print");
  // Freeing the pager removes its notebook from the window.
  pager->Free();
  EXPECT_TRUE(Find(top, GTK_TYPE_NOTEBOOK).empty());
  // The menu bar is checked only after both the form and the menu component have been released.
  form.reset();
  menu.reset();
  EXPECT_TRUE(Find(top, GTK_TYPE_MENU_BAR).empty());
}

}  // namespace
}  // namespace kestrune::ui
