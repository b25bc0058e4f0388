/*
 * Publishes a tray menu on a D-Bus connection as a com.canonical.dbusmenu object and answers the
 * requests a tray host sends to it. The menu comes from a source callback: Refresh pulls a fresh
 * entry tree, drops entries that break the id, count or depth bounds, indexes the rest by id, and
 * raises the revision only when a text signature of the visible layout changes. Register must run
 * before any request can reach MethodCall or GetProperty. Invalidate is the push path: it
 * refreshes and signals LayoutUpdated. GetLayout, AboutToShow and AboutToShowGroup refresh on
 * demand; the other methods read the tree as it was last indexed.
 */
#include "platform/os/desktop/dbus_menu_export.h"

#include <algorithm>

namespace kestrune::os {
namespace {

constexpr const char* kInterface = "com.canonical.dbusmenu";
// Bounds on what a caller can make the export store or process; each oversized label or request
// list is cut to these sizes rather than rejected.
constexpr size_t kMaxLabelBytes = 1024;
constexpr size_t kMaxRequestIds = 1024;
constexpr size_t kMaxPropertyNames = 64;

// Introspection data handed to Register; Register exports interfaces[0] of this node, so this
// interface must stay the first and only one.
constexpr const char* kMenuXml =
    "<node><interface name='com.canonical.dbusmenu'>"
    "<property name='Version' type='u' access='read'/>"
    "<property name='TextDirection' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='IconThemePath' type='as' access='read'/>"
    "<method name='GetLayout'><arg name='parentId' type='i' direction='in'/>"
    "<arg name='recursionDepth' type='i' direction='in'/><arg name='propertyNames' type='as' direction='in'/>"
    "<arg name='revision' type='u' direction='out'/><arg name='layout' type='(ia{sv}av)' direction='out'/></method>"
    "<method name='GetGroupProperties'><arg name='ids' type='ai' direction='in'/>"
    "<arg name='propertyNames' type='as' direction='in'/>"
    "<arg name='properties' type='a(ia{sv})' direction='out'/></method>"
    "<method name='GetProperty'><arg name='id' type='i' direction='in'/><arg name='name' type='s' direction='in'/>"
    "<arg name='value' type='v' direction='out'/></method>"
    "<method name='Event'><arg name='id' type='i' direction='in'/><arg name='eventId' type='s' direction='in'/>"
    "<arg name='data' type='v' direction='in'/><arg name='timestamp' type='u' direction='in'/></method>"
    "<method name='EventGroup'><arg name='events' type='a(isvu)' direction='in'/>"
    "<arg name='idErrors' type='ai' direction='out'/></method>"
    "<method name='AboutToShow'><arg name='id' type='i' direction='in'/>"
    "<arg name='needUpdate' type='b' direction='out'/></method>"
    "<method name='AboutToShowGroup'><arg name='ids' type='ai' direction='in'/>"
    "<arg name='updatesNeeded' type='ai' direction='out'/><arg name='idErrors' type='ai' direction='out'/></method>"
    "<signal name='ItemsPropertiesUpdated'><arg type='a(ia{sv})'/><arg type='a(ias)'/></signal>"
    "<signal name='LayoutUpdated'><arg name='revision' type='u'/><arg name='parent' type='i'/></signal>"
    "<signal name='ItemActivationRequested'><arg name='id' type='i'/><arg name='timestamp' type='u'/></signal>"
    "</interface></node>";

// Cuts a label to at most kMaxLabelBytes without ending inside a UTF-8 sequence.
std::string BoundedLabel(const std::string& text) {
  if (text.size() <= kMaxLabelBytes) return text;
  std::string cut = text.substr(0, kMaxLabelBytes);
  while (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0xC0) == 0x80) cut.pop_back();
  if (!cut.empty() && static_cast<unsigned char>(cut.back()) >= 0xC0) cut.pop_back();
  return cut;
}

// Copies at most kMaxPropertyNames strings out of an "as" variant; "&s" only borrows each string,
// so emplace_back makes the owned copy. Any further names are ignored.
std::vector<std::string> Names(GVariant* array) {
  std::vector<std::string> names;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  const gchar* name = nullptr;
  while (names.size() < kMaxPropertyNames && g_variant_iter_next(&iter, "&s", &name)) names.emplace_back(name);
  return names;
}

// Reads at most kMaxRequestIds ids from an "ai" variant; any further ids are ignored.
std::vector<int32_t> Ids(GVariant* array) {
  std::vector<int32_t> ids;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  gint32 id = 0;
  while (ids.size() < kMaxRequestIds && g_variant_iter_next(&iter, "i", &id)) ids.push_back(id);
  return ids;
}

// An empty name list means every property is wanted, as dbusmenu callers send it to ask for all
// properties.
bool Wanted(const std::vector<std::string>& names, const char* name) {
  return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

// Floating "ai".
GVariant* IdArray(const std::vector<int32_t>& ids) {
  g_auto(GVariantBuilder) builder = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE("ai"));
  for (int32_t id : ids) g_variant_builder_add(&builder, "i", id);
  return g_variant_builder_end(&builder);
}

}  // namespace

