/*
 * Exercises the HTTP router, response framing, body handling, time-outs and listener life cycle,
 * mostly over real loopback sockets. Such a test builds a `Router`, turns it into a `Service` with
 * `service_of`, hands it to a `TestServer`, and then talks to it through a `Client` that writes
 * raw bytes and parses what comes back. The server's coroutines run on the threads of its
 * `Runtime`, while each client drives its own `io_context` on the test thread, so the two sides
 * meet only through the kernel's sockets. Routes must be complete before the router is wrapped,
 * since the service shares it as const. A few tests need no connection and call the router, the
 * header writer or `bind` directly.
 */
#include "platform/impl/server.hpp"

#include "platform/log.hpp"
#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <regex>
#include <set>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using tarvion::Task;
namespace rt = tarvion::rt;
namespace web = tarvion::web;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// Port 0 makes the kernel pick a free port, so tests do not collide with each other or with other
// processes. The port really taken is read back through `TestServer::port()`.
const tcp::endpoint kLoopbackAnyPort{asio::ip::make_address("127.0.0.1"), 0};

/// A listener on loopback, served on its own runtime; stopped (and awaited) at the end.
class TestServer {
 public:
  // Returns once the listener is bound and `serve()` has been spawned, so a client can connect
  // straight after construction.
  explicit TestServer(web::Service service, unsigned threads = 2, web::ListenerOptions options = {})
      : runtime_(threads) {
    runtime_.start();
    auto bound = web::Listener::bind(runtime_.executor(), kLoopbackAnyPort, std::move(service), std::move(options));
    // A throw here leaves the constructor unfinished, so `~TestServer` does not run and never
    // dereferences a null `listener_`.
    if (!bound) throw std::runtime_error(bound.error().message());
    listener_ = *bound;
    serve();
  }
  // A test may have stopped the listener itself, and a second `stop()` reports an error, so the
  // result is dropped. The wait matters more: it holds the destructor until the connections are
  // done, while the runtime and whatever the handlers refer to still exist.
  ~TestServer() {
    (void)listener_->stop();
    EXPECT_TRUE(wait_stopped()) << "listener did not stop";
  }

  std::uint16_t port() const { return listener_->port(); }
  web::Listener& listener() { return *listener_; }
  rt::Executor executor() { return runtime_.executor(); }

  // Blocks the calling thread on a future that the runtime's threads complete, so it must not be
  // called from a handler: with one runtime thread that would wait for itself. Gives false after
  // 10 s instead of hanging the test run.
  bool wait_stopped() {
    auto done = asio::co_spawn(runtime_.executor(), listener_->stopped(), asio::use_future);
    return done.wait_for(10s) == std::future_status::ready;
  }

  /// Replaces the listener by a new one on the same endpoint (after a stop).
  tarvion::Status rebind(web::Service service) {
    // Taken from the old listener before it is replaced. It carries the port the kernel chose, not
    // 0, so the new listener comes up on the same port and clients can use the number they already
    // have.
    const auto endpoint = listener_->local_endpoint();
    auto bound = web::Listener::bind(runtime_.executor(), endpoint, std::move(service));
    if (!bound) return tl::unexpected(bound.error());
    listener_ = *bound;
    serve();
    return {};
  }

 private:
  void serve() {
    // The listener goes in as a parameter, not as a capture: parameters are copied into the
    // coroutine frame, whereas the closure is a temporary that is gone after this statement. The
    // copied pointer also keeps the listener alive while it serves, even after `rebind` has
    // replaced `listener_`.
    rt::spawn_detached(runtime_.executor(), [](std::shared_ptr<web::Listener> l) -> Task<void> {
      auto status = co_await l->serve();
      EXPECT_TRUE(status) << status.error().message();
    }(listener_));
  }

  // Declared before `listener_`, so it is destroyed after it: the listener was bound to this
  // runtime's executor.
  rt::Runtime runtime_;
  std::shared_ptr<web::Listener> listener_;
};

using ClientResponse = http::response<http::string_body>;

/// A raw HTTP/1.1 client on its own io_context; every call is bounded by a guard time.
class Client {
 public:
  // Connects synchronously and throws when that fails, which the descriptor test relies on for its
  // retries.
  explicit Client(std::uint16_t port) : socket_(io_) { socket_.connect({asio::ip::make_address("127.0.0.1"), port}); }

  // Returns when the kernel has taken the last byte, not when the server has read it. If the
  // server stops reading a large message, the write stalls and `run` throws after its guard time.
  void send(std::string raw) {
    auto ec = run(write_all(std::move(raw)));
    if (ec) throw std::runtime_error("sending failed: " + ec.message());
  }

  // Pass `head` as true for the answer to a HEAD request. Such an answer may announce a
  // Content-Length without a body following, and the parser would otherwise wait for those bytes
  // until the guard time.
  ClientResponse read(bool head = false) {
    auto [ec, response] = run(read_one(head));
    if (ec) throw std::runtime_error("reading the response failed: " + ec.message());
    return response;
  }

  ClientResponse request(http::verb method, std::string target, std::string body = {}) {
    std::string raw = fmt::format("{} {} HTTP/1.1\r\nHost: test\r\n", http::to_string(method), target);
    // A POST gets a length even when its body is empty, as "Content-Length: 0", so that its
    // framing is explicit. A GET without a body carries no such field.
    if (!body.empty() || method == http::verb::post) raw += fmt::format("Content-Length: {}\r\n", body.size());
    raw += "\r\n" + body;
    send(std::move(raw));
    return read(method == http::verb::head);
  }

  /// Writes `raw` while reading one response, as a client streaming a body does.
  ClientResponse send_while_reading(std::string raw) {
    // The write is only queued here; it makes progress when `run` drives the same `io_` for the
    // read. Doing one after the other could lock up with large messages, each side waiting for the
    // other to empty its socket buffer.
    auto sent = asio::co_spawn(io_, write_all(std::move(raw)), asio::use_future);
    auto [ec, response] = run(read_one(false));
    if (ec) throw std::runtime_error("reading the response failed: " + ec.message());
    // `run` normally returns with both coroutines finished. If the write is still pending, it gets
    // 5 s more; the check then asks only whether it completed, not whether it ended in an error.
    io_.restart();
    io_.run_for(5s);
    EXPECT_EQ(sent.wait_for(0s), std::future_status::ready) << "the body was not taken";
    return response;
  }

  /// Reads until the server ends the connection; the error that ended it (eof when
  /// it closed cleanly) and the bytes that came before.
  std::pair<error_code, std::string> read_until_close() { return run(read_rest()); }

