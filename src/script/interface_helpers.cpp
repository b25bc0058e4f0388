/*
 * Supplies the text-level helpers behind the script window methods and merges a component stream
 * into a form. LoadDFMFromStream reads the stream and runs one Merge over it to check classes,
 * names and image data. A second Merge then takes the decoded pictures, creates the components,
 * records references between components and resolves them once everything exists. Plain properties
 * go through AssignStreamed, events go to the hooks, and scaling and localization run over the
 * form's components last. The message-box helpers map TMsgDlgBtn bit sets to choices through one
 * table whose order is the members' order.
 */
#include "script/interface_helpers.h"

#include <cmath>
#include <iterator>
#include <map>

#include "base/regex.h"
#include "base/text.h"
#include "platform/ui/form_stream_reader.h"
#include "platform/ui/image_list_data.h"
#include "platform/ui/ui.h"
#include "script/script_publication.h"
#include "windows/main_window/main_window_actions.h"

namespace kestrune {
namespace {

// Assigns a streamed value to a property by the kind of its type; false when it does not fit.
bool AssignStreamed(ui::Component& c, const ui::PropInfo& p, const ui::StreamValue& v) {
  // A property without a setter cannot take any streamed value, so the value counts as not
  // fitting.
  if (!p.set) return false;
  using K = ui::StreamValue::Kind;
  const ui::PropType& type = *p.type;
  ui::PropValue value;
  // The property's type decides which stream kinds it accepts; every mismatch returns before the
  // setter runs, so a failed assignment leaves the property unchanged.
  switch (type.kind) {
    case ui::PropKind::kInteger:
    case ui::PropKind::kChar:
    case ui::PropKind::kInt64:
      if (v.kind == K::kInteger) {
        value = v.integer;
      } else if (v.kind == K::kIdent) {
        std::optional<int64_t> ident;
        if (type.name == "TColor") ident = ui::ColorFromIdent(v.text);
        if (type.name == "TCursor") ident = ui::CursorFromIdent(v.text);
        if (!ident) return false;
        value = *ident;
      } else {
        return false;
      }
      break;
    case ui::PropKind::kEnumeration:
      // A boolean arrives with its value in integer, so it gives the ordinal directly, as an
      // integer does.
      if (v.kind == K::kBoolean || v.kind == K::kInteger) {
        value = v.integer;
      } else if (v.kind == K::kIdent) {
        bool found = false;
        // The loop does not stop at a match, so if two names compare equal case-insensitively the
        // later one's position wins; the third name, for example, gives 2.
        for (size_t i = 0; i < type.names.size(); ++i)
          if (ui::SameName(type.names[i], v.text)) {
            value = static_cast<int64_t>(i);
            found = true;
          }
        if (!found) return false;
      } else {
        return false;
      }
      break;
    case ui::PropKind::kSet: {
      if (v.kind != K::kSet) return false;
      std::string joined;
      // Members are joined as "a,b,c", with a separator only once joined is non-empty; an empty
      // set gives "".
      for (const std::string& m : v.members) joined += (joined.empty() ? "" : ",") + m;
      auto bits = ui::SetFromText(type, joined);
      if (!bits) return false;
      value = *bits;
      break;
    }
    case ui::PropKind::kFloat:
      if (v.kind == K::kFloat) {
        value = v.number;
      } else if (v.kind == K::kInteger) {
        // An integer written for a float property is widened, e.g. 3 becomes 3.0.
        value = static_cast<double>(v.integer);
      } else {
        return false;
      }
      break;
    case ui::PropKind::kString:
      // An identifier is accepted for a string property as its bare text.
      if (v.kind != K::kText && v.kind != K::kIdent) return false;
      value = v.text;
      break;
    default:
      return false;
  }
  p.set(c, value);
  return true;
}

// A component reference read from the stream whose target may not exist yet; the weak pointer lets
// resolution skip a component that is gone by then.
struct Fixup {
  std::weak_ptr<ui::Component> component;
  const ui::PropInfo* property;
  std::string name;
};

// One instance either checks a stream (Check, gathering names and decoded pictures) or merges it
// (Create, Apply, ResolveReferences); LoadDFMFromStream uses a separate instance for each and
// moves the pictures from the first to the second.
class Merge {
 public:
  Merge(ui::Component& form, const TDFMLoader& loader, const DfmMergeHooks& hooks)
      : form_(form), loader_(loader), hooks_(hooks) {}

