// The HTTPS server on the certificate manager: kept apart from http_server.cpp so the
// front end links without the certificate authority where a test supplies its chains.
#include "web/http_server.hpp"

namespace tarvion::web {

ChainSource chain_source_of(std::shared_ptr<const certs::CertManager> certs) {
  return [certs = std::move(certs)](std::string_view host) { return certs->get_chain_for_host(host); };
}

Task<Status> run_https_server(FrontEndState state, std::shared_ptr<const certs::CertManager> certs) {
  co_return co_await run_https_server(std::move(state), chain_source_of(std::move(certs)), kHttpsPort,
                                      shipped_route_handlers());
}

}  // namespace tarvion::web