  // Reads straight from the socket and bypasses `buffer_`, so it is right only while no earlier
  // `read` has left surplus bytes there. If the connection ends early, the result is shorter than
  // `n`.
  std::string read_exact(std::size_t n) {
    return run([](Client* self, std::size_t count) -> Task<std::string> {
      std::string out(count, '\0');
      auto [ec, got] = co_await asio::async_read(self->socket_, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      out.resize(got);
      co_return out;
    }(this, n));
  }

  tcp::socket& socket() { return socket_; }

 private:
  // Turns one coroutine into a blocking call. `restart` is needed because an `io_context` that ran
  // out of work stays stopped and would return at once from the next `run_for`. `run_for` comes
  // back as soon as no work is left, so the 10 s are spent only when something hangs. An exception
  // from the coroutine comes out of `get()`.
  template <class T>
  T run(Task<T> task) {
    auto result = asio::co_spawn(io_, std::move(task), asio::use_future);
    io_.restart();
    io_.run_for(10s);
    if (result.wait_for(0s) != std::future_status::ready) throw std::runtime_error("client timed out");
    return result.get();
  }

  // Takes the bytes by value so that they live in the coroutine frame for as long as the write
  // refers to them. Errors are returned rather than thrown, since some callers expect the server
  // to cut them off.
  Task<error_code> write_all(std::string raw) {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(raw), asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  Task<std::pair<error_code, ClientResponse>> read_one(bool head) {
    http::response_parser<http::string_body> parser;
    // The parser's default size limit is lifted, so that a large answer cannot fail on the
    // client's side and be mistaken for a server error.
    parser.body_limit(boost::none);
    parser.skip(head);
    // May read past the end of this message. The surplus stays in `buffer_`, and the next call
    // starts with it, which is how the second of two pipelined answers is found.
    auto [ec, n] = co_await http::async_read(socket_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
    co_return std::pair{ec, parser.release()};
  }

  Task<std::pair<error_code, std::string>> read_rest() {
    // Starts with what an earlier `read` took from the socket beyond its own message; without
    // this, a stray byte sent after an answer would go unnoticed. A `flat_buffer` is one
    // contiguous block, so pointer and size cover all of it.
    std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    std::array<char, 65536> chunk{};
    while (true) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      out.append(chunk.data(), n);
      // The loop ends only on an error, which is the result wanted here: `eof` for an orderly
      // close, something else for a reset. Tests that care about the difference compare the code.
      if (ec) co_return std::pair{ec, out};
    }
  }

  // Must stay ahead of `socket_`, which is constructed on it and has to be destroyed before it.
  asio::io_context io_;
  tcp::socket socket_;
  // Bytes received but not yet consumed. It belongs to the connection, not to one call, because
  // pipelined answers can arrive in a single read.
  boost::beast::flat_buffer buffer_;
};

// A coroutine that owns its text, so callers may pass temporaries. The routing test uses the
// content type set here to tell a handler's answer from one the router made.
Task<web::Response> reply_text(std::string text) {
  web::Response response = web::make_response(http::status::ok, std::move(text));
  response.set(http::field::content_type, "text/plain");
  co_return response;
}

/// A handler that answers `tag`, the router state's name and the request target.
struct Named {
  std::string name;
};
// The handler is a plain function that returns a Task, not a coroutine. Its text is formatted
// before the Task is created, so the Task holds no reference to `state` or to the request, which
// ends with the call. GET /api/about?x=1 on the state "dash" gives "about|dash|/api/about?x=1".
web::Router<Named>::Handler tagged(std::string tag) {
  return [tag](const Named& state, web::Request request) {
    return reply_text(fmt::format("{}|{}|{}", tag, state.name, std::string_view(request.target())));
  };
}

/// Answers the size of the body the handler received.
Task<web::Response> body_size(web::Request request) { return reply_text(std::to_string(request.body().size())); }

// Takes the router by value and shares it as const, so no route can be added once it is being
// served.
template <class S>
web::Service service_of(web::Router<S> router) {
  return web::make_service(std::make_shared<const web::Router<S>>(std::move(router)));
}

}  // namespace

// ---- routing

TEST(Router, LiteralsBeforeCatchAllsMethodsAnd405) {
  // The state's name is part of each handler's answer, so a matching body proves three things at
  // once: which route ran, which state it was given, and that the target reached it unchanged.
  web::Router<Named> router(Named{"dash"});
  router.post("/rpc", tagged("rpc-post"))
      .options("/rpc", tagged("rpc-options"))
      .get("/api/about", tagged("about"))
      .get("/api/config", tagged("config-get"))
      .post("/api/config", tagged("config-post"))
      .any("/web3", tagged("web3"))
      .any("/web3/", tagged("web3"))
      .any("/web3/*path", tagged("web3"))
      .get("/", tagged("root"))
      .get("/*path", tagged("ui"));
  TestServer server(service_of(std::move(router)));
  Client client(server.port());

  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* body;   // empty: expect an empty body
    const char* allow;  // nullptr: no allow header
  };
  const Case cases[] = {
      {"GET", "/api/about", 200, "about|dash|/api/about", nullptr},
      {"GET", "/api/about?x=1", 200, "about|dash|/api/about?x=1", nullptr},
      {"GET", "/api/about/", 200, "ui|dash|/api/about/", nullptr},    // no slash normalisation
      {"GET", "/api/%61bout", 200, "ui|dash|/api/%61bout", nullptr},  // not decoded
      {"GET", "/", 200, "root|dash|/", nullptr},
      {"GET", "/index.html", 200, "ui|dash|/index.html", nullptr},
      {"GET", "http://other.host/api/about", 200, "about|dash|http://other.host/api/about", nullptr},
      {"POST", "/api/config", 200, "config-post|dash|/api/config", nullptr},
      {"OPTIONS", "/rpc", 200, "rpc-options|dash|/rpc", nullptr},
      {"GET", "/web3", 200, "web3|dash|/web3", nullptr},
      {"DELETE", "/web3/", 200, "web3|dash|/web3/", nullptr},
      {"GET", "/web3/a/b", 200, "web3|dash|/web3/a/b", nullptr},     // longer catch-all wins
      {"FROBNICATE", "/web3/x", 200, "web3|dash|/web3/x", nullptr},  // any takes unknown methods
      {"POST", "/", 405, "", "GET,HEAD"},
      {"POST", "/some/page", 405, "", "GET,HEAD"},
      {"OPTIONS", "/api/config", 405, "", "GET,HEAD,POST"},
      {"GET", "/rpc", 405, "", "POST,OPTIONS"},
      {"FROBNICATE", "/api/about", 405, "", "GET,HEAD"},
      {"OPTIONS", "*", 404, "", nullptr},
  };
  // The cases share one connection, so each answer, the 404 and 405 ones included, must be framed
  // exactly and leave the connection open. A leftover byte would break the case after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.target));
    // Written by hand because `request` takes a verb from the library's enumeration, which has no
    // FROBNICATE.
    client.send(fmt::format("{} {} HTTP/1.1\r\nHost: test\r\nContent-Length: 0\r\n\r\n", c.method, c.target));
    auto response = client.read();
    EXPECT_EQ(response.result_int(), c.status);
    EXPECT_EQ(response.body(), c.body);
    if (c.allow) {
      EXPECT_EQ(response[http::field::allow], c.allow);
    } else {
      // Reading an absent field yields an empty string, just like a field with an empty value, so
      // absence has to be checked by count.
      EXPECT_EQ(response.count(http::field::allow), 0u);
    }
    // The 200 answers come from `reply_text`, which sets the type; the 404 and 405 answers are
    // empty and must not claim one.
    EXPECT_EQ(response.count(http::field::content_type), c.status == 200 ? 1u : 0u);
  }
}

