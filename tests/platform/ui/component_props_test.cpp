// Published properties from and to text, by type kind, on components without native peers.
#include <gtest/gtest.h>

#include "platform/ui/components.h"

namespace kestrune::ui {
namespace {

// Creates a component of the named class, with no owner, from the default registry. An unknown
// class is reported as a test failure naming it, and whatever Create returned is passed on.
Component::Ref Make(std::string_view class_name) {
  auto c = ComponentRegistry::Default().Create(class_name, nullptr);
  EXPECT_TRUE(c) << class_name;
  return c;
}

// Resolves a dotted property path and sets it from text. An unknown path is a test failure and
// returns false without setting anything.
bool Set(Component& c, std::string_view property, std::string_view text) {
  const PropInfo* p = FindPropertyPath(c, property);
  EXPECT_TRUE(p) << property;
  return p && SetPropFromText(c, *p, text);
}

// Reads a property as text, or "(no property)" when the path resolves to nothing, so a missing
// property shows up in the compared text.
std::string Get(const Component& c, std::string_view property) {
  const PropInfo* p = FindPropertyPath(c, property);
  return p ? GetPropAsText(c, *p) : "(no property)";
}

// One button serves every row in order, so each refused text is checked against the value the
// previous accepted row left. "12px" after "$1F" must still read 31. "42" for Align reads 0
// because "sideways" just set the first member.
TEST(ComponentPropsTest, TextConvertsByTypeKindAndBadTextChangesNothing) {
  struct Case {
    const char* property;
    const char* text;
    bool accepted;
    const char* read_back;  // what the property reads afterwards
  };
  // Sets read back as member names in their declared order, without brackets. '+akRight' added to
  // akLeft and akBottom reads "akLeft,akRight,akBottom", and "akTop, akLeft" reads "akLeft,akTop".
  // Booleans read back as 0 or 1.
  const Case cases[] = {
      // Integers: decimal, $hex, sign; anything else is refused.
      {"Left", "12", true, "12"},
      {"Left", "-7", true, "-7"},
      {"Left", "$1F", true, "31"},
      {"Left", "12px", false, "31"},
      {"Left", "", false, "31"},
      {"Left", "99999999999", false, "31"},
      // TColor: identifiers or numbers; TCursor likewise.
      {"Color", "clRed", true, "255"},
      {"Color", "CLBLUE", true, "16711680"},
      {"Color", "$00FF00", true, "65280"},
      {"Color", "reddish", false, "65280"},
      {"Color", "clBtnFace", true, "-16777201"},
      {"Cursor", "crHandPoint", true, "-21"},
      {"Cursor", "5", true, "5"},
      // Booleans: TRUE and FALSE in any case, nothing else.
      {"Visible", "false", true, "0"},
      {"Visible", "no", false, "0"},
      {"Visible", "True", true, "1"},
      // Other enumerations: a member name or its ordinal; other text gives the first member.
      {"Align", "alTop", true, "1"},
      {"Align", "5", true, "5"},
      {"Align", "sideways", true, "0"},
      {"Align", "42", true, "0"},  // out of range: the setter keeps what was there
      // Sets: member names with or without brackets; "+" adds to the current members.
      {"Anchors", "[akLeft,akBottom]", true, "akLeft,akBottom"},
      {"Anchors", "+akRight", true, "akLeft,akRight,akBottom"},
      {"Anchors", "akTop, akLeft", true, "akLeft,akTop"},
      {"Anchors", "[akNowhere]", false, "akLeft,akTop"},
      {"Anchors", "[]", true, ""},
      // Strings as they stand, quotes and all.
      {"Caption", "it's \"quoted\"; end", true, "it's \"quoted\"; end"},
      // Sub-object paths.
      {"Font.Size", "14", true, "14"},
      {"Font.Style", "[fsBold,fsItalic]", true, "fsBold,fsItalic"},
      {"Font.Color", "clRed", true, "255"},
      {"Font.Name", "Tahoma", true, "Tahoma"},
  };
  auto button = Make("TscButton");
  for (const Case& c : cases) {
    // Both the acceptance and the read-back are checked for every row, with the assignment
    // streamed to name a failing row.
    EXPECT_EQ(Set(*button, c.property, c.text), c.accepted) << c.property << " := " << c.text;
    EXPECT_EQ(Get(*button, c.property), c.read_back) << c.property << " := " << c.text;
  }
}

// The three PropInfos are built by hand, with getter and setter lambdas on local variables, so
// SetPropFromText and GetPropAsText are tested by kind alone.
TEST(ComponentPropsTest, CharFloatAndOtherKindsFollowTheirRules) {
  auto button = Make("TscButton");
  double number = 0;
  int64_t code = 0;
  const PropType float_type{PropKind::kFloat, "Double", {}};
  const PropType char_type{PropKind::kChar, "Char", {}};
  const PropType method_type{PropKind::kMethod, "TNotifyEvent", {}};
  PropInfo f{"Ratio", &float_type, [&](const Component&) { return PropValue(number); },
             [&](Component&, const PropValue& v) { number = std::get<double>(v); }};
  PropInfo ch{"Key", &char_type, [&](const Component&) { return PropValue(code); },
              [&](Component&, const PropValue& v) { code = std::get<int64_t>(v); }};
  // OnClick has no getter, and its setter fails the test if called. A method property must refuse
  // text without reaching the setter, and it reads as empty text.
  PropInfo m{"OnClick", &method_type, nullptr, [](Component&, const PropValue&) { FAIL(); }};

  EXPECT_TRUE(SetPropFromText(*button, f, "2.5"));
  EXPECT_EQ(number, 2.5);
  EXPECT_TRUE(SetPropFromText(*button, f, "3,25"));  // a decimal comma
  EXPECT_EQ(number, 3.25);
  // Text that does not parse is refused, and the stored 3.25 stays.
  EXPECT_FALSE(SetPropFromText(*button, f, "three"));
  EXPECT_EQ(number, 3.25);
  EXPECT_EQ(GetPropAsText(*button, f), "3.25");

  EXPECT_TRUE(SetPropFromText(*button, ch, "A"));
  EXPECT_EQ(code, 65);
  // A char property takes the first character of UTF-8 text, not its first byte. Text starting
  // with the two-byte form of U+00E9 gives 0xE9, which reads back as the decimal code 233. Empty
  // text is refused.
  EXPECT_TRUE(SetPropFromText(*button, ch, "\xC3\xA9t\xC3\xA9"));
  EXPECT_EQ(code, 0xE9);
  EXPECT_FALSE(SetPropFromText(*button, ch, ""));
  EXPECT_EQ(GetPropAsText(*button, ch), "233");

  EXPECT_FALSE(SetPropFromText(*button, m, "Button1Click"));
  EXPECT_EQ(GetPropAsText(*button, m), "");

  // A property that does not exist, and indexed paths, are not found.
  EXPECT_EQ(FindPropertyPath(*button, "NoSuchThing"), nullptr);
  // FindPropertyPath finds none of these paths: one through a sub-object property that does not
  // exist, one through a string property, and one with an index.
  EXPECT_EQ(FindPropertyPath(*button, "Font.NoSuch"), nullptr);
  EXPECT_EQ(FindPropertyPath(*button, "Caption.Length"), nullptr);
  EXPECT_EQ(FindPropertyPath(*button, "Items[0]"), nullptr);
}

TEST(ComponentPropsTest, OwnersParentsAndEvents) {
  auto form = CreateFormComponent({}, nullptr, "Tfview", "main");
  auto panel = ComponentRegistry::Default().Create("TscPanel", form.get());
  auto button = ComponentRegistry::Default().Create("TscButton", form.get());
  button->SetParent(panel.get());
  // The form owns panel and button, so its component list holds both. Setting button's parent to
  // panel adds it to panel's children.
  ASSERT_EQ(form->components().size(), 2u);
  EXPECT_EQ(panel->children().size(), 1u);
  // A component cannot become its own ancestor.
  panel->SetParent(button.get());
  // Button is panel's child, so making panel a child of button is refused, and panel keeps no
  // parent.
  EXPECT_EQ(panel->parent(), nullptr);

  int clicks = 0;
  button->SetEvent("OnClick", [&] { ++clicks; });
  button->Click();
  EXPECT_EQ(clicks, 1);
  // A handler that frees its own component.
  button->SetEvent("onclick", [&] {
    ++clicks;
    button->Free();
  });
  std::weak_ptr<Component> weak = button;
  // The handler frees button while Click is running; Click must still return and count the click.
  button->Click();
  EXPECT_EQ(clicks, 2);
  // Once the test's own reference goes, button is destroyed. The panel's children and the form's
  // components have both dropped it, and only panel is left on the form.
  button.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(panel->children().empty());
  EXPECT_EQ(form->components().size(), 1u);

  // Freeing a parent frees what it owns and lets go of the children it only holds.
  auto owner = ComponentRegistry::Default().Create("TscPanel", form.get());
  auto owned = ComponentRegistry::Default().Create("TscLabel", owner.get());
  std::weak_ptr<Component> weak_owned = owned;
  owned.reset();
  // Owner's Free must release the owned label, whose last outside reference is already gone.
  owner->Free();
  EXPECT_TRUE(weak_owned.expired());

  // A parent without owner that goes when its last holder lets go leaves no dangling links.
  auto loose = ComponentRegistry::Default().Create("TscPanel", nullptr);
  auto inside = ComponentRegistry::Default().Create("TscButton", form.get());
  inside->SetParent(loose.get());
  auto nested = ComponentRegistry::Default().Create("TscLabel", loose.get());
  nested->SetParent(inside.get());
  // Loose is the parent of inside and the owner of nested. When its last reference goes, inside
  // loses its parent and nested its owner, and inside can then be given a new parent.
  loose.reset();
  EXPECT_EQ(inside->parent(), nullptr);
  EXPECT_EQ(nested->owner(), nullptr);
  inside->SetParent(form.get());
  EXPECT_EQ(inside->parent(), form.get());
}

// At 144 the bounds scale by 1.5, so 10, 20, 100, 30 become 15, 30, 150, 45. A second call with
// the same density changes nothing, and 0 leaves the width as it was.
TEST(ComponentPropsTest, ScalingFollowsThePixelDensityOnce) {
  auto button = Make("TscButton");
  button->SetBounds(Rect{10, 20, 100, 30});
  button->ScaleForPPI(144);
  EXPECT_EQ(button->bounds(), (Rect{15, 30, 150, 45}));
  button->ScaleForPPI(144);  // already there
  EXPECT_EQ(button->bounds(), (Rect{15, 30, 150, 45}));
  button->ScaleForPPI(0);
  EXPECT_EQ(button->bounds().width, 150);
}

// Every listed class name must be registered. Find ignores letter case, an unregistered class
// gives nothing, and TscLabel's class record reports TLabel as an ancestor.
TEST(ComponentPropsTest, TheRegistryKnowsTheShellsClasses) {
  for (const char* name : {"TscButton",
                           "TscToolBar",
                           "TImageList",
                           "TscPanel",
                           "TBevel",
                           "TLabel",
                           "TMenu",
                           "TMainMenu",
                           "TPopupMenu",
                           "TNewTrayIcon",
                           "TTimer",
                           "TscLabel",
                           "TscToolPager",
                           "TFlowPanel",
                           "TscToolPagerPage",
                           "TscToolPagerTab",
                           "TscToolGroupPanel",
                           "TImage",
                           "TChromium",
                           "TMenuItem"})
    EXPECT_TRUE(ComponentRegistry::Default().Find(name)) << name;
  EXPECT_TRUE(ComponentRegistry::Default().Find("tscbutton"));
  EXPECT_FALSE(ComponentRegistry::Default().Find("TStringGrid"));
  EXPECT_TRUE(ComponentRegistry::Default().Find("TscLabel")->InheritsFrom("TLabel"));
}

}  // namespace
}  // namespace kestrune::ui

