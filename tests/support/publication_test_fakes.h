// Small fakes of the services a publication's start and close reach (script engines, PHP pool,
// IPC server, cookie manager, main window), each writing what happens to it into one shared
// event list, so tests can check the order of start and close.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "publication/pub_manager.h"
#include "support/fake_publication_scripts.h"

namespace kestrune::testing {

class EventLog {
 public:
  void Add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

class FakePhpPool final : public PhpProcessPool {
 public:
  explicit FakePhpPool(EventLog& log) : log_(log) {}
  ~FakePhpPool() override { log_.Add("pool freed"); }
  void StartProcesses() override { log_.Add("pool processes started"); }

 private:
  EventLog& log_;
};

class FakeIpcServer final : public IpcServer {
 public:
  explicit FakeIpcServer(EventLog& log) : log_(log) {}
  void Stop() override { log_.Add("ipc stopped"); }

 private:
  EventLog& log_;
};

class FakeCookieManager final : public EngineCookieManager {};

class FakeMainWindow final : public MainWindow {
 public:
  bool NeedsToBeClosed() const override { return false; }
  void SetNeedsToBeClosed(bool) override {}
  void StartFilesTimer() override { ++timer_starts; }
  bool FileCantBeDeleted() const override { return cant_be_deleted; }

  int timer_starts = 0;
  bool cant_be_deleted = false;
};

// Wires every factory of the services to the fakes; `scripts` points at the manager's
// script fake once the start made it.
struct PublicationFakes {
  EventLog log;
  FakePublicationScripts* scripts = nullptr;
  std::vector<std::string> ipc_names;
  std::vector<PhpPoolSettings> pools;
  FakePublicationScripts script_setup;  // routines and actions copied into the scripts made

  void Install(PubManagerServices& services) {
    services.create_scripts = [this](TZVPubManager&) {
      auto made = std::make_unique<FakePublicationScripts>(script_setup);
      scripts = made.get();
      log.Add("scripts made");
      return std::unique_ptr<PublicationScripts>(std::move(made));
    };
    services.create_php_pool = [this](TZVPubManager&, const PhpPoolSettings& settings) {
      pools.push_back(settings);
      log.Add("pool made");
      return std::unique_ptr<PhpProcessPool>(std::make_unique<FakePhpPool>(log));
    };
    services.create_ipc_server = [this](TZVPubManager&, const std::string& name) {
      ipc_names.push_back(name);
      log.Add("ipc started");
      return std::unique_ptr<IpcServer>(std::make_unique<FakeIpcServer>(log));
    };
    services.cookie_manager = [] {
      return std::unique_ptr<EngineCookieManager>(std::make_unique<FakeCookieManager>());
    };
  }
};

}  // namespace kestrune::testing
