// A recording engine for tests: browsers note every call made on them, the test fires their
// events through Client(), and Fetch drives a registered ResourceHandler like the engine does.
#pragma once

#include <chrono>
#include <map>
#include <vector>

#include "platform/engine/engine.h"

namespace kestrune::engine {

class FakeEngine;

class FakeBrowser final : public Browser {
 public:
  FakeBrowser(FakeEngine& engine, int id, ui::HostArea& host, BrowserClient& client)
      : engine_(engine), id_(id), host_(&host), client_(client) {}

  int Identifier() const override { return id_; }
  BrowserClient& Client() override { return client_; }
  bool IsPopup() const override { return popup_; }
  PopupFeatures Features() const override { return features_; }
  void LoadUrl(const std::string& url) override;
  std::string Url() const override { return url_; }
  std::string Title() const override { return title_; }
  bool IsLoading() const override { return loading_; }
  bool CanGoBack() const override { return can_go_back_; }
  bool CanGoForward() const override { return can_go_forward_; }
  void GoBack() override { calls_.push_back("back"); }
  void GoForward() override { calls_.push_back("forward"); }
  void Reload() override { calls_.push_back("reload"); }
  void StopLoad() override { calls_.push_back("stop"); }
  void ApplySettings(const BrowserSettings& settings) override {
    settings_ = settings;
    calls_.push_back("apply settings");
  }
  void SetZoomLevel(double level) override;
  double ZoomLevel() const override { return zoom_; }
  void Find(const std::string& text, const FindOptions& options) override;
  void StopFinding(bool clear_selection) override;
  void Copy() override { calls_.push_back("copy"); }
  void Cut() override { calls_.push_back("cut"); }
  void Paste() override { calls_.push_back("paste"); }
  void SelectAll() override { calls_.push_back("select-all"); }
  void Print() override { calls_.push_back("print"); }
  void PrintWithoutDialog(int copies) override { calls_.push_back("print silently x" + std::to_string(copies)); }
  void PrintToPdf(const std::string& path, const PdfSettings& settings, std::function<void(bool ok)> done) override;
  void SaveSnapshot(const std::string& path, std::function<void(bool ok)> done) override;
  void ExecuteJavaScript(const std::string& code, const std::string& script_url, int start_line) override;
  void EvaluateJavaScript(const std::string& code, std::function<void(JsResult)> done) override;
  void SendProcessMessage(const ProcessMessage& message) override { sent_messages_.push_back(message); }
  void GetPageSource(std::function<void(std::optional<std::string> bytes)> done) override {
    calls_.push_back("page source");
    done(page_source_);
  }
  void SetFocus() override { calls_.push_back("focus"); }
  void ShowDevTools() override { calls_.push_back("devtools show"); }
  void CloseDevTools() override { calls_.push_back("devtools close"); }
  void ShowDevToolsIn(ui::HostArea&) override { calls_.push_back("devtools show in panel"); }
  // Runs OnClose, and OnBeforeClose unless the client delays or cancels; a page that stays
  // answers a close that is not forced with nothing at all.
  void Close(bool force) override;

  // Test side.
  const std::vector<std::string>& calls() const { return calls_; }
  const std::vector<ProcessMessage>& sent_messages() const { return sent_messages_; }
  ui::HostArea* host() const { return host_; }
  const BrowserSettings& settings() const { return settings_; }
  void set_settings(const BrowserSettings& settings) { settings_ = settings; }
  void set_title(const std::string& title) { title_ = title; }
  void set_loading(bool loading) { loading_ = loading; }
  void set_history(bool back, bool forward) {
    can_go_back_ = back;
    can_go_forward_ = forward;
  }
  void set_popup(const PopupFeatures& features) {
    popup_ = true;
    features_ = features;
  }
  // The document's bytes GetPageSource answers (nothing: the engine holds none).
  void set_page_source(std::optional<std::string> bytes) { page_source_ = std::move(bytes); }
  // The answer the next EvaluateJavaScript calls give.
  void set_script_result(JsResult result) { script_result_ = std::move(result); }
  // The end of a delayed close: the host area has been freed.
  void FinishClose();
  bool closed() const { return closed_; }
  // The page answers "Stay" to its leave question at every close that is not forced.
  void set_page_stays(bool stays) { page_stays_ = stays; }
  // Pending PDF export callbacks, answered by the test.
  std::vector<std::function<void(bool)>>& pdf_callbacks() { return pdf_callbacks_; }