  // Everything the stream names must exist and be free, and its pictures decode, before anything
  // is created.
  void Check(const ui::StreamComponent& s) {
    const ui::ComponentClass* cls = ui::ComponentRegistry::Default().Find(s.class_name);
    if (!cls) throw Error("Class " + s.class_name + " not found");
    // Only an image list's binary "Bitmap" value is decoded; a decoding failure is rethrown with
    // the list's name, so the message says which stream component was bad.
    if (cls->InheritsFrom("TImageList")) {
      for (const auto& [name, value] : s.properties) {
        // An empty list may be written with no data at all.
        if (value.kind != ui::StreamValue::Kind::kBinary || !ui::SameName(name, "Bitmap") || value.text.empty())
          continue;
        try {
          // Pictures are keyed by the stream component's address, so they can be found only while
          // the same list of stream components stays alive and in place, as it does between the
          // two passes.
          pictures_[&s] = ui::DecodeImageListData(value.text).images;
        } catch (const FormatError& e) {
          throw FormatError(std::string(e.what()) + " (image list " + s.name + ")");
        }
      }
    }
    // Names are checked with the loader's prefix already applied, exactly as Create will set them:
    // prefix "x" and stream name "Btn" check "xBtn".
    const std::string name = loader_.SPrefixName + s.name;
    if (!s.name.empty()) {
      for (auto& existing : form_.components())
        if (ui::SameName(existing->name(), name)) throw Error("A component named " + name + " already exists");
      // names_ catches two stream components that would get the same name, case-insensitively,
      // before either is created; unnamed components are never recorded.
      for (const std::string& seen : names_)
        if (ui::SameName(seen, name)) throw Error("A component named " + name + " already exists");
      names_.push_back(name);
    }
    for (const auto& child : s.children) Check(child);
  }

  void Create(const ui::StreamComponent& s, ui::Component* parent) {
    // Every created component is owned by the form, whatever its parent in the stream.
    auto c = ui::ComponentRegistry::Default().Create(s.class_name, &form_);
    c->SetName(s.name.empty() ? std::string() : loader_.SPrefixName + s.name);
    // The naming handler: popup menus of the context-menu and tray streams take their places.
    if (c->Is("TPopupMenu")) {
      if (loader_.ComponentName == "ctxmenu" && hooks_.set_context_menu) hooks_.set_context_menu(*c);
      if (loader_.ComponentName == "trayicon" && hooks_.set_tray_menu) hooks_.set_tray_menu(*c);
    }
    // Indexed paths ("Items[1].Caption") reach children, so they wait until the children exist.
    for (const auto& [name, value] : s.properties)
      if (name.find('[') == std::string::npos) Apply(*c, name, value);
    if (auto it = pictures_.find(&s); it != pictures_.end()) {
      c->pictures.clear();
      for (ui::Image& picture : it->second) c->AddPicture(std::move(picture));
    }
    // Only controls and menu items get a parent; other components stay owned by the form alone.
    // The parent is set after the plain properties and before the children are created.
    if (parent && (c->component_class().is_control() || c->Is("TMenuItem"))) c->SetParent(parent);
    for (const auto& child : s.children) Create(child, c.get());
    // A path such as "Items[1].Caption" is applied here, after the items it reaches have been
    // created.
    for (const auto& [name, value] : s.properties)
      if (name.find('[') != std::string::npos) Apply(*c, name, value);
  }

