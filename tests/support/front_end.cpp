/*
 * Serves routers over TLS on loopback and runs Node test scripts against them. The constructor
 * prepares certificate files in a temporary directory, builds the TLS configuration from them,
 * binds a port and leaves the accept loop detached on the caller's executor; the destructor ends
 * that loop by closing the acceptor both share. That executor must still be running on another
 * thread at destruction, because the destructor blocks until the close has run there.
 */
#include "support/front_end.hpp"

#include "certs/certs.hpp"
#include "desktop/app_setup.hpp"
#include "support/paths.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <stdexcept>

namespace tarvion::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

FrontEnd::FrontEnd(rt::Executor executor, web::Routers routers) : executor_(executor) {
  if (auto made = desktop::ensure_local_cert_files(dir_.path()); !made)
    throw std::runtime_error(made.error().alternate());
  auto certs = std::make_shared<const certs::CertManager>(dir_.path());
  auto tls = web::build_tls_config(web::chain_source_of(certs));
  if (!tls) throw std::runtime_error(tls.error().alternate());
  // Port 0 lets the kernel pick a free port, so the number is read back from the bound socket.
  acceptor_ = std::make_shared<tcp::acceptor>(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = acceptor_->local_endpoint().port();
  // Passed as parameters, not captures: the coroutine frame then owns them after this temporary
  // lambda is gone.
  rt::spawn_detached(executor, [](auto listening, auto config, auto served) -> Task<void> {
    (void)co_await web::run_https_listener(std::move(listening), std::move(config), std::move(served));
  }(acceptor_, *tls, std::move(routers)));
}

FrontEnd::~FrontEnd() {
  // Closed on its own executor: the accept loop ends there with its first failure.
  asio::post(executor_, asio::use_future([acceptor = acceptor_] {
               boost::system::error_code ignored;
               acceptor->close(ignored);
             }))
      .wait();
}

std::filesystem::path FrontEnd::ca_pem() const { return certs::CertManager(dir_.path()).root_cert_path; }

process::Output run_browser_script(const std::string& script, const FrontEnd& front,
                                   std::map<std::string, std::string> env) {
  const std::string dir = test::source_dir() + "/tests/browser";
  process::Command command{
      "node", {"--test", "--test-reporter=spec", "--test-timeout=60000", dir + "/" + script}, {}, {}, {}};
  command.cwd = dir;
  command.env_set = std::move(env);
  // Set after `env`, so these two win over entries of the same name.
  command.env_set["TARVION_FRONT_END_PORT"] = std::to_string(front.port());
  command.env_set["TARVION_TEST_CA"] = front.ca_pem().string();
  auto output = process::run(command);
  if (!output) throw std::runtime_error(output.error().alternate());
  return *output;
}

}  // namespace tarvion::test