TEST(Router, PathWithoutRouteGets404AndBodyPoliciesApplyPerRoute) {
  web::Router<> router;
  router.post("/execution", [](const web::NoState&, web::Request r) { return body_size(std::move(r)); })
      .post("/execution/*path", [](const web::NoState&, web::Request r) { return body_size(std::move(r)); })
      .any(
          "/consensus/*path", [](const web::NoState&, web::Request r) { return body_size(std::move(r)); },
          web::BodyPolicy{10, web::BodyPolicy::OverLimit::empty_body})
      .post(
          "/big", [](const web::NoState&, web::Request r) { return body_size(std::move(r)); },
          web::BodyPolicy{10 * 1024 * 1024});
  TestServer server(service_of(std::move(router)));

  Client client(server.port());
  auto missing = client.request(http::verb::get, "/other");
  EXPECT_EQ(missing.result_int(), 404);
  EXPECT_EQ(missing.body(), "");
  auto wrong_method = client.request(http::verb::get, "/execution/deeper");
  EXPECT_EQ(wrong_method.result_int(), 405);
  // No HEAD in the list, because this path has no GET handler that could stand in for it.
  EXPECT_EQ(wrong_method[http::field::allow], "POST");
  EXPECT_EQ(client.request(http::verb::post, "/execution", "{}").body(), "2");
  // 3 MiB is 3145728 bytes, above the default limit of 2097152 and below this route's own, so it
  // passes only if the route's policy is used.
  EXPECT_EQ(client.request(http::verb::post, "/big", std::string(3 * 1024 * 1024, 'x')).body(), "3145728");

  // Over this route's small limit the handler still runs, with an empty body, and the
  // connection closes after the answer.
  auto emptied = client.request(http::verb::post, "/consensus/eth/v1", std::string(20, 'x'));
  EXPECT_EQ(emptied.result_int(), 200);
  EXPECT_EQ(emptied.body(), "0");
  EXPECT_FALSE(emptied.keep_alive());
  EXPECT_EQ(client.read_until_close().first, asio::error::eof);
}

// Calls `handle` without a listener or connection, so the body is already in memory and the limit
// has to be applied by the router itself.
TEST(Router, DirectHandleAppliesTheBodyLimit) {
  web::Router<> router;
  router.post("/echo", [](const web::NoState&, web::Request r) { return body_size(std::move(r)); });
  asio::io_context io;
  auto run = [&](std::size_t size) {
    web::Request request{http::verb::post, "/echo", 11};
    request.body() = std::string(size, 'x');
    auto result = asio::co_spawn(io, router.handle(std::move(request)), asio::use_future);
    // Each run ends with the context out of work and therefore stopped; without the restart, the
    // second call's `run` would return at once and `get` would block forever.
    io.restart();
    io.run();
    return result.get();
  };
  // 2 * 1024 * 1024 = 2097152. The limit is inclusive: exactly this many bytes pass, and one more
  // is refused with 413.
  EXPECT_EQ(run(web::kDefaultBodyLimit).body(), "2097152");
  EXPECT_EQ(run(web::kDefaultBodyLimit + 1).result_int(), 413);
}

TEST(Router, MalformedPatternsAndDuplicatesAreRefused) {
  web::Router<> router;
  auto h = [](const web::NoState&, web::Request r) { return body_size(std::move(r)); };
  // The refused patterns are, in turn, one without a leading slash, one with a star inside a
  // segment, and one with a further segment after the catch-all.
  EXPECT_THROW(router.get("api", h), std::invalid_argument);
  EXPECT_THROW(router.get("/a*b", h), std::invalid_argument);
  EXPECT_THROW(router.get("/*a/b", h), std::invalid_argument);
  router.get("/x", h);
  // A duplicate is the same path together with the same method. The POST on "/x" that follows is a
  // different pair and is accepted.
  EXPECT_THROW(router.get("/x", h), std::invalid_argument);
  EXPECT_NO_THROW(router.post("/x", h));
}

// ---- response framing

TEST(Framing, HeadUsesTheGetHandlerWithItsHeadersAndNoBody) {
  // "/page" has only a GET handler, "/own-head" has one for each method, and "/no-content" returns
  // a body with a status that cannot carry one.
  web::Router<> router;
  router
      .get("/page",
           [](const web::NoState&, web::Request) -> Task<web::Response> {
             web::Response r = web::make_response(http::status::ok, "hello, world");
             r.set(http::field::content_type, "text/html");
             r.set("x-custom", "1");
             co_return r;
           })
      .get("/own-head", [](const web::NoState&, web::Request) { return reply_text("from get"); })
      .route("/own-head", http::verb::head,
             [](const web::NoState&, web::Request) -> Task<web::Response> {
               web::Response r = web::make_response(http::status::ok);
               r.set("x-head", "yes");
               co_return r;
             })
      .get("/no-content", [](const web::NoState&, web::Request) -> Task<web::Response> {
        co_return web::make_response(http::status::no_content, "dropped");
      });
  TestServer server(service_of(std::move(router)));
  Client client(server.port());

  auto head = client.request(http::verb::head, "/page");
  EXPECT_EQ(head.result_int(), 200);
  // "hello, world" has 12 bytes. The length must describe the body a GET would have returned,
  // although none is sent.
  EXPECT_EQ(head[http::field::content_length], "12");
  EXPECT_EQ(head[http::field::content_type], "text/html");
  EXPECT_EQ(head["x-custom"], "1");
  EXPECT_EQ(head.body(), "");
  // The next answer on the same connection starts right after the header: no stray body.
  auto get = client.request(http::verb::get, "/page");
  EXPECT_EQ(get.body(), "hello, world");
  EXPECT_EQ(get[http::field::content_length], "12");

  auto own = client.request(http::verb::head, "/own-head");
  // Only the explicit HEAD handler sets this field, so its presence shows that it was preferred to
  // the GET handler.
  EXPECT_EQ(own["x-head"], "yes");
  EXPECT_EQ(own.body(), "");

  // Both requests go out in one write, so the second answer follows the first directly. Had the
  // text "dropped" been sent after the 204, the second `read` would start in the middle of it and
  // fail to parse.
  client.send("GET /no-content HTTP/1.1\r\nHost: t\r\n\r\nGET /page HTTP/1.1\r\nHost: t\r\n\r\n");
  auto none = client.read();
  EXPECT_EQ(none.result_int(), 204);
  EXPECT_EQ(none.count(http::field::content_length), 0u);
  EXPECT_EQ(client.read().body(), "hello, world");

  const std::regex imf_fixdate(
      R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d{2}:\d{2}:\d{2} GMT)");
  // The date must be present whichever handler answered, and on the HEAD and 204 answers as well,
  // though no handler sets it.
  for (const auto* r : {&head, &get, &own, &none}) {
    EXPECT_TRUE(std::regex_match(std::string((*r)[http::field::date]), imf_fixdate)) << (*r)[http::field::date];
  }
}

