// The local server's module over a site, behind a real server on a free loopback port.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/http/http_server.h"
#include "server/local_server_module.h"

namespace kestrune::test {

class LoopbackLocalServer {
 public:
  // Runs on each request's connection thread; calling `serve` hands the request to the module.
  using Around = std::function<void(const std::function<void()>& serve)>;

  explicit LoopbackLocalServer(LocalServerSite& site,
                               http::ServerOptions options = {0, 4, std::string(kLocalServerSoftware)},
                               Around around = {})
      : around_(std::move(around)) {
    server_ = http::StartServer(options, [this](http::Request& request, http::Response& response) {
      const std::function<void()> serve = [&] { module_->ProcessRequest(request, response); };
      if (around_) {
        around_(serve);
      } else {
        serve();
      }
    });
    // The port is known only once listening; the module learns it before the first request.
    module_ = std::make_unique<TKvrModule>(site, server_->Port());
  }
  ~LoopbackLocalServer() { Stop(); }

  int port() const { return server_->Port(); }
  void Stop() { server_->Stop(); }

 private:
  Around around_;
  std::unique_ptr<TKvrModule> module_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace kestrune::test
