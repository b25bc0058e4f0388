// The engine application on WebKitGTK: one web context with its data manager (each view has its own settings),
// the private scheme, the internal host behind the loopback proxy endpoint, and the browsers.
#include <glib/gstdio.h>

#include <algorithm>
#include <filesystem>

#include "base/error.h"
#include "platform/engine/webkit_engine.h"
#include "platform/engine/webkit_internal.h"
#include "platform/ui/gtk_native.h"

namespace kestrune::engine {

WebKitEngine::WebKitEngine(ui::Application& application) : ui_(application) {}

// Shutdown runs first, so every view is destroyed and every browser freed while the context and
// data manager they rely on still exist.
WebKitEngine::~WebKitEngine() {
  Shutdown();
  // In this order, and before the scheme entries the context calls into go.
  policies_.reset();
  context_.reset();
  data_manager_.reset();
}

// Start may run only once. A scheme or internal host registered before it is stored and installed
// at the end; one registered after it is installed at once. Status becomes kFailed only when the
// cache folder cannot be made.
void WebKitEngine::Start(const EngineSettings& settings) {
  if (status_ != EngineStatus::kNotStarted) throw Error("The browser engine has been started already.");
  settings_ = settings;
  status_ = EngineStatus::kInitializing;
  // With no cache folder, the data manager is ephemeral: nothing goes to disk, and delete_cache
  // has nothing to act on.
  if (settings.cache_folder.empty()) {
    data_manager_.reset(webkit_website_data_manager_new_ephemeral());
  } else {
    std::error_code error;
    // The error_code overload reports failure without throwing. A folder that already exists is
    // not an error.
    std::filesystem::create_directories(settings.cache_folder, error);
    if (error) {
      status_ = EngineStatus::kFailed;
      throw Error("The engine's cache folder cannot be created: " + settings.cache_folder);
    }
    // For example, cache_folder "/tmp/p" gives data "/tmp/p/data", cache "/tmp/p/cache" and
    // cookies "/tmp/p/data/cookies.sqlite".
    std::string data = (std::filesystem::path(settings.cache_folder) / "data").string();
    std::string cache = (std::filesystem::path(settings.cache_folder) / "cache").string();
    data_manager_.reset(
        WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data.c_str(),
                                                 "base-cache-directory", cache.c_str(), nullptr)));
    std::string cookies = (std::filesystem::path(data) / "cookies.sqlite").string();
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data_manager_.get()),
                                                 cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    if (settings.delete_cache) {
      // Only the disk and memory caches are cleared; cookies and other site data stay. A timespan
      // of 0 clears entries of every age, and the call starts with no callback to wait on.
      webkit_website_data_manager_clear(
          data_manager_.get(),
          static_cast<WebKitWebsiteDataTypes>(WEBKIT_WEBSITE_DATA_DISK_CACHE | WEBKIT_WEBSITE_DATA_MEMORY_CACHE), 0,
          nullptr, nullptr, nullptr);
    }
  }
  // The context is bound to the data manager, so it can only be made once that manager exists.
  context_.reset(webkit_web_context_new_with_website_data_manager(data_manager_.get()));
  OfferPageOrigins();
  // The list is null-terminated and names a single preferred language.
  const char* languages[] = {settings.locale.c_str(), nullptr};
  webkit_web_context_set_preferred_languages(context_.get(), languages);
  if (!settings.engine_files_folder.empty()) {
    webkit_web_context_set_web_extensions_directory(context_.get(), settings.engine_files_folder.c_str());
  }
  // A download goes to the browser whose view started it. One with no view, or with a view no
  // browser of this engine owns, is cancelled at once.
  g_signal_connect(context_.get(), "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer self) {
                     auto* engine = static_cast<WebKitEngine*>(self);
                     if (WebKitWebView* view = webkit_download_get_web_view(download)) {
                       if (WebKitBrowser* browser = engine->BrowserOfView(view)) {
                         browser->WatchDownload(download);
                         return;
                       }
                     }
                     g_debug("download without a browser cancelled");
                     webkit_download_cancel(download);
                   }),
                   this);

  policies_.reset(webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));

  // The status is set before the stored entries are installed, so a later RegisterScheme or
  // ServeInternalHost installs its entry immediately. InstallProxy can still throw after this
  // point.
  status_ = EngineStatus::kInitialized;
  for (auto& entry : schemes_) InstallScheme(*entry);
  if (internal_handler_) InstallProxy();
}