// Compares two ways of producing the same header: `finalize_response` followed by `HeadText` is
// the reference, and `whole_answer_head` must match its bytes, its verdict on keeping the
// connection open and the body it leaves. Ten answers, two versions, two keep-alive values and two
// HEAD values make 80 combinations. A change to one of the two ways has to be made in the other.
TEST(Framing, WholeAnswerHeadIsTheFinalizedHeaderByteForByte) {
  const auto with = [](http::status status, std::string body,
                       std::initializer_list<std::pair<std::string, std::string>> fields) {
    web::Response r = web::make_response(status, std::move(body));
    for (const auto& [name, value] : fields) r.set(name, value);
    return r;
  };
  web::Response reasoned = with(http::status::ok, "x", {});
  reasoned.reason("Fine");
  const std::vector<web::Response> answers = {
      with(http::status::ok, "hello", {{"Content-Type", "text/plain"}, {"x-custom", "1"}}),
      with(http::status::not_found, "", {}),
      with(http::status::no_content, "dropped", {}),
      with(http::status::not_modified, "dropped", {{"ETag", "\"v1\""}}),
      with(http::status::switching_protocols, "", {{"Upgrade", "websocket"}}),
      reasoned,
      // Fields of the framing's own: the general path.
      with(http::status::ok, "bye", {{"Connection", "close"}}),
      with(http::status::ok, "", {{"Content-Length", "42"}}),
      with(http::status::ok, "abc", {{"Transfer-Encoding", "gzip, chunked"}}),
      with(http::status::ok, "dated", {{"Date", "Sun, 06 Nov 1994 08:49:37 GMT"}}),
  };
  for (const auto& answer : answers) {
    for (unsigned version : {10u, 11u}) {
      for (bool keep_alive : {false, true}) {
        for (bool head : {false, true}) {
          SCOPED_TRACE(::testing::Message() << answer.result_int() << " HTTP/" << version << " keep-alive "
                                            << keep_alive << " head " << head);
          // The date may turn over between the two: then once more.
          for (int attempt = 0; attempt < 3; ++attempt) {
            // Each side works on its own copy, because both calls may change the response they are
            // given.
            web::Response expected = answer;
            const bool expected_open = web::finalize_response(expected, head, version, keep_alive);
            const web::detail::HeadText text(expected.base());
            std::string expected_wire(text.size(), '\0');
            text.copy_to(expected_wire.data());

            web::Response ours = answer;
            // Filled beforehand so that the comparison fails if the function appends to the string
            // instead of replacing its content.
            std::string wire = "left from before";
            const bool open = web::detail::whole_answer_head(wire, ours, head, version, keep_alive);
            // The expected date is made first and the clock read last. If they agree, both headers
            // were built within the same second and can be compared. If not, the round is
            // repeated, except on the third attempt, which compares regardless; an answer that
            // keeps a fixed Date of its own gets there every time.
            if (expected[http::field::date] != web::http_date_now() && attempt < 2) continue;
            EXPECT_EQ(wire, expected_wire);
            EXPECT_EQ(open, expected_open);
            EXPECT_EQ(ours.body(), expected.body());
            break;
          }
        }
      }
    }
  }
}