  void Apply(ui::Component& c, const std::string& name, const ui::StreamValue& value) {
    // A tool pager's Tabs collection is built item by item: each item adds a tab and has its
    // properties applied to that tab; an item for which AddTab gives null is skipped.
    if (value.kind == ui::StreamValue::Kind::kCollection && c.Is("TscToolPager") && ui::SameName(name, "Tabs")) {
      for (const auto& item : value.items) {
        ui::Component* tab = c.AddTab();
        if (!tab) continue;
        for (const auto& [item_name, item_value] : item.properties) Apply(*tab, item_name, item_value);
      }
      return;
    }
    // Events never reach the property code: an identifier goes to bind_event when that hook is
    // set, nil clears the event, and any other value, or a missing hook, leaves the event as it
    // was.
    if (c.component_class().HasEvent(name)) {
      // "OnClick = GoClick": the routine of that name in the form's script.
      if (value.kind == ui::StreamValue::Kind::kIdent && hooks_.bind_event) {
        hooks_.bind_event(c, name, value.text);
      } else if (value.kind == ui::StreamValue::Kind::kNil) {
        c.SetEvent(name, nullptr);
      }
      return;
    }
    const ui::PropertyTarget target = ui::ResolvePropertyPath(c, name);
    if (!target.property) return;  // properties of the original skins and the rest that has no meaning here
    const ui::PropInfo* p = target.property;
    ui::Component& t = *target.component;
    if (p->type->kind == ui::PropKind::kClass) {
      // References to components: resolved once the whole stream exists, with the same prefix.
      if (value.kind == ui::StreamValue::Kind::kIdent) {
        std::string ref = value.text;
        // Only the part after the last dot is kept, so "Form1.ImageList1" refers to "ImageList1";
        // the loader's prefix is then added to match the names Create gives.
        const size_t dot = ref.rfind('.');
        if (dot != std::string::npos) ref = ref.substr(dot + 1);
        fixups_.push_back({t.weak_from_this(), p, loader_.SPrefixName + ref});
      } else if (value.kind == ui::StreamValue::Kind::kNil && p->set) {
        p->set(t, static_cast<ui::Component*>(nullptr));
      }
      return;
    }
    // A value that does not fit is dropped; the result is not used here.
    AssignStreamed(t, *p, value);
  }

  // The pictures are moved, so the checking instance no longer holds them.
  void TakePictures(Merge& checked) { pictures_ = std::move(checked.pictures_); }

  void ResolveReferences() {
    for (const Fixup& f : fixups_) {
      auto c = f.component.lock();
      // A component destroyed since the reference was read, or a property without a setter, is
      // skipped.
      if (!c || !f.property->set) continue;
      // The first of the form's components with that name, compared case-insensitively, is taken;
      // if none has it, the property keeps its earlier value.
      for (auto& candidate : form_.components()) {
        if (ui::SameName(candidate->name(), f.name)) {
          f.property->set(*c, candidate.get());
          break;
        }
      }
    }
  }

