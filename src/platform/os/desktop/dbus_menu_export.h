// The tray icon's menu on the session bus in the menu protocol status-notifier hosts read
// (interface com.canonical.dbusmenu): the layout with labels, enabled and visible states,
// separators and submenus, and "clicked" events that run the entry's routine. Private to the
// os layer: it rides on the item's own connection.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/os/desktop/tray_menu.h"

namespace kestrune::os {

class DBusMenuExport {
 public:
  static constexpr const char* kPath = "/MenuBar";
  static constexpr size_t kMaxEntries = 512;
  static constexpr int kMaxDepth = 8;

  DBusMenuExport(GDBusConnection* connection, TrayMenuSource source);
  ~DBusMenuExport();
  DBusMenuExport(const DBusMenuExport&) = delete;
  DBusMenuExport& operator=(const DBusMenuExport&) = delete;

  bool Register(GError** error);
  // Reads the entries again and, when they changed, tells the host (LayoutUpdated).
  void Invalidate();
  uint32_t Revision() const { return revision_; }

 private:
  struct Flat {
    const TrayMenuEntry* entry;
    int depth;
  };
  // Reads the source; true when the layout differs from the one before.
  bool Refresh();
  void Index(std::vector<TrayMenuEntry>& entries, int depth, std::string& signature);
  GVariant* Properties(const TrayMenuEntry* entry, const std::vector<std::string>& names) const;
  GVariant* Layout(const TrayMenuEntry* entry, int depth_left, const std::vector<std::string>& names) const;
  const std::vector<TrayMenuEntry>& ChildrenOf(const TrayMenuEntry* entry) const;
  const TrayMenuEntry* Find(int32_t id, bool* found) const;

  static void MethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);
  static GVariant* GetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                               gpointer data);

  GDBusConnection* connection_;
  TrayMenuSource source_;
  guint registration_ = 0;
  uint32_t revision_ = 1;
  std::string signature_;
  std::vector<TrayMenuEntry> roots_;
  std::unordered_map<int32_t, const TrayMenuEntry*> by_id_;
};

}  // namespace kestrune::os
