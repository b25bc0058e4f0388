// A publication manager on fake platform services, with a scratch folder, for the tests of the
// manager, its package access and the package opening.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "php/vc_runtime_check.h"
#include "platform/os/system/version.h"
#include "publication/pub_manager.h"
#include "publication/runtime_options.h"
#include "support/headless_ui_hooks.h"
#include "support/platform/os/fake_notification_centre.h"
#include "support/platform/os/fake_registry.h"
#include "support/platform/virt/fake_virtual_environment.h"
#include "support/scratch_folder.h"

namespace kestrune::testing {

// Make's services hold pointers to these members and lambdas that capture this, so this object
// must outlive every PubManagerServices it made and stay at the same address.
struct FakeServices {
  virt::FakeVirtualEnvironment environment;
  os::FakeRegistry registry;
  HeadlessUiHooks ui;
  os::FixedVersionProvider version{os::OsVersion{10, 0}};
  xml::Document runtime_options = NewRuntimeOptions();
  // Stays null until the manager calls connect_notifications; each call points it at the newest
  // centre.
  os::FakeNotificationCentre* notifications = nullptr;  // owned by the manager
  std::string data_resource_bap;                        // "BAP" when not empty
  ScratchFolder scratch;

  PubManagerServices Make(bool with_notifications = true) {
    PubManagerServices services;
    services.virtual_environment = &environment;
    services.registry = &registry;
    services.ui = &ui;
    services.version = &version;
    services.runtime_options = &runtime_options;
    // With false, connect_notifications keeps its default and notifications stays null.
    if (with_notifications) {
      services.connect_notifications = [this]() -> std::unique_ptr<os::NotificationCentre> {
        auto centre = std::make_unique<os::FakeNotificationCentre>();
        notifications = centre.get();
        return centre;
      };
    }
    services.find_resource = [this](std::string_view name) -> std::optional<std::string> {
      // "BAP" and "BAPO" get the same archive; while data_resource_bap is empty, every name finds
      // nothing.
      if ((name == "BAP" || name == "BAPO") && !data_resource_bap.empty()) return data_resource_bap;
      return std::nullopt;
    };
    // Copied into the folder lambdas by value, so they do not reach through this.
    const std::string root = scratch.path().string();
    // With root "/s", "XDG_CACHE_HOME" gives "/s/cache"; any other variable, XDG_CONFIG_HOME
    // included, reads as unset.
    services.folders.variable = [root](const char* name) -> std::optional<std::string> {
      const std::string key = name;
      if (key == "HOME") return root + "/home";
      if (key == "XDG_CACHE_HOME") return root + "/cache";
      if (key == "XDG_DATA_HOME") return root + "/data";
      if (key == "TMPDIR") return root + "/tmp";
      return std::nullopt;
    };
    services.folders.account_home = [root] { return root + "/home"; };
    // Every file read reports nothing found.
    services.folders.read_file = [](const std::string&) { return std::optional<std::string>(); };
    // Every dialog is answered at once with kVCRuntimeIgnore, without a window.
    services.show_dialog = [](const TaskDialogContent&) { return std::optional<int>(kVCRuntimeIgnore); };
    services.open_url = [](const std::string&) { return true; };
    return services;
  }
};

}  // namespace kestrune::testing
