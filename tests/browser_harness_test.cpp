// The browser harness against the real HTTPS front end: headless Chromium trusting the
// program's certificate authority loads a page with its script from a site host.
#include "web/http_server.hpp"

#include "support/front_end.hpp"

#include <gtest/gtest.h>

using namespace tarvion;
namespace bhttp = boost::beast::http;

TEST(BrowserHarness, LoadsAPageFromTheFrontEnd) {
  rt::Runtime runtime(2);
  runtime.start();
  web::RouteHandlers handlers;
  handlers.ens_lookup = [](const web::site_proxy::SiteProxyState&, web::Request request) -> Task<web::Response> {
    const bool script = request.target() == "/run.js";
    auto response =
        web::make_response(bhttp::status::ok, script ? "document.title = 'harness ran';"
                                                     : "<title>waiting</title><script src=/run.js></script>");
    response.set(bhttp::field::content_type, script ? "text/javascript" : "text/html");
    co_return response;
  };
  test::FrontEnd front(runtime.executor(), web::build_routers({}, handlers));
  const auto run = test::run_browser_script("harness.test.mjs", front);
  EXPECT_TRUE(run.status.success()) << run.stdout_text << run.stderr_text;
}