namespace kestrune::ui {
namespace {

// Components[0] must be menu, the first component created with the form as owner. Components[5]
// must be panel, since only panel holds button as a control. Only panel is parented to the form,
// so Controls[0].Controls[0] on the form reaches button too.
TEST(ComponentPathsTest, IndexedPathsReachSubItemsTabsChildControlsAndOwnedComponents) {
  auto form = Make("TForm");
  auto menu = ComponentRegistry::Default().Create("TPopupMenu", form.get());
  for (const char* caption : {"One", "Two"}) {
    auto item = ComponentRegistry::Default().Create("TMenuItem", form.get());
    item->SetCaption(caption);
    item->SetParent(menu.get());
  }
  auto deep = ComponentRegistry::Default().Create("TMenuItem", form.get());
  deep->SetCaption("Deep");
  deep->SetParent(menu->children()[1]);
  auto pager = ComponentRegistry::Default().Create("TscToolPager", form.get());
  pager->AddTab()->SetCaption("Home");
  pager->AddTab()->SetCaption("View");
  auto panel = ComponentRegistry::Default().Create("TscPanel", form.get());
  auto button = ComponentRegistry::Default().Create("TscButton", form.get());
  auto label = ComponentRegistry::Default().Create("TLabel", form.get());
  button->SetParent(panel.get());
  label->SetParent(panel.get());
  panel->SetParent(form.get());

  struct Case {
    Component* start;
    const char* path;
    Component* target;  // null: the path names nothing
  };
  // A null target means the path must resolve to nothing. That holds for an index past the end,
  // negative, non-numeric or overflowing, for an unclosed bracket, and for an index with no
  // property after it. It also holds for Items on a pager and Controls on a menu. Items and Tabs
  // may be indexed directly or through .Items, with names in any case, but they cannot be read as
  // a whole. "Font.Size" stays on pager because Font is a sub-object, not a component.
  const Case cases[] = {
      {menu.get(), "Items[1].Caption", menu->children()[1]},
      {menu.get(), "Items.Items[0].Caption", menu->children()[0]},
      {menu.get(), "Items[1].Items[0].Caption", deep.get()},
      {pager.get(), "Tabs[0].Caption", pager->tabs[0].get()},
      {form.get(), "Components[0].Tag", menu.get()},
      {pager.get(), "Tabs.Items[1].Caption", pager->tabs[1].get()},
      {pager.get(), "tabs.items[0].Caption", pager->tabs[0].get()},
      {panel.get(), "Controls[1].Caption", label.get()},
      {form.get(), "Controls[0].Controls[0].Width", button.get()},
      {form.get(), "Components[5].Controls[0].Tag", button.get()},
      {pager.get(), "Tabs.Items[2].Caption", nullptr},
      {pager.get(), "Tabs.Caption", nullptr},
      {pager.get(), "Tabs.Tabs[0].Caption", nullptr},
      {panel.get(), "Controls[2].Caption", nullptr},
      {menu.get(), "Controls[0].Caption", nullptr},
      {pager.get(), "Font.Size", pager.get()},
      {menu.get(), "Items[2].Caption", nullptr},
      {menu.get(), "Items[-1].Caption", nullptr},
      {menu.get(), "Items[x].Caption", nullptr},
      {menu.get(), "Items[1]", nullptr},
      {menu.get(), "Items[1.Caption", nullptr},
      {menu.get(), "Items[1].NoSuch", nullptr},
      {pager.get(), "Items[0].Caption", nullptr},
      {menu.get(), "Items[99999999999999999999].Caption", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const PropertyTarget t = ResolvePropertyPath(*c.start, c.path);
    EXPECT_EQ(t.component, c.target);
    // A property is found exactly when a component is.
    EXPECT_EQ(t.property != nullptr, c.target != nullptr);
  }
  // A resolved target can be written: setting its Caption renames the second menu item.
  const PropertyTarget second = ResolvePropertyPath(*menu, "Items[1].Caption");
  ASSERT_TRUE(SetPropFromText(*second.component, *second.property, "Zwei"));
  EXPECT_EQ(menu->children()[1]->caption(), "Zwei");
}

}  // namespace
}  // namespace kestrune::ui
