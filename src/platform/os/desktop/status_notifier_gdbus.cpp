// The status-notifier item and the clickable balloons over GDBus. The item is an object on its
// own connection to the session bus, under a name of its own, announced to the watcher once;
// property changes are signalled so the tray reads them again. Balloons are notifications with
// a "default" action: the service's ActionInvoked signal for the balloon shown is its click.
#include <gio/gio.h>
#include <unistd.h>

#include <atomic>

#include "platform/glib/glib_ptr.h"
#include "platform/os/desktop/dbus_menu_export.h"
#include "platform/os/desktop/session_bus_gdbus.h"
#include "platform/os/desktop/status_notifier.h"

namespace kestrune::os {
namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kNotifications = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
constexpr int kCallTimeoutMs = 2000;
constexpr size_t kMaxTextBytes = 4096;
constexpr int kMaxIconSide = 512;

constexpr const char* kItemXml =
    "<node><interface name='org.kde.StatusNotifierItem'>"
    "<property name='Category' type='s' access='read'/>"
    "<property name='Id' type='s' access='read'/>"
    "<property name='Title' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='WindowId' type='i' access='read'/>"
    "<property name='IconName' type='s' access='read'/>"
    "<property name='IconPixmap' type='a(iiay)' access='read'/>"
    "<property name='ToolTip' type='(sa(iiay)ss)' access='read'/>"
    "<property name='ItemIsMenu' type='b' access='read'/>"
    "<property name='Menu' type='o' access='read'/>"
    "<method name='Activate'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>"
    "<method name='SecondaryActivate'><arg name='x' type='i' direction='in'/>"
    "<arg name='y' type='i' direction='in'/></method>"
    "<method name='ContextMenu'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>"
    "<method name='Scroll'><arg name='delta' type='i' direction='in'/>"
    "<arg name='orientation' type='s' direction='in'/></method>"
    "<signal name='NewTitle'/><signal name='NewIcon'/><signal name='NewToolTip'/>"
    "<signal name='NewStatus'><arg name='status' type='s'/></signal>"
    "</interface></node>";

// Cuts text longer than 4096 bytes back to a UTF-8 boundary. Trailing continuation bytes
// (10xxxxxx) are dropped first, then a lead byte (0xC0 and above) whose sequence was cut. Example:
// a three-byte character starting at byte 4094 leaves its lead and one continuation byte in the
// cut; the loop pops the continuation and the second check pops the lead, giving 4094 bytes. A cut
// ending on an ASCII byte is returned as it is.
std::string Bounded(const std::string& text) {
  if (text.size() <= kMaxTextBytes) return text;
  std::string cut = text.substr(0, kMaxTextBytes);
  while (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0xC0) == 0x80) cut.pop_back();
  if (!cut.empty() && static_cast<unsigned char>(cut.back()) >= 0xC0) cut.pop_back();
  return cut;
}

// Floating a(iiay).
GVariant* PixmapVariant(const TrayImage& image) {
  // The builder ends with an empty array when the image is unusable, so hosts get no pixmap rather
  // than a malformed one.
  g_auto(GVariantBuilder) builder = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE("a(iiay)"));
  // The size is computed in size_t, so large sides cannot overflow int. A 16×16 image must carry
  // exactly 1024 bytes; with both sides capped at 512 the most accepted is 1,048,576 bytes.
  const size_t bytes = static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4;
  if (image.width > 0 && image.height > 0 && image.width <= kMaxIconSide && image.height <= kMaxIconSide &&
      image.argb.size() == bytes) {
    GVariant* data = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, image.argb.data(), bytes, 1);
    g_variant_builder_add(&builder, "(ii@ay)", image.width, image.height, data);
  }
  return g_variant_builder_end(&builder);
}

// The item's state is kept here and handed out only through GetProperty. Each setter stores a
// value and then emits the matching signal, so the tray calls back to read the new value.
class GDBusStatusNotifierItem final : public StatusNotifierItem {
 public:
  GDBusStatusNotifierItem(SessionBusConnection connection, std::string id, TrayItemEvents events)
      : connection_(std::move(connection)), id_(std::move(id)), events_(std::move(events)) {}
  // The object is unregistered before anything else, so no method call or property read reaches an
  // item being torn down. The flush sends queued signals before the connection is dropped.
  ~GDBusStatusNotifierItem() override {
    if (registration_ != 0) g_dbus_connection_unregister_object(connection_.get(), registration_);
    menu_.reset();
    g_dbus_connection_flush_sync(connection_.get(), nullptr, nullptr);
  }