// Covers who may end a connection: the handler through its "Connection: close" field, or the
// client through its protocol version and its own field. In both cases the answer must arrive
// whole before the close.
TEST(Framing, KeepAliveAcrossVersionsPipelinesAndHandlerClose) {
  web::Router<> router;
  router.get("/a", [](const web::NoState&, web::Request) { return reply_text("a"); })
      .get("/close", [](const web::NoState&, web::Request) -> Task<web::Response> {
        web::Response r = web::make_response(http::status::ok, "bye");
        r.set(http::field::connection, "close");
        co_return r;
      });
  TestServer server(service_of(std::move(router)));

  {  // HTTP/1.1: many requests on one connection, two of them pipelined in one write
    Client client(server.port());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(client.request(http::verb::get, "/a").body(), "a");
    // "/close" comes second in the pipeline, so the server must still answer "/a" first and may
    // end the connection only after "bye".
    client.send("GET /a HTTP/1.1\r\nHost: t\r\n\r\nGET /close HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(client.read().body(), "a");
    auto last = client.read();
    EXPECT_EQ(last.body(), "bye");
    EXPECT_FALSE(last.keep_alive());
    EXPECT_EQ(client.read_until_close().first, asio::error::eof);
  }
  {  // HTTP/1.0 closes unless asked to keep the connection
    Client client(server.port());
    client.send("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto kept = client.read();
    EXPECT_EQ(kept.version(), 10u);
    EXPECT_TRUE(kept.keep_alive());
    client.send("GET /a HTTP/1.0\r\n\r\n");
    auto closed = client.read();
    EXPECT_EQ(closed.body(), "a");
    EXPECT_EQ(client.read_until_close().first, asio::error::eof);
  }
}

TEST(Framing, AnswersLargerThanTheSocketTakesArriveWholeAndTheConnectionGoesOn) {
  std::string large(8 * 1024 * 1024, '\0');
  // The pattern repeats every 23 bytes, which does not divide a power of two. A block that was
  // lost, repeated or swapped would therefore shift the letters: 4096 % 23 is 2, so the text after
  // a missing 4096-byte block is off by two letters.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 23);
  web::Router<> router;
  // Captured by reference, which works because `large` is declared before `server` and so outlives
  // the handlers.
  router.get("/large", [&large](const web::NoState&, web::Request) { return reply_text(large); })
      .get("/a", [](const web::NoState&, web::Request) { return reply_text("a"); });
  TestServer server(service_of(std::move(router)), 1);
  Client client(server.port());
  // The second request waits in the socket while the first answer is still going out.
  client.send("GET /large HTTP/1.1\r\nHost: t\r\n\r\nGET /a HTTP/1.1\r\nHost: t\r\n\r\n");
  std::this_thread::sleep_for(200ms);  // the socket's buffers are full by now
  auto first = client.read();
  EXPECT_EQ(first[http::field::content_length], std::to_string(large.size()));
  // Compared inside `EXPECT_TRUE` so that a failure prints the size and not two strings of 8 MiB.
  EXPECT_TRUE(first.body() == large) << "the large body arrived altered, " << first.body().size() << " bytes";
  EXPECT_EQ(client.read().body(), "a");
  EXPECT_EQ(client.request(http::verb::get, "/a").body(), "a");
}

TEST(Framing, HandlerExceptionGives500AndTheServerGoesOn) {
  web::Router<> router;
  router.get("/throw", [](const web::NoState&, web::Request) -> Task<web::Response> {
    throw std::runtime_error("handler bug");
    // Makes the lambda a coroutine although control never gets here. The exception is therefore
    // raised while the Task is awaited and not by the call that creates it.
    co_return web::make_response(http::status::ok);
  });
  router.get("/ok", [](const web::NoState&, web::Request) { return reply_text("ok"); });
  // Declared before the server, so it is in place before the first request and is still there
  // while the server shuts down.
  tarvion::log::Capture capture;
  TestServer server(service_of(std::move(router)));
  Client client(server.port());
  EXPECT_EQ(client.request(http::verb::get, "/throw").result_int(), 500);
  EXPECT_EQ(client.read_until_close().first, asio::error::eof);
  EXPECT_TRUE(capture.contains("HTTP handler failed: handler bug"));
  // Needs a new client, since the failed request took its connection with it.
  EXPECT_EQ(Client(server.port()).request(http::verb::get, "/ok").body(), "ok");
}

// ---- request bodies

TEST(Bodies, WholeBodyLimitIs2MiBAndOverItGets413AndACleanClose) {
  web::Router<> router;
  router.post("/echo", [](const web::NoState&, web::Request r) { return body_size(std::move(r)); });
  TestServer server(service_of(std::move(router)));
  const auto post = [](std::size_t size) {
    return fmt::format("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n{}", size, std::string(size, 'b'));
  };

  // At exactly the limit the body is accepted. Together with the next client, which sends one byte
  // more, this fixes the boundary.
  Client exact(server.port());
  EXPECT_EQ(exact.send_while_reading(post(web::kDefaultBodyLimit)).body(), "2097152");

  Client over(server.port());
  auto refused = over.send_while_reading(post(web::kDefaultBodyLimit + 1));
  EXPECT_EQ(refused.result_int(), 413);
  EXPECT_EQ(refused.body(), "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(refused[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_FALSE(refused.keep_alive());
  EXPECT_EQ(over.read_until_close().first, asio::error::eof);  // not a reset

  // A client that writes its whole body before it reads still gets the answer: the
  // refused body is drained instead of the connection being reset under it.
  Client writer_first(server.port());
  // 7 MiB is well over the limit of 2 MiB. `send` must finish before the first `read`, so it can
  // succeed only if the server goes on taking bytes it has already decided to refuse.
  const std::size_t large = 7 * 1024 * 1024;
  writer_first.send(
      fmt::format("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n{}", large, std::string(large, 'w')));
  EXPECT_EQ(writer_first.read().result_int(), 413);
  EXPECT_EQ(writer_first.read_until_close().first, asio::error::eof);

  // A chunked body is counted as it arrives.
  Client chunked(server.port());
  std::string raw = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string piece(1024 * 1024, 'c');
  // Chunk sizes are written in hexadecimal: 1048576 bytes become "100000". Three such chunks make
  // 3 MiB, and as no total is announced up front, the excess can be noticed only while counting.
  for (int i = 0; i < 3; ++i) raw += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  raw += "0\r\n\r\n";
  EXPECT_EQ(chunked.send_while_reading(raw).result_int(), 413);
  EXPECT_EQ(chunked.read_until_close().first, asio::error::eof);
}

TEST(Bodies, ExpectContinueIsAnsweredOrRefusedBeforeTheBody) {
  web::Router<> router;
  router.post("/echo", [](const web::NoState&, web::Request r) { return body_size(std::move(r)); });
  TestServer server(service_of(std::move(router)));

  Client client(server.port());
  client.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  // Read as raw bytes because the interim answer has no body and is followed by the real one on
  // the same connection. Nothing has been parsed on this client yet, so `buffer_` is empty, as
  // `read_exact` needs.
  EXPECT_EQ(client.read_exact(interim.size()), interim);
  client.send("hello");
  EXPECT_EQ(client.read().body(), "5");

  Client big(server.port());
  big.send(fmt::format("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\nExpect: 100-continue\r\n\r\n",
                       web::kDefaultBodyLimit + 1));
  // The body is never sent, so the refusal must come from the announced length alone. A server
  // that waited for the bytes would run this read into its guard time.
  EXPECT_EQ(big.read().result_int(), 413);
  EXPECT_EQ(big.read_until_close().first, asio::error::eof);
}

TEST(Bodies, StreamedBodiesComeAsTheHandlerReadsThemAndUnreadOnesEndTheConnection) {
  // Reads up to `?n` bytes of the body from its source (all without a query) and
  // answers how many it got, or the source's error.
  const auto reader = [](const web::NoState&, web::Request request) -> Task<web::Response> {
    const std::string_view target(request.target());
    const auto q = target.find("?n=");
    // For "/up?n=1000" the text from `q + 3` on is "1000". Without a query the count is
    // `SIZE_MAX`, and the loop then ends by reaching the end of the body.
    const std::size_t want = q == std::string_view::npos ? SIZE_MAX : std::stoul(std::string(target.substr(q + 3)));
    if (!request.body_source) co_return co_await reply_text(fmt::format("whole {}", request.body().size()));
    std::size_t got = 0;
    std::array<char, 4096> chunk{};
    while (got < want) {
      // Never asks for more than is still wanted, so "?n=1000" stops at exactly 1000 bytes and
      // leaves the rest of the body unread.
      auto n = co_await request.body_source->read_some(asio::buffer(chunk.data(), std::min(chunk.size(), want - got)));
      if (!n) co_return co_await reply_text(n.error().message());
      // Zero bytes without an error mark the end of the body.
      if (*n == 0) break;
      got += *n;
    }
    co_return co_await reply_text(fmt::format("streamed {}", got));
  };
  web::Router<> router;
  router.post("/up", reader, web::BodyPolicy{web::kDefaultBodyLimit, web::BodyPolicy::OverLimit::refuse, true});
  TestServer server(service_of(std::move(router)));
  const auto post = [](std::string target, std::size_t size) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n{}", target, size,
                       std::string(size, 'u'));
  };

  // Past the whole-body limit, read to the end: the connection serves the next request.
  Client client(server.port());
  // Three times 2 MiB, or 6291456 bytes: far more than the same route could take if the body were
  // collected first.
  const std::size_t large = 3 * web::kDefaultBodyLimit;
  auto all = client.send_while_reading(post("/up", large));
  EXPECT_EQ(all.body(), fmt::format("streamed {}", large));
  EXPECT_TRUE(all.keep_alive());
  // A small body may reach the handler already whole or through a source. "whole 4" and "streamed
  // 4" are both right, so only the count is compared.
  EXPECT_TRUE(client.request(http::verb::post, "/up", "tiny").body().ends_with(" 4"));

  // Half read: the rest is never taken for a next request.
  Client partial(server.port());
  // The handler stops after 1000 of 300000 bytes, and a complete second request follows the body.
  // Any answer to it would show up in `rest`, which must be empty.
  auto half = partial.send_while_reading(post("/up?n=1000", 300000) + "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(half.body(), "streamed 1000");
  EXPECT_FALSE(half.keep_alive());
  auto [ec, rest] = partial.read_until_close();
  EXPECT_EQ(rest, "");

  // A chunked body that turns malformed: the source fails, the handler still answers.
  Client broken(server.port());
  // The first chunk is well formed and delivers "abc"; the next size line, "zz", is not
  // hexadecimal. The error thus comes after the handler has started, and it is the handler that
  // reports it.
  broken.send("POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n");
  auto failed = broken.read();
  EXPECT_NE(failed.body().find("request body broke off"), std::string::npos) << failed.body();
  EXPECT_FALSE(failed.keep_alive());
}

// ---- bad input

TEST(BadInput, MalformedRequestsAreAnsweredAndClosedAndTheServerGoesOn) {
  web::Router<> router;
  // These routes accept any method on any path, so a 400 or 431 below cannot come from routing; it
  // must have been decided while the request was being read.
  router.any("/*path", [](const web::NoState&, web::Request r) { return body_size(std::move(r)); });
  router.any("/", [](const web::NoState&, web::Request r) { return body_size(std::move(r)); });
  tarvion::log::Capture capture;
  TestServer server(service_of(std::move(router)));

  struct Case {
    const char* name;
    std::string raw;
    unsigned status;
    const char* body;
  };
  // The second case gives its string an explicit length of 11, because it contains zero bytes that
  // would otherwise end it early. The huge header is over the limit by its value alone, before the
  // request line and field name are counted. The last case has a valid head and fails only in its
  // body, which is why it alone expects a text.
  const Case cases[] = {
      {"garbage line", "GARBAGE\r\n\r\n", 400, ""},
      {"tls hello", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11) + std::string(40, '\x07'), 400, ""},
      {"bad content-length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: abc\r\n\r\n", 400, ""},
      {"two content-lengths", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400,
       ""},
      {"space in target", "GET /a b HTTP/1.1\r\nHost: t\r\n\r\n", 400, ""},
      {"huge header", "GET / HTTP/1.1\r\nX-Big: " + std::string(web::kHeaderLimit, 'a') + "\r\n\r\n", 431, ""},
      {"http/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400, ""},
      {"http/1.2", "GET / HTTP/1.2\r\nHost: t\r\n\r\n", 400, ""},
      {"bad chunk", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
       "Failed to buffer the request body: bad chunk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    // The server may answer and stop before it has taken the whole input, so the client reads
    // while it is still writing.
    auto response = client.send_while_reading(c.raw);
    EXPECT_EQ(response.result_int(), c.status);
    EXPECT_EQ(response.body(), c.body);
    EXPECT_FALSE(response.keep_alive());
    EXPECT_EQ(client.read_until_close().first, asio::error::eof);
  }
  EXPECT_TRUE(capture.contains("HTTP connection error: invalid HTTP request: bad method"));

  // A peer that vanishes mid-message is only its own loss.
  {
    Client partial(server.port());
    // Announces 100 bytes, sends 9, and closes when the client goes out of scope at the end of the
    // block.
    partial.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nonly part");
  }
  EXPECT_EQ(Client(server.port()).request(http::verb::post, "/x", "abc").body(), "3");
}

TEST(BadInput, PeerThatStopsReadingDoesNotBlockOthers) {
  web::Router<> router;
  // 32 MiB is more than the socket buffers are expected to hold, so a peer that reads nothing
  // leaves the server's write unfinished.
  router.get("/big", [](const web::NoState&, web::Request) { return reply_text(std::string(32 * 1024 * 1024, 'z')); })
      .get("/small", [](const web::NoState&, web::Request) { return reply_text("small"); });
  TestServer server(service_of(std::move(router)), 1);  // one runtime thread: no thread to hide behind

  Client stalled(server.port());
  stalled.send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
  std::this_thread::sleep_for(200ms);  // the server is now blocked writing to it

  Client other(server.port());
  const auto start = std::chrono::steady_clock::now();
  // These requests need the one runtime thread that also serves the stalled peer. They get through
  // only if the pending write suspends its coroutine instead of blocking the thread.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(other.request(http::verb::get, "/small").body(), "small");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Closing the stalled peer ends its connection, which the fixture's stop awaits.
  stalled.socket().close();
}

TEST(Listener, RefusedPeersAreClosedUnread) {
  web::Router<> router;
  router.get("/", [](const web::NoState&, web::Request) { return reply_text("hi"); });
  web::ListenerOptions options;
  // Refuses precisely the address the test client comes from.
  options.admit_peer = [](const tcp::endpoint& peer) { return !peer.address().is_loopback(); };
  TestServer server(service_of(std::move(router)), 2, options);
  Client client(server.port());
  client.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  // The error code is left unchecked: closing a socket that still holds unread input can reach the
  // peer as a reset instead of an end of file. What counts is that no byte was sent.
  auto [ec, bytes] = client.read_until_close();
  EXPECT_EQ(bytes, "");
}

// ---- time-outs

TEST(Timeouts, LateHeadsAndIdleKeepAliveConnectionsAreClosed) {
  web::Router<> router;
  router.get("/", [](const web::NoState&, web::Request) { return reply_text("hi"); });
  web::ListenerOptions options;
  // The two limits are far enough apart that the time of a close shows which of them caused it.
  options.timeouts = {.head = 400ms, .idle = 1500ms};
  TestServer server(service_of(std::move(router)), 2, options);
  using clock = std::chrono::steady_clock;

  {
    // Silent from the start.
    Client silent(server.port());
    const auto start = clock::now();
    auto [ec, bytes] = silent.read_until_close();
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(bytes, "");
    // A little under the 400 ms limit, because the client's clock starts after connecting, when
    // the server's may already be running.
    EXPECT_GE(clock::now() - start, 350ms);
    EXPECT_LT(clock::now() - start, 3s);
  }
  {
    // A head trickling in byte by byte does not move the deadline.
    Client slow(server.port());
    const auto start = clock::now();
    // 18 bytes at 50 ms each take about 900 ms, more than twice the head limit, and the head is
    // still incomplete at the end. The server may close during the loop, so a failing write just
    // ends it.
    for (char c : std::string("GET / HTTP/1.1\r\nHo")) {
      error_code ec;
      asio::write(slow.socket(), asio::buffer(&c, 1), ec);
      if (ec) break;
      std::this_thread::sleep_for(50ms);
    }
    auto [ec, bytes] = slow.read_until_close();
    EXPECT_EQ(bytes, "");
    EXPECT_LT(clock::now() - start, 3s);
  }
  {
    // A kept-alive connection may stay quiet longer than the head limit, up to the idle limit.
    Client kept(server.port());
    EXPECT_EQ(kept.request(http::verb::get, "/").body(), "hi");
    // 700 ms is past the head limit of 400 ms and short of the idle limit of 1500 ms, so the
    // second request works only if waiting between requests is measured by the idle limit.
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(kept.request(http::verb::get, "/").body(), "hi");
    const auto answered = clock::now();
    auto [ec, bytes] = kept.read_until_close();
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_GE(clock::now() - answered, 1400ms);
    EXPECT_LT(clock::now() - answered, 4s);
  }
}

TEST(Timeouts, SlowHandlersOutlastTheLimitsAndDepartedPeersCancelThem) {
  // Handlers that outlast both limits, on one kept-alive connection; one that runs
  // until cancelled records whether it was.
  auto cancelled = std::make_shared<std::promise<bool>>();
  web::Router<> router;
  router.get("/slow", [](const web::NoState&, web::Request) -> Task<web::Response> {
    // 500 ms against limits of 200 ms: the time a handler takes must count neither as waiting for
    // a head nor as idling.
    co_await rt::sleep_for(500ms);
    co_return co_await reply_text("slow");
  });
  router.get("/hang", [cancelled](const web::NoState&, web::Request) -> Task<web::Response> {
    // Cancellation arrives as an exception from the sleep. It is recorded and thrown on, so the
    // coroutine still unwinds as cancelled instead of producing an answer.
    try {
      co_await rt::sleep_for(5s);
    } catch (const boost::system::system_error&) {
      cancelled->set_value(true);
      throw;
    }
    cancelled->set_value(false);
    co_return co_await reply_text("late");
  });
  web::ListenerOptions options;
  options.timeouts = {.head = 200ms, .idle = 200ms};
  TestServer server(service_of(std::move(router)), 2, options);

  Client kept(server.port());
  EXPECT_EQ(kept.request(http::verb::get, "/slow").body(), "slow");
  EXPECT_EQ(kept.request(http::verb::get, "/slow").body(), "slow");
  const auto answered = std::chrono::steady_clock::now();
  auto [ec, bytes] = kept.read_until_close();
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_LT(std::chrono::steady_clock::now() - answered, 3s);

  // The peer leaves during the second request on its connection.
  auto hung = std::make_unique<Client>(server.port());
  EXPECT_EQ(hung->request(http::verb::get, "/slow").body(), "slow");
  hung->send("GET /hang HTTP/1.1\r\nHost: t\r\n\r\n");
  std::this_thread::sleep_for(300ms);  // past both limits
  // Destroying the client closes its socket while the handler is asleep. No read or write of the
  // handler's would reveal that, so the server has to notice the departure by itself.
  hung.reset();
  auto outcome = cancelled->get_future();
  // After the 300 ms above, the 5 s sleep has about 4.7 s left, so a result within 3 s cannot come
  // from the handler finishing normally. The assertion also keeps `get` from blocking.
  ASSERT_EQ(outcome.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(outcome.get());
}

TEST(Timeouts, HalfOpenConnectionsCannotExhaustTheDescriptors) {
  web::Router<> router;
  router.get("/", [](const web::NoState&, web::Request) { return reply_text("hi"); });
  web::ListenerOptions options;
  options.timeouts = {.head = 300ms, .idle = 300ms};
  TestServer server(service_of(std::move(router)), 2, options);

  // Leave room for about 20 more descriptors, then hold 40 silent connections (their
  // client ends live in this process too).
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int open_now = 0;
  // Counts what the process has open now; the new limit is set relative to that, as the number
  // differs between environments.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) (void)entry, ++open_now;
  rlimit low = saved;
  // Both ends of each connection live in this process, so 40 connections need 80 descriptors, and
  // only 60 are left. Only the soft limit is lowered, so the saved value can be put back later.
  low.rlim_cur = static_cast<rlim_t>(open_now + 60);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  asio::io_context io;
  std::vector<tcp::socket> half_open;
  // The client ends count against the same limit: once the server has taken its share
  // the rest cannot be opened, which is as exhausted as the server gets.
  for (int i = 0; i < 40; ++i) {
    tcp::socket socket(io);
    error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), server.port()}, ec);
    if (ec) break;
    half_open.push_back(std::move(socket));
  }
  // The server closes its ends as their heads time out, so a real request gets through
  // while the silent peers still hold theirs.
  // Attempts may fail while the descriptors are all held; keep trying for a while,
  // well past the head time-out, since a busy machine delays the server's clean-up.
  std::string body;
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (body.empty() && std::chrono::steady_clock::now() < give_up) {
    try {
      // Stays empty when connecting or reading fails, which is the loop's signal to try again.
      body = Client(server.port()).request(http::verb::get, "/").body();
    } catch (const std::exception&) {
    }
    if (body.empty()) std::this_thread::sleep_for(100ms);
  }
  // The limit holds for the whole process, so it is restored before the result is checked and
  // before other tests run.
  half_open.clear();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(body, "hi");
}

/// What this process's descriptors refer to, one line each.
std::multiset<std::string> open_descriptors() {
  // A multiset keeps equal entries, such as several event descriptors with the same link text, so
  // its size is the number of descriptors. The listing's own directory handle is included, but in
  // each call alike, so comparisons between two calls hold.
  std::multiset<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor may be closed between the listing and this read. With the error code it adds an
    // empty line instead of throwing.
    std::error_code ec;
    out.insert(std::filesystem::read_symlink(entry.path(), ec).string());
  }
  return out;
}

