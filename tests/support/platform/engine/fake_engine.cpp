// The recording engine for tests.
#include "support/platform/engine/fake_engine.h"

#include <condition_variable>
#include <cstdio>

#include "base/error.h"
#include "base/text.h"
#include "support/platform/ui/fake_ui.h"

namespace kestrune::engine {

// Records the address and the call only: no load events reach the client.
void FakeBrowser::LoadUrl(const std::string& url) {
  url_ = url;
  calls_.push_back("load " + url);
}

// Two decimals, so a level of 1.5 is recorded as "zoom 1.50".
void FakeBrowser::SetZoomLevel(double level) {
  zoom_ = level;
  char text[32];
  std::snprintf(text, sizeof text, "zoom %.2f", level);
  calls_.push_back(text);
}

// Text "abc" searched forward with match_case set and find_next unset is recorded as "find abc
// forward case".
void FakeBrowser::Find(const std::string& text, const FindOptions& options) {
  calls_.push_back("find " + text + (options.forward ? " forward" : " backward") + (options.match_case ? " case" : "") +
                   (options.find_next ? " next" : ""));
}

void FakeBrowser::StopFinding(bool clear_selection) {
  calls_.push_back(clear_selection ? "find stop clear" : "find stop");
}

// The callback is held, not run; the test completes the export through pdf_callbacks().
void FakeBrowser::PrintToPdf(const std::string& path, const PdfSettings& settings, std::function<void(bool ok)> done) {
  calls_.push_back("pdf " + path + (settings.landscape ? " landscape" : " portrait") +
                   (settings.header_footer ? " header-footer" : ""));
  pdf_callbacks_.push_back(std::move(done));
}

// Completes at once, with success.
void FakeBrowser::SaveSnapshot(const std::string& path, std::function<void(bool ok)> done) {
  calls_.push_back("snapshot " + path);
  if (done) done(true);
}

// Only the code is recorded; the script URL and start line are dropped.
void FakeBrowser::ExecuteJavaScript(const std::string& code, const std::string& script_url, int start_line) {
  calls_.push_back("js " + code);
}

// Answers synchronously with the result set by set_script_result, which defaults to success with
// an empty value.
void FakeBrowser::EvaluateJavaScript(const std::string& code, std::function<void(JsResult)> done) {
  calls_.push_back("eval " + code);
  if (done) done(script_result_);
}

// The call is recorded even when it then does nothing. An already closed browser, or a staying
// page on a close that is not forced, never reaches OnClose. A delayed close stays open until the
// test calls FinishClose.
void FakeBrowser::Close(bool force) {
  calls_.push_back(force ? "close force" : "close");
  if (closed_ || (page_stays_ && !force)) return;
  switch (client_.OnClose(*this)) {
    case CloseAction::kClose:
      FinishClose();
      break;
    case CloseAction::kDelay:
    case CloseAction::kCancel:
      break;
  }
}

// closed_ is set before OnBeforeClose, so a Close made from inside that callback returns early.
// After Forget this object is destroyed, so nothing may follow it.
void FakeBrowser::FinishClose() {
  if (closed_) return;
  closed_ = true;
  client_.OnBeforeClose(*this);
  engine_.Forget(id_);  // frees this browser
}

// A failed start still leaves the status changed (kFailed), so a second Start throws "started
// already". The settings are stored even when the start fails.
void FakeEngine::Start(const EngineSettings& settings) {
  if (status_ != EngineStatus::kNotStarted) throw Error("The browser engine has been started already.");
  settings_ = settings;
  if (!start_error_.empty()) {
    status_ = EngineStatus::kFailed;
    throw Error(start_error_);
  }
  status_ = start_pending_ ? EngineStatus::kInitializing : EngineStatus::kInitialized;
}

// Keys are lowercased so that Fetch matches a scheme whatever its case.
void FakeEngine::RegisterScheme(const std::string& scheme, std::shared_ptr<ResourceHandler> handler) {
  schemes_[AsciiLower(scheme)] = std::move(handler);
}

void FakeEngine::ServeInternalHost(const std::string& host, std::shared_ptr<ResourceHandler> handler) {
  internal_host_ = host;
  internal_handler_ = std::move(handler);
}

Browser* FakeEngine::CreateBrowser(ui::HostArea& host, BrowserClient& client, const std::string& url) {
  return CreateBrowser(host, client, url, BrowserSettings{});
}

// Attempts are counted even when refused. Refusals are spent only while the engine is initialized.
// The browser is stored before LoadUrl, so on_create already sees its "load" call.
Browser* FakeEngine::CreateBrowser(ui::HostArea& host, BrowserClient& client, const std::string& url,
                                   const BrowserSettings& settings) {
  ++creation_attempts_;
  if (status_ != EngineStatus::kInitialized) return nullptr;
  if (refusals_ > 0) {
    --refusals_;
    return nullptr;
  }
  int id = next_id_++;
  auto browser = std::make_unique<FakeBrowser>(*this, id, host, client);
  browser->set_settings(settings);
  FakeBrowser* raw = browser.get();
  browsers_[id] = std::move(browser);
  WatchHost(host, id);
  if (!url.empty()) raw->LoadUrl(url);
  if (on_create_) on_create_(*raw);
  return raw;
}

// Only fake host areas are watched. The callback holds a weak pointer to alive_, so once the
// engine is destroyed it does nothing. The browser is looked up by id because it may already have
// been forgotten.
void FakeEngine::WatchHost(ui::HostArea& host, int id) {
  auto* fake = dynamic_cast<ui::FakeHostArea*>(&host);
  if (!fake) return;
  fake->OnDestroy([alive = std::weak_ptr<FakeEngine*>(alive_), id] {
    auto engine = alive.lock();
    if (!engine || (*engine)->hang_on_host_free_) return;
    auto it = (*engine)->browsers_.find(id);
    if (it != (*engine)->browsers_.end()) it->second->FinishClose();
  });
}

// Unlike CreateBrowser: no status check, no attempt counted, no URL loaded and no on_create call.
FakeBrowser* FakeEngine::CreatePopup(const PopupPlacement& placement, const PopupFeatures& features) {
  if (!placement.host || !placement.client) return nullptr;
  int id = next_id_++;
  auto browser = std::make_unique<FakeBrowser>(*this, id, *placement.host, *placement.client);
  browser->set_popup(features);
  FakeBrowser* raw = browser.get();
  browsers_[id] = std::move(browser);
  // A popup ends when its test says so (FinishClose), whatever happens to its host area.
  return raw;
}

Browser* FakeEngine::FindBrowser(int identifier) {
  auto it = browsers_.find(identifier);
  return it == browsers_.end() ? nullptr : it->second.get();
}

// Ordered by ascending id, since browsers_ is a map.
std::vector<FakeBrowser*> FakeEngine::browsers() const {
  std::vector<FakeBrowser*> list;
  for (auto& [id, browser] : browsers_) list.push_back(browser.get());
  return list;
}

// The highest id, which is the most recently created browser still alive.
FakeBrowser* FakeEngine::last_browser() const { return browsers_.empty() ? nullptr : browsers_.rbegin()->second.get(); }

void FakeEngine::Forget(int identifier) { browsers_.erase(identifier); }

// The ids are copied first because FinishClose erases from browsers_. Each one is found again,
// since a client's OnBeforeClose may already have closed another. A status other than
// kInitialized, kInitializing for one, is left unchanged.
void FakeEngine::Shutdown() {
  std::vector<int> ids;
  for (auto& [id, browser] : browsers_) ids.push_back(id);
  for (int id : ids) {
    if (auto it = browsers_.find(id); it != browsers_.end()) it->second->FinishClose();
  }
  if (status_ == EngineStatus::kInitialized) status_ = EngineStatus::kShutDown;
}

FetchResult FakeEngine::Fetch(ResourceRequest request, std::chrono::milliseconds timeout) {
  std::shared_ptr<ResourceHandler> handler;
  std::string scheme = AsciiLower(request.url.substr(0, request.url.find(':')));
  if (auto it = schemes_.find(scheme); it != schemes_.end()) handler = it->second;
  if (!handler && (scheme == "http" || scheme == "https") && internal_handler_) {
    // Skips "://". For the example above, rest is "App.Local:8080/x" and host is "App.Local". A
    // registered scheme handler always wins over the internal host.
    std::string rest = request.url.substr(std::min(request.url.size(), scheme.size() + 3));
    std::string host = rest.substr(0, rest.find_first_of("/:?#"));
    if (EqualsIgnoreAsciiCase(host, internal_host_)) handler = internal_handler_;
  }
  if (!handler) throw Error("No handler answers " + request.url);

  // Shared through a shared_ptr, so a completion that arrives on another thread after a timeout
  // still writes into live state.
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    bool delivered = false;
    std::optional<ResourceResponse> response;
  };
  auto shared = std::make_shared<Shared>();
  auto completion = ResourceCompletion::Create([shared](std::optional<ResourceResponse> response) {
    std::lock_guard lock(shared->mutex);
    shared->response = std::move(response);
    shared->delivered = true;
    shared->done.notify_all();
  });
  handler->StartRequest(std::move(request), completion);
  std::weak_ptr<ResourceCompletion> weak = completion;
  completion.reset();  // the handler holds its own reference, as in the engine

  FetchResult result;
  std::unique_lock lock(shared->mutex);
  // On timeout, completed stays false. The request is marked cancelled only if the handler still
  // holds its completion.
  if (!shared->done.wait_for(lock, timeout, [&] { return shared->delivered; })) {
    if (auto pending = weak.lock()) pending->MarkCancelledByEngine();
    return result;
  }
  result.completed = true;
  // A completion without a response counts as completed and cancelled.
  if (!shared->response) {
    result.cancelled = true;
    return result;
  }
  ResourceResponse& response = *shared->response;
  result.status = response.status;
  result.status_text = response.status_text;
  result.mime_type = response.mime_type;
  result.headers = response.headers;
  result.content_length = response.content_length;
  // Reads until Read returns zero bytes.
  if (response.body) {
    char buffer[8192];
    for (;;) {
      size_t got = response.body->Read(buffer);
      if (got == 0) break;
      result.body.append(buffer, got);
    }
  }
  return result;
}

}  // namespace kestrune::engine