  // Each step needs the one before it: the object and menu must exist before the name is owned,
  // and the name must be owned before the watcher is told about it. On any failure it returns
  // false, and the caller's destruction of the item undoes the object registration.
  bool Register() {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(kItemXml, &error);
    if (!node) return false;
    // Static because GDBus keeps using the vtable for as long as the object is registered. There
    // is no set-property handler, as every property is read-only.
    static const GDBusInterfaceVTable vtable = {
        &GDBusStatusNotifierItem::MethodCall, &GDBusStatusNotifierItem::GetProperty, nullptr, {}};
    registration_ = g_dbus_connection_register_object(connection_.get(), kItemPath, node->interfaces[0], &vtable, this,
                                                      nullptr, &error);
    if (registration_ == 0) {
      g_debug("tray item not registered: %s", error ? error->message : "");
      return false;
    }
    if (events_.menu) {
      menu_ = std::make_unique<DBusMenuExport>(connection_.get(), events_.menu);
      if (!menu_->Register(&error)) {
        g_debug("tray menu not exported: %s", error ? error->message : "");
        return false;
      }
    }
    // The counter keeps names unique when one process registers several items. For example, the
    // second item of process 4242 is named org.kde.StatusNotifierItem-4242-2.
    static std::atomic<int> counter{0};
    bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    g_autoptr(GVariant) owned = g_dbus_connection_call_sync(
        connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", bus_name_.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, &error);
    // RequestName replies 1 when this connection became the primary owner. Because queueing is
    // refused, every other reply, or a failed call, leaves result different from 1 and
    // registration fails.
    guint32 result = 0;
    if (owned) g_variant_get(owned, "(u)", &result);
    if (result != 1) {
      g_debug("tray item name not owned: %s", error ? error->message : "");
      return false;
    }
    // Auto-start is disabled, so a watcher that is not running is not launched. Its absence makes
    // Register fail, and the public function then returns null.
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_sync(connection_.get(), kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierItem",
                                    g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                    kCallTimeoutMs, nullptr, &error);
    if (!reply) {
      g_debug("no status-notifier watcher: %s", error ? error->message : "");
      return false;
    }
    return true;
  }

  std::string BusName() const override { return bus_name_; }
  // The stored title is also the tooltip's title.
  void SetTitle(const std::string& title) override {
    title_ = Bounded(title);
    Emit("NewTitle", nullptr);
  }
  void SetTooltip(const std::string& text) override {
    tooltip_ = Bounded(text);
    Emit("NewToolTip", nullptr);
  }
  void SetIcon(const TrayImage& image) override {
    icon_ = image;
    Emit("NewIcon", nullptr);
  }
  // Only NewStatus carries its value in the signal; the other signals just prompt a re-read.
  void SetVisible(bool visible) override {
    visible_ = visible;
    Emit("NewStatus", g_variant_new("(s)", visible ? "Active" : "Passive"));
  }
  void MenuChanged() override {
    if (menu_) menu_->Invalidate();
  }
  // Returns early when the value is unchanged, so hosts are not sent redundant signals.
  void SetItemIsMenu(bool item_is_menu) override {
    if (item_is_menu == item_is_menu_) return;
    item_is_menu_ = item_is_menu;
    // The protocol has no signal of its own for this property: the standard change signal
    // for hosts that follow it, and the status again for hosts that read every property then.
    g_auto(GVariantBuilder) changed = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "ItemIsMenu", g_variant_new_boolean(item_is_menu));
    // The null list of invalidated properties becomes an empty array.
    g_dbus_connection_emit_signal(connection_.get(), nullptr, kItemPath, "org.freedesktop.DBus.Properties",
                                  "PropertiesChanged", g_variant_new("(sa{sv}as)", kItemInterface, &changed, nullptr),
                                  nullptr);
    Emit("NewStatus", g_variant_new("(s)", visible_ ? "Active" : "Passive"));
  }

 private:
  // A null destination broadcasts the signal. A floating parameters variant is consumed by the
  // call.
  void Emit(const char* signal, GVariant* parameters) {
    g_dbus_connection_emit_signal(connection_.get(), nullptr, kItemPath, kItemInterface, signal, parameters, nullptr);
  }