 private:
  FakeEngine& engine_;
  int id_;
  ui::HostArea* host_;
  BrowserClient& client_;
  std::vector<std::string> calls_;
  std::vector<ProcessMessage> sent_messages_;
  std::vector<std::function<void(bool)>> pdf_callbacks_;
  std::string url_;
  std::string title_;
  bool loading_ = false;
  bool can_go_back_ = false;
  bool can_go_forward_ = false;
  bool popup_ = false;
  bool closed_ = false;
  bool page_stays_ = false;
  double zoom_ = 1.0;
  PopupFeatures features_;
  BrowserSettings settings_;
  JsResult script_result_{true, ""};
  std::optional<std::string> page_source_;
};

struct FetchResult {
  bool completed = false;  // false: timed out
  bool cancelled = false;
  int status = 0;
  std::string status_text;
  std::string mime_type;
  HttpHeaders headers;
  std::string body;
  std::optional<uint64_t> content_length;
};

class FakeEngine final : public EngineApplication {
 public:
  void Start(const EngineSettings& settings) override;
  EngineStatus Status() const override { return status_; }
  const EngineSettings& Settings() const override { return settings_; }
  void RegisterScheme(const std::string& scheme, std::shared_ptr<ResourceHandler> handler) override;
  void ServeInternalHost(const std::string& host, std::shared_ptr<ResourceHandler> handler) override;
  // Null while the engine is not initialised or while refusals remain. The browser keeps the
  // settings it was created with (settings()); the three-argument form gives the defaults.
  Browser* CreateBrowser(ui::HostArea& host, BrowserClient& client, const std::string& url) override;
  Browser* CreateBrowser(ui::HostArea& host, BrowserClient& client, const std::string& url,
                         const BrowserSettings& settings) override;
  Browser* FindBrowser(int identifier) override;
  void Shutdown() override;

  // Test side.
  // Starts report kInitializing until MakeReady (as an engine that comes up late does).
  void set_start_pending(bool pending) { start_pending_ = pending; }
  void MakeReady() { status_ = EngineStatus::kInitialized; }
  void set_start_error(const std::string& message) { start_error_ = message; }
  // The next n creations fail even when ready.
  void RefuseCreations(int n) { refusals_ = n; }
  int creation_attempts() const { return creation_attempts_; }
  // A browser (not a popup) whose host area is freed ends (OnBeforeClose), as a view destroyed
  // with its window does; with hang set it never does (an engine that never reports it gone).
  void set_hang_on_host_free(bool hang) { hang_on_host_free_ = hang; }
  // Runs after every browser the engine creates (not popups).
  void set_on_create(std::function<void(FakeBrowser&)> on_create) { on_create_ = std::move(on_create); }
  std::vector<FakeBrowser*> browsers() const;
  FakeBrowser* last_browser() const;
  const std::map<std::string, std::shared_ptr<ResourceHandler>>& schemes() const { return schemes_; }
  const std::string& internal_host() const { return internal_host_; }
  // Creates a popup browser as the engine does after OnBeforePopup placed it.
  FakeBrowser* CreatePopup(const PopupPlacement& placement, const PopupFeatures& features);
  // Sends a request down the path the engine would take (the scheme of the URL, or the
  // internal host for http), reads the whole answer and returns it. The handler may complete
  // from any thread; this waits up to the timeout.
  FetchResult Fetch(ResourceRequest request, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  void Forget(int identifier);

 private:
  EngineSettings settings_;
  EngineStatus status_ = EngineStatus::kNotStarted;
  bool start_pending_ = false;
  std::string start_error_;
  int refusals_ = 0;
  int creation_attempts_ = 0;
  int next_id_ = 1;
  std::map<int, std::unique_ptr<FakeBrowser>> browsers_;
  std::map<std::string, std::shared_ptr<ResourceHandler>> schemes_;
  std::string internal_host_;
  std::shared_ptr<ResourceHandler> internal_handler_;
  bool hang_on_host_free_ = false;
  std::function<void(FakeBrowser&)> on_create_;
  std::shared_ptr<FakeEngine*> alive_ = std::make_shared<FakeEngine*>(this);
  void WatchHost(ui::HostArea& host, int id);
};

}  // namespace kestrune::engine