// Indexes the menu at once, so requests answered before the first Invalidate already see the
// source's entries.
DBusMenuExport::DBusMenuExport(GDBusConnection* connection, TrayMenuSource source)
    : connection_(connection), source_(std::move(source)) {
  Refresh();
}

// The registration holds this as user data, so it is withdrawn here before the object goes away.
DBusMenuExport::~DBusMenuExport() {
  if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
}

bool DBusMenuExport::Register(GError** error) {
  g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(kMenuXml, error);
  if (!node) return false;
  // No set_property handler is given, matching the read-only properties in kMenuXml.
  static const GDBusInterfaceVTable vtable = {&DBusMenuExport::MethodCall, &DBusMenuExport::GetProperty, nullptr, {}};
  registration_ =
      g_dbus_connection_register_object(connection_, kPath, node->interfaces[0], &vtable, this, nullptr, error);
  return registration_ != 0;
}

// Does nothing when the layout signature is unchanged. Otherwise it broadcasts LayoutUpdated with
// parent 0, telling hosts to refetch the whole menu at the new revision.
void DBusMenuExport::Invalidate() {
  if (!Refresh()) return;
  g_dbus_connection_emit_signal(connection_, nullptr, kPath, kInterface, "LayoutUpdated",
                                g_variant_new("(ui)", revision_, 0), nullptr);
}

// Returns whether the visible layout changed. The tree and the index are rebuilt on every call
// even when it has not changed, so fields the signature leaves out (such as clicked) still take
// effect without a revision bump.
bool DBusMenuExport::Refresh() {
  // An empty source callback yields an empty menu instead of a call on nothing.
  std::vector<TrayMenuEntry> entries = source_ ? source_() : std::vector<TrayMenuEntry>();
  by_id_.clear();
  std::string signature;
  Index(entries, 1, signature);
  roots_ = std::move(entries);
  // The pointers above point into the vectors moved from: moving keeps their buffers.
  if (signature == signature_) return false;
  signature_ = std::move(signature);
  ++revision_;
  return true;
}

// Drops what the tray cannot be given (ids not above 0 or used twice, entries past the count
// or depth bound) and notes the rest by id; signature describes the layout as shown.
void DBusMenuExport::Index(std::vector<TrayMenuEntry>& entries, int depth, std::string& signature) {
  for (size_t i = 0; i < entries.size();) {
    TrayMenuEntry& entry = entries[i];
    // Erasing an entry shifts only the entries after it, which are not yet indexed. Pointers
    // already stored in by_id_ stay valid.
    if (entry.id <= 0 || by_id_.size() >= kMaxEntries || by_id_.contains(entry.id)) {
      entries.erase(entries.begin() + static_cast<long>(i));
      continue;
    }
    entry.label = BoundedLabel(entry.label);
    by_id_.emplace(entry.id, &entry);
    // The label's length is prefixed so that labels containing digits or parentheses cannot make
    // two layouts read alike. For example, id 3, enabled and visible, labelled "Quit", with no
    // children gives "3ev4:Quit()".
    signature += std::to_string(entry.id) + (entry.separator ? "s" : "") + (entry.enabled ? "e" : "") +
                 (entry.visible ? "v" : "") + std::to_string(entry.label.size()) + ":" + entry.label + "(";
    // Roots are at depth 1, so entries at kMaxDepth keep their place but lose their submenu.
    if (depth >= kMaxDepth) entry.children.clear();
    Index(entry.children, depth + 1, signature);
    signature += ")";
    ++i;
  }
}