  // Only Activate, SecondaryActivate and ContextMenu select a handler. Scroll, or any other
  // method, gets an empty reply and runs nothing. Arguments that are not (ii) leave x and y at 0.
  static void MethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<GDBusStatusNotifierItem*>(data);
    gint32 x = 0, y = 0;
    std::function<void(int, int)>* handler = nullptr;
    if (g_strcmp0(method, "Activate") == 0) handler = &self->events_.activate;
    if (g_strcmp0(method, "SecondaryActivate") == 0) handler = &self->events_.secondary_activate;
    if (g_strcmp0(method, "ContextMenu") == 0) handler = &self->events_.context_menu;
    if (handler && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ii)"))) g_variant_get(parameters, "(ii)", &x, &y);
    // Answered first: a handler may show a window or free the item.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (handler && *handler) (*handler)(x, y);
  }

  // Each read is built from the fields as they are now. An empty IconName points hosts to
  // IconPixmap, and names not listed here return null.
  static GVariant* GetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                               gpointer data) {
    auto* self = static_cast<GDBusStatusNotifierItem*>(data);
    const std::string property = name;
    if (property == "Category") return g_variant_new_string("ApplicationStatus");
    if (property == "Id") return g_variant_new_string(self->id_.c_str());
    if (property == "Title") return g_variant_new_string(self->title_.c_str());
    if (property == "Status") return g_variant_new_string(self->visible_ ? "Active" : "Passive");
    if (property == "WindowId") return g_variant_new_int32(0);
    if (property == "IconName") return g_variant_new_string("");
    if (property == "IconPixmap") return PixmapVariant(self->icon_);
    // The tooltip is an empty icon name, an empty pixmap, the title as the heading and the tooltip
    // text as the body.
    if (property == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "", PixmapVariant(TrayImage{}), self->title_.c_str(),
                           self->tooltip_.c_str());
    }
    if (property == "ItemIsMenu") return g_variant_new_boolean(self->item_is_menu_);
    // Without an exported menu, the object path /NoMenu is returned.
    if (property == "Menu") return g_variant_new_object_path(self->menu_ ? DBusMenuExport::kPath : "/NoMenu");
    return nullptr;
  }

  SessionBusConnection connection_;
  std::string id_;
  TrayItemEvents events_;
  std::string bus_name_;
  std::string title_;
  std::string tooltip_;
  TrayImage icon_;
  bool visible_ = true;
  bool item_is_menu_ = false;
  guint registration_ = 0;
  std::unique_ptr<DBusMenuExport> menu_;
};