// Used in failure messages, so that a leaked descriptor can be recognised by what it refers to.
std::string listed(const std::multiset<std::string>& descriptors) {
  std::string out;
  for (const auto& d : descriptors) out += d + "\n";
  return out;
}

/// Waits until the peer closes `socket` (or `limit` passes); the bytes that came before,
/// nullopt when it stayed open.
std::optional<std::string> read_until_closed(tcp::socket& socket, std::chrono::steady_clock::duration limit) {
  std::string out;
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < give_up) {
    pollfd probe{socket.native_handle(), POLLIN, 0};
    // Waits in slices of 50 ms so that the overall limit is checked again regularly. A time-out
    // and an interrupted call both just lead to the next round.
    if (::poll(&probe, 1, 50) <= 0) continue;
    char chunk[4096];
    const auto n = ::recv(socket.native_handle(), chunk, sizeof chunk, 0);
    // Zero is an orderly close and a negative value a reset; either way the server has let go of
    // the connection.
    if (n <= 0) return out;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// The whole body must come within the body deadline from the end of its head: a body
// that stalls, or one that trickles in without end, closes its connection unanswered,
// its handler never runs, and the descriptors are given back.
TEST(Timeouts, StalledBodiesAreClosedAndGiveBackTheirDescriptors) {
  // Atomic because handlers run on the runtime's threads while the test thread reads it, and
  // shared because the handler holds its own copy of the pointer.
  auto handled = std::make_shared<std::atomic<int>>(0);
  web::Router<> router;
  router.post("/", [handled](const web::NoState&, web::Request request) {
    ++*handled;
    return body_size(std::move(request));
  });
  web::ListenerOptions options;
  options.timeouts.body = 500ms;
  TestServer server(service_of(std::move(router)), 2, options);
  ASSERT_EQ(Client(server.port()).request(http::verb::post, "/", "warm").body(), "4");  // lazy set-up done
  *handled = 0;
  using clock = std::chrono::steady_clock;
  asio::io_context io;
  tcp::socket unused(io);  // the context's own descriptors, made with its first socket, stay open
  // The baseline is taken after the warm-up and after the first client socket, so what those set
  // up once does not look like a leak later.
  const auto before = open_descriptors();

  std::vector<tcp::socket> stalled;
  // Announces 1000 bytes and sends 10, so the head is complete and only the body deadline can end
  // the connection.
  const std::string start = "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n0123456789";
  const auto sent = clock::now();
  for (int i = 0; i < 300; ++i) {
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    asio::write(socket, asio::buffer(start));
    stalled.push_back(std::move(socket));
  }
  for (auto& socket : stalled) {
    const auto answer = read_until_closed(socket, 20s);
    ASSERT_TRUE(answer) << "a stalled body kept its connection";
    EXPECT_EQ(*answer, "");
  }
  // The clock started before the first connection was made, so none can have been timed out
  // properly before about 500 ms.
  EXPECT_GE(clock::now() - sent, 450ms);

  // One byte every 50 ms is no way around it: the deadline is for the whole body.
  {
    tcp::socket trickle(io);
    trickle.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    asio::write(trickle, asio::buffer(std::string_view("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n")));
    const auto trickle_start = clock::now();
    bool cut = false;
    // At one byte per 50 ms, ten seconds bring about 200 of the 1000 bytes. The body cannot
    // complete within the loop, so leaving it early means that the server cut the connection.
    while (!cut && clock::now() - trickle_start < 10s) {
      error_code ec;
      asio::write(trickle, asio::buffer("x", 1), ec);
      char byte = 0;
      // Looks without blocking and without consuming anything: 0 means the server has closed, and
      // EAGAIN that the connection is open and silent. Any other error counts as cut as well.
      const auto peeked = ::recv(trickle.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      cut = ec || peeked == 0 || (peeked < 0 && errno != EAGAIN);
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(cut);
    EXPECT_GE(clock::now() - trickle_start, 450ms);
  }

  // Gives up the 300 client ends, which would otherwise be counted as open descriptors below.
  stalled.clear();
  EXPECT_EQ(handled->load(), 0);
  // The server's ends are closed as their coroutines finish; a busy machine delays that.
  // (The warm-up's own server end may still have been open for the first count.)
  const auto give_up = clock::now() + 10s;
  while (open_descriptors().size() > before.size() && clock::now() < give_up) std::this_thread::sleep_for(50ms);
  const auto after = open_descriptors();
  EXPECT_LE(after.size(), before.size()) << "before:\n" << listed(before) << "after:\n" << listed(after);
  // And the server still serves.
  EXPECT_EQ(Client(server.port()).request(http::verb::post, "/", "after").body(), "5");
}

// A streamed body (a web-UI upload) has no deadline for the whole: one that keeps coming
// for several times the deadline is taken whole. One that stops is ended once a read has
// waited the deadline, and the handler sees the body break off.
TEST(Timeouts, StreamedBodiesGoOnWhileBytesKeepComing) {
  web::Router<> router;
  web::BodyPolicy streamed;
  streamed.streamed = true;
  router.post(
      "/upload",
      [](const web::NoState&, web::Request request) -> Task<web::Response> {
        if (!request.body_source) co_return co_await reply_text("whole");
        std::size_t total = 0;
        std::array<char, 256> piece{};
        while (true) {
          auto got = co_await request.body_source->read_some(asio::buffer(piece));
          // An error ends the upload, but the handler still answers, with the error's own text.
          // That is how the client can check below why the body broke off.
          if (!got) co_return co_await reply_text(got.error().alternate());
          if (*got == 0) break;
          total += *got;
        }
        co_return co_await reply_text(std::to_string(total));
      },
      streamed);
  web::ListenerOptions options;
  options.timeouts.body = 500ms;
  TestServer server(service_of(std::move(router)), 2, options);
  using clock = std::chrono::steady_clock;

  Client steady(server.port());
  const auto start = clock::now();
  steady.send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 40\r\n\r\n");
  // 40 bytes at 50 ms each take at least 2 s, four times the deadline of 500 ms, while each gap is
  // only a tenth of it. The upload survives only if the clock starts afresh for each read.
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(50ms);
    steady.send("x");
  }
  EXPECT_GT(clock::now() - start, 1500ms);  // three times the deadline at least
  EXPECT_EQ(steady.read().body(), "40");

  Client stopped(server.port());
  const auto stop_start = clock::now();
  // 10 of 1000 bytes are sent and then nothing more, so the handler's next read waits out the full
  // deadline.
  stopped.send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n0123456789");
  const auto answer = stopped.read();
  EXPECT_EQ(answer.body(), "request body broke off: no body bytes came in time");
  // The missing 990 bytes could still arrive and would be taken for a new request, so the
  // connection cannot be used again.
  EXPECT_FALSE(answer.keep_alive());
  EXPECT_GE(clock::now() - stop_start, 450ms);
  EXPECT_EQ(stopped.read_until_close().first, asio::error::eof);
}

// ---- stop and re-bind

TEST(Listener, StopEndsIdleConnectionsFinishesRequestsAndFreesTheAddress) {
  // The name goes into the router's state, so an answer shows whether the first or the second
  // listener produced it.
  auto make_router = [](std::string name) {
    web::Router<Named> router(Named{std::move(name)});
    router.get("/fast", tagged("fast")).get("/slow", [](const Named& state, web::Request) -> Task<web::Response> {
      co_await rt::sleep_for(300ms);
      co_return co_await reply_text("slow|" + state.name);
    });
    return service_of(std::move(router));
  };
  TestServer server(make_router("first"));
  const auto port = server.port();

  Client idle(port);
  EXPECT_EQ(idle.request(http::verb::get, "/fast").body(), "fast|first|/fast");
  Client busy(port);
  busy.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  // Lets the request reach its handler, which sleeps for 300 ms, so that `stop` comes while it is
  // in progress. Were it called earlier, the request might not have been read yet.
  std::this_thread::sleep_for(100ms);

  ASSERT_TRUE(server.listener().stop());
  // Stopping twice is reported as an error and does no harm, which `~TestServer` relies on when a
  // test has already stopped the listener.
  auto again = server.listener().stop();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "server already stopped");

  auto answered = busy.read();  // the request in progress is answered, then closed
  EXPECT_EQ(answered.body(), "slow|first");
  EXPECT_FALSE(answered.keep_alive());
  EXPECT_EQ(busy.read_until_close().first, asio::error::eof);
  EXPECT_EQ(idle.read_until_close().first, asio::error::eof);
  // Must come before the connection attempt and the new bind below, because `stop` returns while
  // the busy request is still being answered.
  ASSERT_TRUE(server.wait_stopped());

  asio::io_context io;
  tcp::socket probe(io);
  error_code refused;
  probe.connect({asio::ip::make_address("127.0.0.1"), port}, refused);
  // A refusal, as opposed to a connection that is accepted and then closed, shows that the
  // listening socket itself is gone.
  EXPECT_EQ(refused, asio::error::connection_refused);

  ASSERT_TRUE(server.rebind(make_router("second")));
  EXPECT_EQ(server.port(), port);
  EXPECT_EQ(Client(port).request(http::verb::get, "/fast").body(), "fast|second|/fast");
}

TEST(Listener, BindFailureCarriesTheOsError) {
  // The runtime is never started: `bind` does its work in the call itself and needs no running
  // thread.
  rt::Runtime runtime(1);
  auto first = web::Listener::bind(runtime.executor(), kLoopbackAnyPort, web::Service{});
  ASSERT_TRUE(first);
  // `first` still holds the address, and its endpoint carries the real port, so this bind has to
  // collide.
  auto second = web::Listener::bind(runtime.executor(), (*first)->local_endpoint(), web::Service{});
  ASSERT_FALSE(second);
  // 98 is the number Linux gives to EADDRINUSE, so the expected text is tied to that platform.
  EXPECT_EQ(second.error().message(), "Address already in use (os error 98)");
}