// Id 0 names the menu root, which has no entry: found is set true and nullptr is returned, which
// ChildrenOf maps to roots_.
const TrayMenuEntry* DBusMenuExport::Find(int32_t id, bool* found) const {
  if (id == 0) {
    *found = true;
    return nullptr;  // the menu itself
  }
  auto it = by_id_.find(id);
  *found = it != by_id_.end();
  return *found ? it->second : nullptr;
}

const std::vector<TrayMenuEntry>& DBusMenuExport::ChildrenOf(const TrayMenuEntry* entry) const {
  return entry ? entry->children : roots_;
}

// Builds a floating a{sv} holding only the wanted names. A separator reports "type" in place of
// "label". The root reports nothing but children-display.
GVariant* DBusMenuExport::Properties(const TrayMenuEntry* entry, const std::vector<std::string>& names) const {
  g_auto(GVariantBuilder) builder = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE("a{sv}"));
  if (entry && entry->separator) {
    if (Wanted(names, "type")) g_variant_builder_add(&builder, "{sv}", "type", g_variant_new_string("separator"));
  } else if (entry && Wanted(names, "label")) {
    g_variant_builder_add(&builder, "{sv}", "label", g_variant_new_string(entry->label.c_str()));
  }
  if (entry && Wanted(names, "enabled"))
    g_variant_builder_add(&builder, "{sv}", "enabled", g_variant_new_boolean(entry->enabled));
  if (entry && Wanted(names, "visible"))
    g_variant_builder_add(&builder, "{sv}", "visible", g_variant_new_boolean(entry->visible));
  // children-display is offered only when there are children, so a leaf answers GetProperty for it
  // with an error.
  if (!ChildrenOf(entry).empty() && Wanted(names, "children-display"))
    g_variant_builder_add(&builder, "{sv}", "children-display", g_variant_new_string("submenu"));
  return g_variant_builder_end(&builder);
}

// Floating (ia{sv}av); depth_left < 0: all levels.
GVariant* DBusMenuExport::Layout(const TrayMenuEntry* entry, int depth_left,
                                 const std::vector<std::string>& names) const {
  g_auto(GVariantBuilder) children = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE("av"));
  // A depth of 0 lists the entry alone. Each level down subtracts one unless the depth is
  // negative, and Index's depth bound keeps the recursion finite.
  if (depth_left != 0) {
    for (const TrayMenuEntry& child : ChildrenOf(entry))
      g_variant_builder_add(&children, "v", Layout(&child, depth_left < 0 ? -1 : depth_left - 1, names));
  }
  // The "@" format consumes the floating result of Properties, and the children builder is ended
  // inside g_variant_new.
  return g_variant_new("(i@a{sv}av)", entry ? entry->id : 0, Properties(entry, names), &children);
}