// The entry's address is handed to the context as callback data with no destroy function. It stays
// valid because each entry sits in its own unique_ptr, which does not move when schemes_ grows.
void WebKitEngine::InstallScheme(SchemeEntry& entry) {
  webkit_web_context_register_uri_scheme(
      context_.get(), entry.scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) {
        auto* scheme = static_cast<SchemeEntry*>(data);
        HandleSchemeRequest(request, *scheme->engine, scheme->handler);
      },
      &entry, nullptr);
  // Secure and CORS-enabled, never local: a local scheme breaks XHR and fetch in WebKit.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, entry.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, entry.scheme.c_str());
}

void WebKitEngine::InstallProxy() {
  // All http and https traffic of every view goes through the loopback endpoint, which serves the
  // internal host and its handler.
  endpoint_ = std::make_unique<InternalHostEndpoint>(internal_host_, internal_handler_);
  g_autoptr(WebKitNetworkProxySettings) proxy = webkit_network_proxy_settings_new(nullptr, nullptr);
  webkit_network_proxy_settings_add_proxy_for_scheme(proxy, "http", endpoint_->ProxyUrl().c_str());
  webkit_network_proxy_settings_add_proxy_for_scheme(proxy, "https", endpoint_->ProxyUrl().c_str());
  webkit_website_data_manager_set_network_proxy_settings(data_manager_.get(), WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
  // Exactly the endpoint's certificate, for the internal host only: every other certificate
  // error still fails the load.
  g_autoptr(GError) error = nullptr;
  g_autoptr(GTlsCertificate) certificate =
      g_tls_certificate_new_from_pem(endpoint_->certificate_pem().c_str(), -1, &error);
  if (!certificate) throw Error(std::string("The internal host's certificate cannot be read: ") + error->message);
  webkit_web_context_allow_tls_certificate_for_host(context_.get(), certificate, internal_host_.c_str());
}

void WebKitEngine::RegisterScheme(const std::string& scheme, std::shared_ptr<ResourceHandler> handler) {
  // Schemes are not checked for duplicates; each call adds an entry.
  schemes_.push_back(std::make_unique<SchemeEntry>(SchemeEntry{scheme, std::move(handler), this}));
  if (status_ == EngineStatus::kInitialized) InstallScheme(*schemes_.back());
}

void WebKitEngine::ServeInternalHost(const std::string& host, std::shared_ptr<ResourceHandler> handler) {
  // Only one internal host can be served; a second call throws, and the first host and handler
  // stay.
  if (internal_handler_) throw Error("The internal host is served already.");
  internal_host_ = host;
  internal_handler_ = std::move(handler);
  if (status_ == EngineStatus::kInitialized) InstallProxy();
}

bool WebKitEngine::AnswerProxyChallenge(WebKitAuthenticationRequest* request) {
  if (!endpoint_ || !webkit_authentication_request_is_for_proxy(request)) return false;
  if (g_strcmp0(webkit_authentication_request_get_host(request), "127.0.0.1") != 0 ||
      webkit_authentication_request_get_port(request) != endpoint_->port()) {
    return false;
  }
  if (webkit_authentication_request_is_retry(request)) {
    // Our own secret was refused: never loop on it.
    webkit_authentication_request_cancel(request);
    return true;
  }
  g_autoptr(WebKitCredential) credential = webkit_credential_new(endpoint_->user().c_str(), endpoint_->secret().c_str(),
                                                                 WEBKIT_CREDENTIAL_PERSISTENCE_FOR_SESSION);
  webkit_authentication_request_authenticate(request, credential);
  return true;
}

Browser* WebKitEngine::CreateBrowser(ui::HostArea& host, BrowserClient& client, const std::string& url) {
  return CreateBrowser(host, client, url, BrowserSettings{});
}

Browser* WebKitEngine::CreateBrowser(ui::HostArea& host, BrowserClient& client, const std::string& url,
                                     const BrowserSettings& settings) {
  // Returns null before Start and after Shutdown. A host area outside the GTK UI throws instead.
  if (status_ != EngineStatus::kInitialized) return nullptr;
  GtkWidget* container = ui::NativeHostContainer(host);
  if (!container) throw Error("The browser's host area does not belong to the GTK UI.");
  // Ids start at 1, only increase and are never reused, so a posted id cannot name a later
  // browser.
  int id = next_id_++;
  auto browser = std::make_unique<WebKitBrowser>(*this, id, container, client, nullptr, settings);
  WebKitBrowser* raw = browser.get();
  browsers_[id] = std::move(browser);
  // OnAfterCreated runs later on the main thread, and only if both the engine and this browser
  // still exist. LoadUrl below has already started by then.
  PostIfAlive([id](WebKitEngine& engine) {
    if (auto it = engine.browsers_.find(id); it != engine.browsers_.end())
      it->second->Client().OnAfterCreated(*it->second);
  });
  if (!url.empty()) raw->LoadUrl(url);
  return raw;
}

WebKitBrowser* WebKitEngine::CreatePopup(WebKitBrowser& opener, ui::HostArea& host, BrowserClient& client) {
  // Unlike CreateBrowser, this checks no status and returns null instead of throwing for a non-GTK
  // host. It posts no OnAfterCreated. The popup shares the opener's web process, settings and
  // group.
  GtkWidget* container = ui::NativeHostContainer(host);
  if (!container) return nullptr;
  int id = next_id_++;
  auto browser = std::make_unique<WebKitBrowser>(*this, id, container, client, opener.view(), opener.settings());
  WebKitBrowser* raw = browser.get();
  raw->group_ = opener.Group();
  browsers_[id] = std::move(browser);
  return raw;
}

bool WebKitEngine::GroupShowsOtherOrigin(int group) const {
  // Linear over all browsers, so this is true when any single window of the group qualifies.
  return std::any_of(browsers_.begin(), browsers_.end(), [group](const auto& entry) {
    return entry.second->Group() == group && entry.second->ShowsOtherOrigin();
  });
}

Browser* WebKitEngine::FindBrowser(int identifier) {
  auto it = browsers_.find(identifier);
  return it == browsers_.end() ? nullptr : it->second.get();
}

// Linear scan; null for a view that belongs to no browser of this engine.
WebKitBrowser* WebKitEngine::BrowserOfView(WebKitWebView* view) {
  for (auto& [id, browser] : browsers_) {
    if (browser->view() == view) return browser.get();
  }
  return nullptr;
}

// Erasing the map entry frees the browser.
void WebKitEngine::Forget(int identifier) { browsers_.erase(identifier); }

void WebKitEngine::PostIfAlive(std::function<void(WebKitEngine&)> work) {
  // The posted work is dropped if lifetime_ has ended, that is, if the engine is gone before it
  // runs.
  ui_.main_thread().PostFor(lifetime_, [this, work = std::move(work)] { work(*this); });
}

void WebKitEngine::Shutdown() {
  // Each close runs OnBeforeClose; the browsers are freed here rather than later.
  std::vector<int> ids;
  ids.reserve(browsers_.size());
  for (auto& [id, browser] : browsers_) ids.push_back(id);
  for (int id : ids) {
    if (auto it = browsers_.find(id); it != browsers_.end()) {
      if (GtkWidget* view = GTK_WIDGET(it->second->view())) gtk_widget_destroy(view);
    }
  }
  browsers_.clear();
  endpoint_.reset();
  // Only an initialized engine moves to kShutDown; a failed or never-started one keeps its status.
  // A second call, such as the destructor's, finds nothing left to free.
  if (status_ == EngineStatus::kInitialized) status_ = EngineStatus::kShutDown;
}

std::unique_ptr<EngineApplication> CreateWebKitEngine(ui::Application& application) {
  return std::make_unique<WebKitEngine>(application);
}

}  // namespace kestrune::engine
