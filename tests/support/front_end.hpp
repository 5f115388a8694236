#pragma once
// The HTTPS front end on loopback for tests driven by real clients (browsers, curl):
// the program's certificate authority made afresh in a temporary directory, one
// listener on 127.0.0.1 at a free port, the given routers behind it.

#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "support/temp_dir.hpp"
#include "web/http_server.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace tarvion::test {

class FrontEnd {
 public:
  /// Serves `routers` on `executor` until destroyed. Throws when the CA or the
  /// listener cannot be made.
  FrontEnd(rt::Executor executor, web::Routers routers);
  ~FrontEnd();
  FrontEnd(const FrontEnd&) = delete;
  FrontEnd& operator=(const FrontEnd&) = delete;

  std::uint16_t port() const { return port_; }
  /// The root certificate (PEM) that every chain of this front end ends in.
  std::filesystem::path ca_pem() const;

 private:
  TempDir dir_;
  rt::Executor executor_;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
};

/// Runs the node:test file tests/browser/<script> against `front`: the script finds the
/// port, the CA and the host patterns in its environment (see tests/browser/browser.mjs),
/// plus `env`. Returns its exit and output (the test reporter's lines).
process::Output run_browser_script(const std::string& script, const FrontEnd& front,
                                   std::map<std::string, std::string> env = {});

}  // namespace tarvion::test