void DBusMenuExport::MethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<DBusMenuExport*>(data);
  const std::string name = method;
  auto unknown = [&](int32_t id) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "the menu has no entry %d", id);
  };
  if (name == "GetLayout") {
    gint32 parent = 0, depth = 0;
    g_autoptr(GVariant) names = nullptr;
    g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
    // Refreshing first lets the returned revision and layout describe the same tree.
    self->Refresh();
    bool found = false;
    const TrayMenuEntry* entry = self->Find(parent, &found);
    if (!found) return unknown(parent);
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(u@(ia{sv}av))", self->revision_, self->Layout(entry, depth, Names(names))));
  } else if (name == "GetGroupProperties") {
    g_autoptr(GVariant) ids = nullptr;
    g_autoptr(GVariant) names = nullptr;
    g_variant_get(parameters, "(@ai@as)", &ids, &names);
    const std::vector<std::string> wanted = Names(names);
    g_auto(GVariantBuilder) builder = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE("a(ia{sv})"));
    for (int32_t id : Ids(ids)) {
      bool found = false;
      const TrayMenuEntry* entry = self->Find(id, &found);
      if (found) g_variant_builder_add(&builder, "(i@a{sv})", id, self->Properties(entry, wanted));
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &builder));
  } else if (name == "GetProperty") {
    gint32 id = 0;
    const gchar* property = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &property);
    bool found = false;
    const TrayMenuEntry* entry = self->Find(id, &found);
    if (!found) return unknown(id);
    // Properties returns a floating variant; the sink gives the autoptr a real reference to drop.
    g_autoptr(GVariant) all = g_variant_ref_sink(self->Properties(entry, {property}));
    g_autoptr(GVariant) value = g_variant_lookup_value(all, property, nullptr);
    // A property this entry does not carry, such as "label" on a separator, is an error, not an
    // empty value.
    if (!value) {
      return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                   "the entry has no property %s", property);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
  } else if (name == "Event" || name == "EventGroup") {
    // The routines run after the answer, from a copy: one may change or free the menu.
    std::vector<std::function<void()>> routines;
    std::vector<int32_t> errors;
    // Only a "clicked" event on an enabled, non-separator entry with a handler queues work. Other
    // events, and events on the root, are accepted and ignored.
    auto event = [&](int32_t id, const char* kind) {
      bool found = false;
      const TrayMenuEntry* entry = self->Find(id, &found);
      if (!found) {
        errors.push_back(id);
      } else if (entry && g_strcmp0(kind, "clicked") == 0 && entry->enabled && !entry->separator && entry->clicked) {
        routines.push_back(entry->clicked);
      }
    };
    if (name == "Event") {
      gint32 id = 0;
      const gchar* kind = nullptr;
      g_variant_get(parameters, "(i&svu)", &id, &kind, nullptr, nullptr);
      event(id, kind);
      // When the id is unknown, no routine was queued, so returning early runs nothing.
      if (!errors.empty()) return unknown(id);
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
      g_autoptr(GVariantIter) iter = nullptr;
      g_variant_get(parameters, "(a(isvu))", &iter);
      gint32 id = 0;
      const gchar* kind = nullptr;
      size_t count = 0;
      // The post-increment stops after kMaxRequestIds events; any later events are left unread and
      // produce no error.
      while (count++ < kMaxRequestIds && g_variant_iter_next(iter, "(i&svu)", &id, &kind, nullptr, nullptr))
        event(id, kind);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", IdArray(errors)));
    }
    for (auto& routine : routines) routine();
  } else if (name == "AboutToShow") {
    gint32 id = 0;
    g_variant_get(parameters, "(i)", &id);
    // needUpdate is true exactly when this refresh changed the layout.
    const bool changed = self->Refresh();
    bool found = false;
    self->Find(id, &found);
    if (!found) return unknown(id);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", changed));
  } else if (name == "AboutToShowGroup") {
    g_autoptr(GVariant) ids = nullptr;
    g_variant_get(parameters, "(@ai)", &ids);
    const bool changed = self->Refresh();
    std::vector<int32_t> updates, errors;
    for (int32_t id : Ids(ids)) {
      bool found = false;
      self->Find(id, &found);
      (found ? updates : errors).push_back(id);
    }
    // If the layout is unchanged, no id needs an update, but unknown ids are still returned in
    // idErrors.
    if (!changed) updates.clear();
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai@ai)", IdArray(updates), IdArray(errors)));
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                          method);
  }
}

// Fixed values for the read-only properties: protocol version 3, left-to-right text, normal
// status, and no icon theme paths.
GVariant* DBusMenuExport::GetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                      GError**, gpointer) {
  const std::string property = name;
  if (property == "Version") return g_variant_new_uint32(3);
  if (property == "TextDirection") return g_variant_new_string("ltr");
  if (property == "Status") return g_variant_new_string("normal");
  if (property == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

}  // namespace kestrune::os