// Balloon state is held in a shared State. The subscription and each pending Notify reply hold
// only weak pointers, so a signal or reply that arrives after the notifier is destroyed finds
// nothing to act on.
class GDBusBalloonNotifier final : public BalloonNotifier {
 public:
  GDBusBalloonNotifier(SessionBusConnection connection, std::string application_name, std::function<void()> clicked)
      : connection_(std::move(connection)),
        application_name_(std::move(application_name)),
        state_(std::make_shared<State>()) {
    state_->clicked = std::move(clicked);
    // The weak_ptr copy on the heap belongs to the subscription and is deleted by its destroy
    // notifier when the subscription is removed.
    subscription_ = g_dbus_connection_signal_subscribe(
        connection_.get(), kNotifications, kNotifications, "ActionInvoked", kNotificationsPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &GDBusBalloonNotifier::ActionInvoked, new std::weak_ptr<State>(state_),
        [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
  }
  // The balloon on screen is not closed here. The flush sends CloseNotification calls that are
  // still queued.
  ~GDBusBalloonNotifier() override {
    g_dbus_connection_signal_unsubscribe(connection_.get(), subscription_);
    g_dbus_connection_flush_sync(connection_.get(), nullptr, nullptr);
  }

  // The result is true as soon as the call is sent; the service's id arrives later in the reply
  // callback.
  bool Show(const std::string& title, const std::string& text, BalloonIcon icon) override {
    Hide();
    const char* icon_name = icon == BalloonIcon::kInfo      ? "dialog-information"
                            : icon == BalloonIcon::kWarning ? "dialog-warning"
                            : icon == BalloonIcon::kError   ? "dialog-error"
                                                            : "";
    // Actions come as key/label pairs, here the key "default" with the label "Open".
    g_auto(GVariantBuilder) actions = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE("as"));
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Open");
    g_auto(GVariantBuilder) hints = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE("a{sv}"));
    // A replaces-id of 0 asks for a new notification, and an expiry of -1 leaves the timeout to
    // the service. The temporaries returned by Bounded live until this statement ends.
    GVariant* parameters = g_variant_new("(susssasa{sv}i)", application_name_.c_str(), 0u, icon_name,
                                         Bounded(title).c_str(), Bounded(text).c_str(), &actions, &hints, -1);
    // Generations pair each reply with the request that made it. Example: at generation 3, Hide
    // makes it 4 and this line makes it 5, so the Pending carries 5. If a Hide or another Show
    // raises it to 6 before the reply comes, the returned id is closed instead of recorded.
    const uint64_t generation = ++state_->generation;
    g_dbus_connection_call(
        connection_.get(), kNotifications, kNotificationsPath, kNotifications, "Notify", parameters,
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // This takes back ownership of the Pending released below, so it is freed on every
          // return path.
          std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
          g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          auto state = pending->state.lock();
          // A failed call or a destroyed notifier leaves nothing to record.
          if (!state || !reply) return;
          guint32 id = 0;
          g_variant_get(reply, "(u)", &id);
          if (state->generation == pending->generation) {
            state->shown_id = id;
          } else if (id != 0) {
            // Hidden or replaced before the service named it: it goes now.
            g_dbus_connection_call(G_DBUS_CONNECTION(source), kNotifications, kNotificationsPath, kNotifications,
                                   "CloseNotification", g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                                   nullptr, nullptr, nullptr);
          }
        },
        std::make_unique<Pending>(Pending{state_, generation}).release());
    return true;
  }

  // Raising the generation makes an in-flight Notify close its notification when its reply
  // arrives. Clearing shown_id first means clicks on the old balloon no longer match.
  void Hide() override {
    ++state_->generation;
    const guint32 id = state_->shown_id;
    state_->shown_id = 0;
    if (id == 0) return;
    g_dbus_connection_call(connection_.get(), kNotifications, kNotificationsPath, kNotifications, "CloseNotification",
                           g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }

 private:
  struct State {
    std::function<void()> clicked;
    uint64_t generation = 0;
    guint32 shown_id = 0;
  };
  struct Pending {
    std::weak_ptr<State> state;
    uint64_t generation;
  };
  // Any action reported for the shown id counts as a click, though "default" is the only action
  // offered. Since shown_id is 0 when nothing is shown, an id of 0 never runs the callback.
  static void ActionInvoked(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                            GVariant* parameters, gpointer data) {
    auto state = static_cast<std::weak_ptr<State>*>(data)->lock();
    if (!state || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    if (id == 0 || id != state->shown_id) return;
    if (state->clicked) state->clicked();
  }

  SessionBusConnection connection_;
  std::string application_name_;
  std::shared_ptr<State> state_;
  guint subscription_ = 0;
};

}  // namespace

// Each item gets a connection of its own, which is what lets it own its own bus name. When
// Register fails, the item is destroyed on return and the destructor removes what was already
// registered.
std::unique_ptr<StatusNotifierItem> RegisterStatusNotifierItem(const std::string& id, TrayItemEvents events,
                                                               const std::optional<std::string>& bus_address) {
  SessionBusConnection connection = ConnectToSessionBus(bus_address, "tray");
  if (!connection) return nullptr;
  auto item = std::make_unique<GDBusStatusNotifierItem>(std::move(connection), id, std::move(events));
  if (!item->Register()) return nullptr;
  return item;
}

std::unique_ptr<BalloonNotifier> ConnectBalloonNotifier(const std::string& application_name,
                                                        std::function<void()> clicked,
                                                        const std::optional<std::string>& bus_address) {
  SessionBusConnection connection = ConnectToSessionBus(bus_address, "tray");
  // Without the service a balloon would be "shown" where nobody sees it.
  if (!connection || !NotificationServiceAnswers(connection.get(), "no balloons")) return nullptr;
  // The subscription to ActionInvoked starts in the constructor, before the first balloon is
  // shown.
  return std::make_unique<GDBusBalloonNotifier>(std::move(connection), application_name, std::move(clicked));
}

}  // namespace kestrune::os