 private:
  ui::Component& form_;
  const TDFMLoader& loader_;
  const DfmMergeHooks& hooks_;
  std::vector<std::string> names_;
  std::vector<Fixup> fixups_;
  std::map<const ui::StreamComponent*, std::vector<ui::Image>> pictures_;
};

}  // namespace

std::string LocalizeCaption(std::string_view caption, const std::function<std::string(std::string_view)>& lookup) {
  // Both ends must be '%': "%Open &File%" gives the key "OpenFile", and a lone "%" qualifies as
  // well and gives the empty key, while "Open" or "%Open" come back unchanged.
  if (caption.empty() || caption.front() != '%' || caption.back() != '%') return std::string(caption);
  std::string key;
  for (char c : caption)
    if (c != '%' && c != '&') key += c;
  // Without a lookup, the bare key becomes the caption.
  return lookup ? lookup(key) : key;
}

std::string LocalizeCaption(const ScriptPublication& publication, std::string_view caption) {
  return LocalizeCaption(caption, [&](std::string_view key) { return publication.LocalString(key); });
}

void LocalizeMenuItem(ui::Component& item, const std::function<std::string(std::string_view)>& lookup) {
  // Only menu items change caption; a menu that is not an item is walked just for its children.
  if (item.Is("TMenuItem")) item.SetCaption(LocalizeCaption(item.caption(), lookup));
  // Recursion runs over a copy of the children list, so changing a caption cannot disturb the
  // iteration.
  for (ui::Component* child : std::vector<ui::Component*>(item.children())) LocalizeMenuItem(*child, lookup);
}

void LocalizeActionList(MainWindowActions& actions, const std::function<std::string(std::string_view)>& lookup) {
  for (size_t i = 0; i < kActionCount; ++i) {
    WindowAction& action = actions[static_cast<ActionId>(i)];
    action.caption = LocalizeCaption(action.caption, lookup);
  }
}

ui::Component* FindUIComponent(ui::Component* form, std::string_view id) {
  if (!form) return nullptr;
  // The form's own name is tried before its components, so a component named like the form cannot
  // be reached by that name.
  if (ui::SameName(id, form->name()) || id == "MAIN") return form;
  for (auto& c : form->components())
    if (ui::SameName(c->name(), id)) return c.get();
  return nullptr;
}

void SetComponentProp(ui::Component* component, std::string_view name, std::string_view text) {
  if (!component) return;
  const std::string& cls = component->component_class().name();
  // For the browser class, only the two header names are handled; any other name changes nothing.
  if (cls == "TChromium") {
    if (ui::SameName(name, "CustomHeaderName")) component->custom_header_name = std::string(text);
    if (ui::SameName(name, "CustomHeaderValue")) component->custom_header_value = std::string(text);
    return;
  }
  if (cls == "Tfview" && ui::SameName(name, "WindowState")) {
    int64_t state = 0;
    try {
      size_t used = 0;
      const std::string t(text);
      // Only a whole integer text counts: "1" minimizes and "2" maximizes, while "2x" (trailing
      // text), "abc" (stoll throws) or any other number give the normal state.
      state = std::stoll(t, &used);
      if (used != t.size()) state = 0;
    } catch (const std::exception&) {
      state = 0;
    }
    component->SetWindowState(state == 1   ? ui::WindowStateKind::kMinimized
                              : state == 2 ? ui::WindowStateKind::kMaximized
                                           : ui::WindowStateKind::kNormal);
    return;
  }
  const ui::PropertyTarget target = ui::ResolvePropertyPath(*component, name);
  if (target.property) ui::SetPropFromText(*target.component, *target.property, text);
}

std::string GetComponentProp(const ui::Component* component, std::string_view name) {
  if (!component) return {};
  const ui::PropertyTarget target = ui::ResolvePropertyPath(const_cast<ui::Component&>(*component), name);
  // An unknown property reads as the empty text, the same as an empty value.
  return target.property ? ui::GetPropAsText(*target.component, *target.property) : std::string();
}

std::string BoolToText(bool value) { return value ? "TRUE" : "FALSE"; }

// "TRUE" in any case gives true; every other text, including "1" or "yes", gives false.
bool TextToBool(std::string_view text) { return EqualsIgnoreAsciiCase(text, "TRUE"); }

std::string QuoteIfBlanks(std::string_view path) {
  // Only spaces are trimmed, and the quoting test that follows looks only for a space.
  std::string trimmed(path);
  while (!trimmed.empty() && trimmed.front() == ' ') trimmed.erase(trimmed.begin());
  while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
  if (trimmed.find(' ') == std::string::npos) return trimmed;
  // A path that is already quoted is returned as it is, so a second call adds nothing; " C:/My
  // Files " becomes "C:/My Files" in quotes.
  if (trimmed.size() >= 2 && trimmed.front() == '"' && trimmed.back() == '"') return trimmed;
  return "\"" + trimmed + "\"";
}

bool MatchMaskPattern(std::string_view text, std::string_view mask) {
  std::string pattern;
  for (char c : mask) {
    // These characters are escaped so that they match themselves.
    if (std::string_view("[\\^$.|?+()").find(c) != std::string_view::npos) {
      pattern += '\\';
      pattern += c;
    } else if (c == '#') {
      pattern += "\\d";
    } else if (c == '_') {
      pattern += "[a-zA-Z]";
    } else if (c == '*') {
      pattern += "\\w";
    } else {
      pattern += c;
    }
  }
  try {
    const Regex regex(pattern);
    // The search restarts one character after each empty match, and the first non-empty match
    // gives true. Mask "##" on "ab12" gives "\d\d" and finds "12"; an empty mask matches only
    // empty text, so the loop runs past the end and gives false.
    for (size_t start = 0; start <= text.size();) {
      auto match = regex.Search(text, start);
      if (!match) return false;
      if (match->end() > match->begin()) return true;
      start = match->begin() + 1;
    }
  } catch (const std::exception&) {
  }
  return false;
}

namespace {

// A button's label and the result the box answers when that button is chosen.
struct MessageDlgButton {
  const char* label;
  int result;
};

// The members of TMsgDlgBtn in their order: Yes, No, OK, Cancel, Abort, Retry, Ignore, All,
// NoToAll, YesToAll, Help, Close.
constexpr MessageDlgButton kMessageDlgButtons[] = {
    {"_Yes", 6},    {"_No", 7},   {"_OK", 1},         {"_Cancel", 2},      {"_Abort", 3}, {"_Retry", 4},
    {"_Ignore", 5}, {"_All", 12}, {"N_o to All", 13}, {"Yes to _All", 14}, {"_Help", 0},  {"_Close", 8},
};
// With twelve members this is (1 << 12) - 1, the low twelve bits; higher bits name no member.
constexpr uint32_t kMessageDlgMembers = (1u << std::size(kMessageDlgButtons)) - 1;

// member is the bit index, which is also the member's position in the table.
bool Holds(uint32_t set, int member) { return (set & (1u << member)) != 0; }

}  // namespace

std::vector<ui::MessageChoice> MessageDlgChoices(uint32_t button_set) {
  // A set with no known member, such as 0 or bit 12 alone, becomes bit 2 alone, which is OK in the
  // table.
  if ((button_set & kMessageDlgMembers) == 0) button_set = 1u << 2;  // OK
  std::vector<ui::MessageChoice> choices;
  // Choices follow table order, not the order in which bits were set; set 9 (bits 0 and 3) gives
  // Yes, then Cancel.
  for (size_t member = 0; member < std::size(kMessageDlgButtons); ++member)
    if (Holds(button_set, static_cast<int>(member)))
      choices.push_back({kMessageDlgButtons[member].label, kMessageDlgButtons[member].result});
  return choices;
}

// The order of the checks sets the priority: No with Cancel closes as Cancel, Yes with No closes
// as No, and Yes or Retry alone fall through to 2.
int MessageDlgCloseResult(uint32_t button_set) {
  if ((button_set & kMessageDlgMembers) == 0) return 1;  // OK alone
  if (Holds(button_set, 3)) return 2;                    // Cancel
  if (Holds(button_set, 1)) return 7;                    // No
  if (Holds(button_set, 2)) return 1;                    // OK
  return 2;
}

int ShowMessageDlg(ui::Application* application, bool has_main_window, const std::string& message,
                   const std::string& title, ui::MessageKind kind, uint32_t button_set) {
  if (!application || !has_main_window) return 2;
  ui::ChoiceBoxRequest request;
  request.text = message;
  request.caption = title;
  request.kind = kind;
  request.choices = MessageDlgChoices(button_set);
  request.close_result = MessageDlgCloseResult(button_set);
  return application->ShowChoiceBox(request);
}

std::string RunFileDialog(ui::Application* application, ui::Window* main_window, ui::FileDialogKind kind,
                          const std::string& title, const std::string& file_name, const std::string& default_extension,
                          const std::string& folder, const std::string& filter) {
  if (!application || !main_window) return {};
  auto dialog = application->CreateFileDialog(kind);
  ui::FileDialogOptions& options = dialog->Options();
  options.title = title;
  options.folder = folder;
  options.file_name = file_name;
  // Only save dialogs ask before overwriting.
  options.overwrite_prompt = kind == ui::FileDialogKind::kSave;
  std::vector<std::string> fields;
  // Splits on '|': "A|*.a;*.b|B|*.b" gives four fields, an empty filter gives none, and a trailing
  // '|' adds an empty last field.
  for (size_t start = 0; !filter.empty() && start <= filter.size();) {
    const size_t bar = filter.find('|', start);
    fields.push_back(filter.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  // Fields are taken as name/pattern pairs, and an odd last field is dropped. Patterns are split
  // on ';', trimmed, and empty ones skipped, so "*.a; ;*.b" gives two patterns.
  for (size_t i = 0; i + 1 < fields.size(); i += 2) {
    ui::FileFilter f{fields[i], {}};
    for (size_t start = 0; start <= fields[i + 1].size();) {
      const size_t semi = fields[i + 1].find(';', start);
      const std::string one =
          Trim(fields[i + 1].substr(start, semi == std::string::npos ? std::string::npos : semi - start));
      if (!one.empty()) f.patterns.push_back(one);
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
    options.filters.push_back(std::move(f));
  }
  std::optional<std::string> chosen = dialog->Execute(main_window);
  // A cancelled dialog gives the empty text.
  if (!chosen) return {};
  std::string path = *chosen;
  // A name typed without extension gets the default one.
  const size_t slash = path.find_last_of('/');
  const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  if (!default_extension.empty() && leaf.find('.') == std::string::npos) {
    path += default_extension.front() == '.' ? default_extension : "." + default_extension;
  }
  return path;
}

void PumpMessages(ui::Application& application) {
  const bool was_terminating = application.IsTerminating();
  application.ProcessPendingWork();
  // The layer keeps a quit request in force; should one have come in while pumping, it is asked
  // again so that the loop the caller returns to ends as well.
  if (!was_terminating && application.IsTerminating()) application.Quit();
}

int PixelsPerInchFor(double scale_factor) {
  // The negated comparison also catches NaN, and isfinite catches infinity. A factor of 1.5 gives
  // 144, 1.25 gives 120, and 0 gives 96.
  if (!(scale_factor > 0) || !std::isfinite(scale_factor)) scale_factor = 1.0;
  return static_cast<int>(std::lround(scale_factor * 96));
}

void TDFMLoader::SetComponentSpecialProp(ui::Component& c, const DfmMergeHooks& hooks) {
  // Every control is scaled except tool pager pages and the form itself.
  if (c.component_class().is_control() && !c.Is("TscToolPagerPage") && c.widget_kind() != ui::WidgetKind::kForm)
    c.ScaleForPPI(PixelsPerInchFor(hooks.scale_factor));
  // Without a localize hook, "%Key%" texts still become their bare key.
  auto localize = [&](std::string_view text) { return LocalizeCaption(text, hooks.localize); };
  if (c.Is("TscPanel") || c.Is("TscToolGroupPanel")) {
    c.SetCaption(localize(c.caption()));
  } else if (c.Is("TscButton")) {
    c.SetCaption(localize(c.caption()));
    c.SetHint(localize(c.hint()));
  } else if (c.Is("TscToolPager")) {
    for (auto& tab : c.tabs) tab->SetCaption(localize(tab->caption()));
  } else if (c.Is("TMainMenu") || c.Is("TPopupMenu")) {
    // Menus localize their items recursively, captions only.
    LocalizeMenuItem(c, hooks.localize);
  }
}

bool TDFMLoader::LoadDFMFromStream(ui::Component& form, std::string_view bytes, const DfmMergeHooks& hooks,
                                   std::string* problem) {
  std::vector<ui::StreamComponent> list;
  // This first pass creates nothing, so any failure in reading or checking leaves the form exactly
  // as it was.
  Merge check(form, *this, hooks);
  try {
    list = ui::ReadComponentList(bytes);
    for (const auto& s : list) check.Check(s);
  } catch (const std::exception& e) {
    if (problem) *problem = e.what();
    return false;
  }
  Merge merge(form, *this, hooks);
  // The pictures stay valid because list, whose elements key them, is not touched between the
  // passes.
  merge.TakePictures(check);
  for (const auto& s : list) merge.Create(s, &form);
  merge.ResolveReferences();
  // The loop runs over a snapshot of the form's components, which also includes components that
  // were there before this merge.
  for (auto& c : std::vector<ui::Component::Ref>(form.components())) SetComponentSpecialProp(*c, hooks);
  // The merged hook runs only after a successful merge.
  if (hooks.merged) hooks.merged();
  return true;
}

}  // namespace kestrune
