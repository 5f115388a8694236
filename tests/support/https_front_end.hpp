#pragma once
// The test front end (support/front_end.hpp) serving one FrontEndState through the shipped
// routers on a runtime of its own, and curl to talk to it (--resolve to the port,
// --cacert with its authority), as a browser would reach the daemon.

#include "platform/runtime.hpp"
#include "support/front_end.hpp"
#include "support/temp_dir.hpp"
#include "web/http_server.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tarvion::test {

/// One curl exchange: status, header lines (names lower-cased, in order), the exact body.
struct CurlAnswer {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string error;  // curl's own complaint, when it failed
  /// The values of every header of that (lower-case) name, in order.
  std::vector<std::string> all(const std::string& name) const;
  /// The first value of that name, or "" when absent.
  std::string operator[](const std::string& name) const;
  bool has(const std::string& name) const { return !all(name).empty(); }
};

class HttpsFrontEnd {
 public:
  /// Serves `state` through build_routers(state, handlers) on 127.0.0.1 and a free port.
  explicit HttpsFrontEnd(const web::FrontEndState& state, web::RouteHandlers handlers = web::shipped_route_handlers());
  /// The same on `executor`, a runtime the caller runs (shared with other servers, as
  /// in the daemon).
  HttpsFrontEnd(const web::FrontEndState& state, rt::Executor executor,
                web::RouteHandlers handlers = web::shipped_route_handlers());
  ~HttpsFrontEnd();
  HttpsFrontEnd(const HttpsFrontEnd&) = delete;
  HttpsFrontEnd& operator=(const HttpsFrontEnd&) = delete;

  std::uint16_t port() const { return front_->port(); }
  const test::FrontEnd& front() const { return *front_; }
  /// The authority's certificate file, for --cacert.
  std::string ca_file() const;

  /// curl `method` https://<host>:<port><target> with `extra` arguments; the body of
  /// the request (if any) is passed with --data-binary @file.
  CurlAnswer curl(const std::string& method, const std::string& host, const std::string& target,
                  const std::vector<std::string>& extra = {}, const std::string* body = nullptr) const;

 private:
  test::TempDir dir_;                     // curl's files
  std::unique_ptr<rt::Runtime> runtime_;  // when it has one of its own
  std::unique_ptr<test::FrontEnd> front_;
};

}  // namespace tarvion::test
