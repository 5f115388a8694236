// The pooled plain-HTTP client against a raw loopback upstream, and streamed answers
// through the server toolkit, read by curl.
#include "platform/http_pool.hpp"

#include "platform/impl/server.hpp"
#include "platform/process.hpp"
#include "support/peer_process.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using tarvion::Result;
using tarvion::Task;
namespace http = tarvion::http;
namespace web = tarvion::web;
namespace rt = tarvion::rt;
namespace test = tarvion::test;
namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The system picks the port, and the acceptor's close on return leaves it without a listener, so a
// connect to it is refused.
unsigned short free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// Takes a Result of whatever value type and prints the error with its causes. Success gives a
// fixed text, so it can be streamed into an assertion without first checking which of the two it
// holds.
std::string error_text(const auto& r) { return r ? "(no error)" : fmt::format("{:#}", r.error()); }

// One upstream process serves the whole suite, while each test gets its own runtime. The
// upstream's counters and lists therefore carry over from test to test, so tests either compare
// against a count taken at their start or use targets that no other case uses.
class PooledClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { upstream_ = new test::PeerProcess(test::start_python_peer("stream_upstream.py")); }
  static void TearDownTestSuite() {
    delete upstream_;
    upstream_ = nullptr;
  }
  void SetUp() override { runtime_.start(); }

  static std::string url(const std::string& path) { return upstream_->url(path); }

  template <class T>
  T run(Task<T> task) {
    // Blocks the calling thread until the task has finished on the runtime, and rethrows an
    // exception the task let out. Call it from the test's thread: on a runtime thread it would
    // hold up a thread the task may need.
    return asio::co_spawn(runtime_.executor(), std::move(task), asio::use_future).get();
  }
  std::shared_ptr<http::PooledClient> client(http::PooledClientOptions options = {}) {
    // Each call makes a client with an empty pool of its own, so tests that look at connection
    // reuse must keep the pointer.
    return std::make_shared<http::PooledClient>(runtime_.executor(), std::move(options));
  }
  Result<http::Response> send(const std::shared_ptr<http::PooledClient>& c, http::Request request) {
    return run(c->send(std::move(request)));
  }
  json stats() {
    // Asks through a throwaway client, so the query neither takes nor leaves a connection in the
    // pool under test. When it fails the result is a null json, on which get<int>() throws.
    auto r = send(client(), http::Request{"GET", url("/stats")});
    return r ? json::parse(r->body) : json{};
  }
  /// The upstream's open connections (less the asking one) once they reach `want`, or
  /// after two seconds.
  int settle_open(int want) {
    // The query's own connection is open while the upstream counts, hence the one taken off.
    const auto open_now = [&] { return stats()["open"].get<int>() - 1; };
    int got = open_now();
    // Gives up after 100 waits of 20 ms and returns the last count either way, so the caller has
    // to compare it and a failure shows the real number.
    for (int i = 0; i < 100 && got != want; ++i) {
      std::this_thread::sleep_for(20ms);
      got = open_now();
    }
    return got;
  }

  static test::PeerProcess* upstream_;
  rt::Runtime runtime_{3};
};

test::PeerProcess* PooledClientTest::upstream_ = nullptr;

/// A web::Listener on loopback serving one router on the test's runtime.
class StreamServer {
 public:
  template <class State>
  StreamServer(rt::Executor executor, web::Router<State> router) {
    // Port 0 takes a free port, which url() later reads back from the listener. The router moves
    // into a shared const object that the service holds, so routes must be added before the server
    // is built.
    auto bound = web::Listener::bind(executor, {asio::ip::make_address("127.0.0.1"), 0},
                                     web::make_service(std::make_shared<const web::Router<State>>(std::move(router))));
    if (!bound) throw std::runtime_error(bound.error().message());
    listener_ = *bound;
    // The listener is passed as a parameter and not captured: the coroutine's frame then owns a
    // reference, and the listener stays alive until serve() returns even if this object is gone by
    // then.
    rt::spawn_detached(executor,
                       [](std::shared_ptr<web::Listener> l) -> Task<void> { (void)co_await l->serve(); }(listener_));
  }
  ~StreamServer() { (void)listener_->stop(); }
  std::string url(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", listener_->port(), path);
  }

 private:
  std::shared_ptr<web::Listener> listener_;
};

// Silent except for errors, and cut off after 20 seconds so that a stuck transfer fails the test
// and does not hang it. It throws when the process cannot be run; a transfer that curl itself
// reports as failed comes back in the status, for the caller to check.
tarvion::process::Output curl(std::vector<std::string> args) {
  tarvion::process::Command command;
  command.program = "curl";
  command.args = {"-s", "-S", "--max-time", "20"};
  command.args.insert(command.args.end(), args.begin(), args.end());
  auto out = tarvion::process::run(command);
  if (!out) throw std::runtime_error(out.error().message());
  return *out;
}

/// A source that gives `pieces` pieces of `piece` bytes, then fails when `fail_at_end`.
class CountedSource : public web::BodySource {
 public:
  CountedSource(int pieces, std::size_t piece, bool fail_at_end) : left_(pieces), piece_(piece), fail_(fail_at_end) {}
  // The failure is handled first, which makes the dereference valid: read_ready() returns no value
  // only when no pieces are left and fail_ is set.
  Task<Result<std::size_t>> read_some(asio::mutable_buffer into) override {
    if (left_ == 0 && fail_) co_return tarvion::fail("upstream went away");
    co_return *read_ready(into);
  }
  // Zero bytes mean the end of the body. A source due to fail returns nullopt instead, since this
  // call has no way to carry an error; the caller learns of it from read_some().
  std::optional<std::size_t> read_ready(asio::mutable_buffer into) override {
    if (left_ == 0) return fail_ ? std::nullopt : std::optional<std::size_t>(0);
    --left_;
    // A buffer smaller than the piece cuts it short and the rest is not given later: three pieces
    // of 1000 read into 600 bytes yield 1800 in all. The byte counts the tests expect need buffers
    // of at least one piece.
    const std::size_t n = std::min(piece_, into.size());
    std::memset(into.data(), 'p', n);
    return n;
  }

 private:
  int left_;
  std::size_t piece_;
  bool fail_;
};

}  // namespace

TEST_F(PooledClientTest, KeepsOneConnectionAndSendsRequestsAsGiven) {
  auto c = client();
  // Content-Length and Host are given wrong on purpose, and Cookie twice, to see which fields the
  // client sets itself and which it passes on.
  http::Request request{"POST",
                        url("/echo/a%2Fb?x=1&y=%20"),
                        {{"Cookie", "a=1"}, {"Cookie", "b=2"}, {"Content-Length", "999"}, {"Host", "evil"}},
                        "body!"};
  auto first = send(c, request);
  ASSERT_TRUE(first) << error_text(first);
  const json echo = json::parse(first->body);
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["target"], "/echo/a%2Fb?x=1&y=%20");
  EXPECT_EQ(echo["body"], "body!");
  // Host comes from the URL and Content-Length from the five bytes of "body!", replacing the
  // caller's "evil" and 999. The two Cookie fields stay separate and in order.
  const json expected_headers = json::array({{"Host", fmt::format("127.0.0.1:{}", upstream_->port())},
                                             {"Cookie", "a=1"},
                                             {"Cookie", "b=2"},
                                             {"Content-Length", "5"}});
  EXPECT_EQ(echo["headers"], expected_headers);
  // Repeated fields of the answer must stay separate too: a joined Set-Cookie would give one entry
  // here and not two.
  std::vector<std::string> cookies;
  for (const auto& [name, value] : first->headers) {
    if (name == "Set-Cookie") cookies.push_back(value);
  }
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));

  // None of these may be normalised: the empty query keeps its "?", dot segments stay, and %7e is
  // neither decoded nor put in upper case. The equal connection number shows that all of them went
  // over the first connection.
  for (const char* target : {"/echo?", "/echo", "/echo/./a/../b;p=1@c:d?q=/?&r=%7e"}) {
    auto again = send(c, http::Request{"GET", url(target)});
    ASSERT_TRUE(again) << error_text(again);
    EXPECT_EQ(json::parse(again->body)["connection"], echo["connection"]);
    EXPECT_EQ(json::parse(again->body)["target"], target);
  }

  // The fragment stays here; the path goes as written.
  auto fragment = send(c, http::Request{"GET", url("/echo/x/..?q#f")});
  ASSERT_TRUE(fragment) << error_text(fragment);
  EXPECT_EQ(json::parse(fragment->body)["target"], "/echo/x/..?q");

  // HEAD: the length of the GET, no body, and the connection stays usable.
  auto head = run(c->open(http::Request{"HEAD", url("/bytes?n=5000")}));
  ASSERT_TRUE(head) << error_text(head);
  EXPECT_EQ(head->content_length, 5000u);
  char scratch[16];
  EXPECT_EQ(*run(head->body->read_some(asio::buffer(scratch))), 0u);
  // Lets go of the answer before the next request, which must then find the same connection idle
  // in the pool.
  head->body.reset();
  auto after = send(c, http::Request{"GET", url("/echo")});
  ASSERT_TRUE(after) << error_text(after);
  EXPECT_EQ(json::parse(after->body)["connection"], echo["connection"]);
}

// The gateway is reached as <cid>.localhost:PORT, one name per site: every such name on
// one port shares the idle connections, and each request keeps its own Host.
TEST_F(PooledClientTest, LocalhostNamesOnOnePortShareConnections) {
  auto c = client();
  json first;
  // One request at a time, so a single idle connection is enough for all 40 names; a pool keyed by
  // the full name would open 40.
  for (int i = 0; i < 40; ++i) {
    const std::string authority = fmt::format("bafy{}.ipfs.localhost:{}", i, upstream_->port());
    auto r = send(c, http::Request{"GET", "http://" + authority + "/echo"});
    ASSERT_TRUE(r) << error_text(r);
    const json echo = json::parse(r->body);
    // Host is expected as the first field sent, with the full name and port of this request even
    // though the connection was opened under another name.
    EXPECT_EQ(echo["headers"][0], json::array({"Host", authority}));
    if (i == 0) first = echo;
    EXPECT_EQ(echo["connection"], first["connection"]) << authority;
  }
}

// Past the total cap the pool closes the connection idle longest, whatever its host: many
// hosts leave at most the cap open, and the ones kept are the last handed back.
TEST_F(PooledClientTest, IdleConnectionsAreCappedInAll) {
  // Gives connections of earlier tests up to two seconds to close, then takes what is left as the
  // base that the later counts add to.
  const int before = settle_open(0);
  // Two upstream keys (a localhost name and the address), every request in flight at
  // once so that each takes a connection of its own.
  const auto urls = [&](int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) {
      // Odd numbers use the plain address and even ones a localhost name, so a range of 100 splits
      // evenly, 50 to each upstream key.
      out.push_back(i % 2 ? url("/echo") : fmt::format("http://cid{}.ipfs.localhost:{}/echo", i, upstream_->port()));
    }
    return out;
  };
  const auto hold = [&](const std::shared_ptr<http::PooledClient>& c, const std::vector<std::string>& targets) {
    std::vector<std::future<Result<http::StreamedResponse>>> pending;
    for (const auto& target : targets) {
      // All requests are started before the first result is awaited. Waiting inside this loop
      // would let requests run one by one.
      pending.push_back(asio::co_spawn(runtime_.executor(), c->open(http::Request{"GET", target}), asio::use_future));
    }
    std::vector<http::StreamedResponse> out;
    for (auto& p : pending) {
      auto r = p.get();
      if (!r) throw std::runtime_error(error_text(r));
      out.push_back(std::move(*r));
    }
    return out;
  };
  // Reading an answer to its end hands its connection back.
  const auto finish = [&](std::vector<http::StreamedResponse>& held) {
    // Answers are read in turn, so the returned numbers are in the order of the hand-backs, oldest
    // first. The check on the last 64 below depends on this.
    std::vector<int> connections;
    for (auto& answer : held) {
      auto body = run(answer.body->read_all(std::nullopt));
      if (!body) throw std::runtime_error(error_text(body));
      connections.push_back(json::parse(*body)["connection"].get<int>());
    }
    return connections;
  };

  // The limit per host is set far above 100, so only the cap over all hosts can close connections
  // here.
  auto c = client({.max_idle_per_host = 1000});
  auto held = hold(c, urls(0, 100));
  // The unread answers keep their connections in use, and the cap does not touch those: all 100
  // are open at once.
  EXPECT_EQ(settle_open(before + 100), before + 100);
  const auto returned = finish(held);
  held.clear();
  // Of the 100 handed back the first 36 were closed, which leaves the 64 returned last.
  EXPECT_EQ(settle_open(before + 64), before + 64);

  // Requests 36 to 99 are 32 even and 32 odd, the same split as the connections kept. Each
  // upstream key thus has as many idle connections as requests, and none has to be opened.
  auto again = hold(c, urls(36, 100));
  auto reused = finish(again);
  std::vector<int> last(returned.end() - 64, returned.end());
  // Sorted on both sides, because only the set of connections matters and not which request got
  // which one.
  std::sort(last.begin(), last.end());
  std::sort(reused.begin(), reused.end());
  EXPECT_EQ(reused, last);

  // With the defaults, 100 sites' names on one gateway keep 32.
  std::vector<std::string> sites;
  for (int i = 0; i < 100; ++i)
    sites.push_back(fmt::format("http://site{}.ipfs.localhost:{}/echo", i, upstream_->port()));
  auto defaults = client();
  auto more = hold(defaults, sites);
  finish(more);
  more.clear();
  // The 64 idle connections of the first client are still open, since it is still in scope. The
  // second adds only 32: its names share one upstream key, so the limit per host applies before
  // the total cap.
  EXPECT_EQ(settle_open(before + 64 + 32), before + 64 + 32);
}

// A handler on a connection lane sends upstream on that lane's own connections: requests
// that alternate between two downstream connections (two lanes) use one upstream
// connection per lane, and stopping the runtime closes the ones its lanes kept idle.
TEST_F(PooledClientTest, CallersOnALaneKeepUpstreamConnectionsOnThatLane) {
  const int before = settle_open(0);
  // A runtime of its own for the server and its upstream client, so that it can be stopped below
  // while the fixture's runtime goes on serving stats().
  rt::Runtime lanes(2);
  lanes.start();
  auto upstream = std::make_shared<http::PooledClient>(lanes.executor());
  struct Via {
    std::shared_ptr<http::PooledClient> upstream;
    std::string target;
  };
  web::Router<Via> router(Via{upstream, url("/echo")});
  router.get("/via", [](const Via& via, web::Request) -> Task<web::Response> {
    // Taken before the co_await to be compared after it: a handler that resumes on another thread
    // answers 502, so the 200 asserted below also proves that it stayed on its lane.
    const auto thread = std::this_thread::get_id();
    const http::Request request{"GET", via.target};
    auto r = co_await via.upstream->send(request);
    if (!r || std::this_thread::get_id() != thread)
      co_return web::make_response(boost::beast::http::status::bad_gateway, "");
    co_return web::make_response(boost::beast::http::status::ok, json::parse(r->body)["connection"].dump());
  });
  StreamServer server(lanes.executor(), std::move(router));
  // Two clients have two pools, and so two downstream connections to the server. One client would
  // reuse a single connection and reach only one lane.
  auto a = client();
  auto b = client();
  std::vector<std::string> via_a, via_b;
  for (int i = 0; i < 4; ++i) {
    // The requests alternate, so an upstream pool shared by both lanes would give both lists the
    // same connection number.
    for (auto [c, seen] : {std::pair{a, &via_a}, std::pair{b, &via_b}}) {
      auto r = send(c, http::Request{"GET", server.url("/via")});
      ASSERT_TRUE(r) << error_text(r);
      ASSERT_EQ(r->status, 200u);
      seen->push_back(r->body);
    }
  }
  // All four answers came over the upstream connection of the first one. That the two lanes differ
  // is checked separately below.
  EXPECT_EQ(std::count(via_a.begin(), via_a.end(), via_a[0]), 4);
  EXPECT_EQ(std::count(via_b.begin(), via_b.end(), via_b[0]), 4);
  EXPECT_NE(via_a[0], via_b[0]);
  EXPECT_EQ(settle_open(before + 2), before + 2);
  // join() returns only when the lanes' threads are done, so the count that follows does not race
  // with them. The upstream client itself is still alive, so the closing is not the work of its
  // destructor.
  lanes.stop();
  lanes.join();
  EXPECT_EQ(settle_open(before), before);
}

TEST_F(PooledClientTest, ReplacesAConnectionThePeerClosedWhileIdle) {
  auto c = client();
  // Several rounds: the POST often follows within a millisecond of the hand-back, the
  // moment a connection could be taken without a check.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The upstream answers this and then closes the connection without announcing it. The wait
    // that follows is for a count of exactly zero, so no connection from an earlier test may still
    // be open.
    auto first = send(c, http::Request{"GET", url("/silent-close")});
    ASSERT_TRUE(first) << error_text(first);
    // Closed before the POST goes out, which is not sent again on a fresh connection.
    ASSERT_EQ(settle_open(0), 0);
    auto second = send(c, http::Request{"POST", url("/echo"), {}, "again"});
    ASSERT_TRUE(second) << error_text(second);
    // A different connection number shows that the dead one was noticed before anything was
    // written to it; a POST written to it would have failed.
    EXPECT_NE(json::parse(second->body)["connection"], json::parse(first->body)["connection"]);
    EXPECT_EQ(json::parse(second->body)["body"], "again");
  }
}

// The upstream reads the next request on a kept-alive connection and closes it unanswered:
// GET and HEAD go out again on a fresh connection; any other method may have been acted
// on, so its caller gets the failure. Both exchange paths: send() without a time-out
// parses in place, with one it goes through open().
TEST_F(PooledClientTest, OnlyGetAndHeadGoOutAgainAfterADroppedKeptAliveConnection) {
  struct Case {
    std::string method;
    bool sent_again;
  };
  const Case cases[] = {{"GET", true}, {"HEAD", true}, {"POST", false}, {"PUT", false}, {"DELETE", false}};
  for (const bool timed : {false, true}) {
    for (const auto& k : cases) {
      SCOPED_TRACE(fmt::format("{}{}", k.method, timed ? " with a time-out" : ""));
      http::PooledClientOptions options;
      // The time-out is far longer than the exchange takes. It is set only to choose the other
      // path, not to expire.
      if (timed) options.timeout = 60s;
      auto c = client(std::move(options));
      // Leaves one idle connection in the new client's pool, which the upstream will drop as soon
      // as it has read the next request on it.
      auto first = send(c, http::Request{"GET", url("/drop-next")});
      ASSERT_TRUE(first) << error_text(first);
      // The upstream's list of dropped requests grows over the whole suite, so the target names
      // its case, as in /echo?method=GET&timed=false, and the count below finds only this one.
      const std::string target = fmt::format("/echo?method={}&timed={}", k.method, timed);
      auto r = send(c, http::Request{k.method, url(target), {}, k.method == "GET" || k.method == "HEAD" ? "" : "once"});
      const auto dropped = stats()["dropped"];
      // Exactly one drop proves that the request did go out on the old connection and was read
      // there. Without this check a client that simply opened a new connection would pass too.
      EXPECT_EQ(std::count(dropped.begin(), dropped.end(), k.method + " " + target), 1) << dropped.dump();
      if (!k.sent_again) {
        EXPECT_FALSE(r) << "answered on a second connection: " << (r ? r->body : "");
        continue;
      }
      ASSERT_TRUE(r) << error_text(r);
      EXPECT_EQ(r->status, 200u);
      // Only GET has a body to read the connection number from; the answer to HEAD is empty and
      // would not parse.
      if (k.method == "GET") {
        EXPECT_NE(json::parse(r->body)["connection"], json::parse(first->body)["connection"]);
      }
    }
  }
}

// send() reads every framing into one body (interim answers skipped, chunks joined, a
// body ended by the close), writes a request body larger than the socket takes at once,
// and hands a connection back only when its answer ended with nothing after it.
TEST_F(PooledClientTest, SendReadsEveryFramingAndKeepsOnlyCleanConnections) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    std::string answer;
    bool kept;
  };
  // The HEAD case must not wait for a body that is only announced. The 8 MiB request body (8 << 20
  // bytes) needs many partial writes. The last two answers leave a connection that cannot be used
  // again: one is ended by its close, the other has bytes after its end.
  const std::vector<Case> cases = {
      {"GET", "/chunked?n=2500", "", std::string(2500, 'y'), true},
      {"GET", "/interim", "", "final", true},
      {"HEAD", "/interim", "", "", true},
      {"POST", "/chunked?n=3", std::string(8 << 20, 'q'), "yyy", true},
      {"GET", "/close-delimited", "", "until close", false},
      {"GET", "/stray", "", "ok", false},
  };
  for (const auto& k : cases) {
    // A new client for each case, so the only connection the follow-up request could reuse is the
    // one this case left.
    auto c = client();
    auto r = send(c, http::Request{k.method, url(k.target), {}, k.body});
    ASSERT_TRUE(r) << k.method << " " << k.target << ": " << error_text(r);
    EXPECT_EQ(r->status, 200u) << k.target;
    EXPECT_EQ(r->body, k.answer) << k.method << " " << k.target;
    EXPECT_FALSE(r->header("Link")) << "interim fields leaked into " << k.target;
    if (k.target == "/stray") {
      // Waits up to ten seconds for the extra bytes to be sent. If the next request went out
      // sooner, the connection could still look unused and the case would depend on timing.
      for (int i = 0; i < 500 && stats()["stray_sent"] == 0; ++i) std::this_thread::sleep_for(20ms);
      ASSERT_EQ(stats()["stray_sent"], 1);  // and so waiting on the pooled connection
    }
    auto next = send(c, http::Request{"GET", url("/chunked?n=1")});
    ASSERT_TRUE(next) << error_text(next);
    EXPECT_EQ(next->body, "y") << "after " << k.target;
    // Equal X-Connection values mean the same connection was used twice, which must be so exactly
    // when the case says kept. The "y" above shows that the follow-up works either way.
    EXPECT_EQ(next->header("X-Connection") == r->header("X-Connection"), k.kept) << k.method << " " << k.target;
  }
}

TEST_F(PooledClientTest, FailuresCarryTransportTextsAndKinds) {
  struct Case {
    std::string url;
    http::PooledClientOptions options;
    http::TransportError kind;
    bool started;
    std::string text;
  };
  const auto closed = free_port();
  // Only the origin of this URL appears in the expected text: the "/x" is left out of error
  // messages.
  const std::string closed_url = fmt::format("http://127.0.0.1:{}/x", closed);
  std::vector<Case> cases;
  cases.push_back({closed_url,
                   {},
                   http::TransportError::connect,
                   false,
                   fmt::format("error sending request for url (http://127.0.0.1:{}): Connection refused", closed)});
  // An answer cut off in its body has the same kind as a refused connection. Only response_started
  // tells them apart, and with it whether the upstream had begun to answer.
  cases.push_back({url("/cut"), {}, http::TransportError::connect, true, "connection closed before message completed"});
  // The limit is one byte below the size of the body. Here the length is announced in the header;
  // the chunked case after it reaches the limit only as the data arrives.
  cases.push_back({url("/bytes?n=2000"),
                   {.max_body_bytes = 1999},
                   http::TransportError::body_too_large,
                   true,
                   "response body is larger than 1999 bytes"});
  cases.push_back({url("/chunked?n=2000"),
                   {.max_body_bytes = 1999},
                   http::TransportError::body_too_large,
                   true,
                   "response body is larger than 1999 bytes"});
  cases.push_back({url("/stall"), {.timeout = 300ms}, http::TransportError::timeout, true, "operation timed out"});
  // Refused before any connection: what RFC 3986 refuses (a browser's parser would mend
  // the space and the backslash), credentials, ports outside 1-65535, hosts it cannot dial.
  const std::pair<std::string, std::string> refused[] = {
      {"http://127.0.0.1:1/a b", "builder error: invalid URL"},
      {" http://127.0.0.1:1/", "builder error: invalid URL"},
      {"http://127.0.0.1:1\\x", "builder error: invalid URL"},
      {"http://127.0.0.1:1/a\\b", "builder error: invalid URL"},
      {"http://127.0.0.1:1x/", "builder error: invalid URL"},
      {"https://127.0.0.1:1/", "unsupported URL scheme \"https\""},
      {"HTTP://127.0.0.1:1/", "unsupported URL scheme \"HTTP\""},
      {"http://u:p@127.0.0.1:1/", "builder error: credentials in URL are not supported"},
      {"http://@127.0.0.1:1/", "builder error: credentials in URL are not supported"},
      {"http://127.0.0.1:0/", "builder error: invalid port"},
      {"http://127.0.0.1:65536/", "builder error: invalid port"},
      {"http://127.0.0.1:99999/", "builder error: invalid port"},
      {"http://127.0.0.1:/", "builder error: invalid port"},
      {"http:///x", "builder error: empty host"},
      {"http:/x", "builder error: unsupported URL host"},
      {"http://[v1.x]/", "builder error: unsupported URL host"},
  };
  for (const auto& [input, text] : refused) {
    // The leading "): " ties the cause to the end of the URL in the message, so the text must be
    // the direct cause, while the shown form of each odd URL need not be spelled out.
    cases.push_back({input, {}, http::TransportError::other, false, fmt::format("): {}", text)});
  }
  // An IPv6 literal is dialled (nothing listens on port 1).
  cases.push_back({"http://[::1]:1/x",
                   {},
                   http::TransportError::connect,
                   false,
                   "error sending request for url (http://[::1]:1): "});
  // The upstream is listening and would answer, so the failure can come only from the callback. It
  // happens before anything is sent, hence started is false.
  cases.push_back({url("/echo"),
                   {.allow_destination = [](const auto&) { return false; }},
                   http::TransportError::destination_refused,
                   false,
                   "is not allowed"});
  // The loop variable is not const because the options are moved out of the case. They are not
  // read again afterwards.
  for (auto& c : cases) {
    auto r = send(client(std::move(c.options)), http::Request{"GET", c.url});
    ASSERT_FALSE(r) << c.url;
    EXPECT_NE(error_text(r).find(c.text), std::string::npos) << error_text(r);
    // rfind() with position 0 can match only at the start, so this tests the prefix. The check
    // above accepts its text anywhere, as some cases give only part of the message.
    EXPECT_EQ(r.error().message().rfind("error sending request for url (", 0), 0u) << error_text(r);
    auto* detail = r.error().find<http::TransportErrorDetail>();
    // Stops the test when the error carries no detail, since the lines below dereference it.
    ASSERT_NE(detail, nullptr) << c.url;
    EXPECT_EQ(detail->kind, c.kind) << c.url;
    EXPECT_EQ(detail->response_started, c.started) << c.url;
  }
}

TEST_F(PooledClientTest, StreamedBodyIsPulledAndDroppingItClosesTheUpstream) {
  auto c = client();
  auto streamed = run(c->open(http::Request{"GET", url("/endless")}));
  ASSERT_TRUE(streamed) << error_text(streamed);
  EXPECT_EQ(streamed->status, 200u);
  // The body has no end and no announced length, so the test must stop reading by itself.
  EXPECT_FALSE(streamed->content_length);
  std::vector<char> buffer(16 * 1024);
  std::size_t got = 0;
  // Reads at least 1 MiB, in steps of up to 16 KiB, to be sure that the stream is flowing before
  // the reader pauses.
  while (got < 1024 * 1024) {
    auto n = run(streamed->body->read_some(asio::buffer(buffer)));
    ASSERT_TRUE(n && *n > 0) << error_text(n);
    got += *n;
  }
  // The upstream gets only as far as the socket buffers let it: the reader pulls.
  std::this_thread::sleep_for(300ms);
  const auto written = stats()["endless_written"].get<std::size_t>();
  // The slack of 16 MiB covers what the socket buffers on both sides may take in. A client that
  // read ahead without limit would run past it.
  EXPECT_LT(written, got + 16 * 1024 * 1024) << written;
  std::this_thread::sleep_for(200ms);
  // An unchanged count after another pause means that the upstream is blocked in its write, and
  // not merely slow.
  EXPECT_EQ(stats()["endless_written"].get<std::size_t>(), written);
  EXPECT_EQ(stats()["endless_open"], 1);

  // Gives up the body in the middle. The connection has to be closed, as an endless answer can
  // never be read to its end to make it reusable.
  streamed->body.reset();
  // The upstream notices the close only when its write fails, so it gets up to a second of
  // polling.
  for (int i = 0; i < 50 && stats()["endless_open"] != 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(stats()["endless_open"], 0);
}

TEST_F(PooledClientTest, StreamedAnswersAreFramedByLengthOrChunks) {
  auto c = client();
  web::Router<> router;
  router.any("/proxy/*rest", [c, base = url("")](const web::NoState&, web::Request request) -> Task<web::Response> {
    // Cuts only "/proxy" and keeps the slash and the query: /proxy/bytes?n=10 is forwarded as
    // /bytes?n=10.
    const std::string target(request.target().substr(std::string_view("/proxy").size()));
    // A named request: GCC 12 destroys a braced temporary inside co_await twice.
    http::Request forwarded{std::string(request.method_string()), base + target};
    auto upstream = co_await c->open(std::move(forwarded));
    if (!upstream) co_return web::make_response(boost::beast::http::status::bad_gateway, "no upstream");
    web::Response response{static_cast<boost::beast::http::status>(upstream->status), 11};
    // The upstream body becomes the source of the answer without being read here. Its length goes
    // along when known and gives a Content-Length; with no length the answer is sent in chunks.
    response.source = upstream->body;
    response.source_length = upstream->content_length;
    co_return response;
  });
  router.get("/failing", [](const web::NoState&, web::Request) -> Task<web::Response> {
    web::Response response{boost::beast::http::status::ok, 11};
    response.source = std::make_shared<CountedSource>(3, 1000, true);
    co_return response;
  });
  router.get("/failing-sized", [](const web::NoState&, web::Request) -> Task<web::Response> {
    web::Response response{boost::beast::http::status::ok, 11};
    response.source = std::make_shared<CountedSource>(3, 1000, true);
    // Promises 10000 bytes where the source gives 3000 and then fails, so the client can see that
    // the body is short.
    response.source_length = 10000;
    co_return response;
  });
  StreamServer server(runtime_.executor(), std::move(router));

  // The header goes to standard output, the body is thrown away, and the number of bytes received
  // is printed last, so one text holds both the framing and the size.
  auto sized = curl({"-D", "-", server.url("/proxy/bytes?n=300000"), "-o", "/dev/null", "-w", "%{size_download}"});
  EXPECT_TRUE(sized.status.success()) << sized.stderr_text;
  EXPECT_NE(sized.stdout_text.find("Content-Length: 300000"), std::string::npos) << sized.stdout_text;
  // The search begins at the blank line that ends the header. From the start it would find the
  // number in Content-Length and prove nothing about the bytes received.
  EXPECT_NE(sized.stdout_text.find("300000", sized.stdout_text.find("\r\n\r\n")), std::string::npos);

  auto chunked = curl({"-D", "-", server.url("/proxy/chunked?n=250001"), "-o", "/dev/null", "-w", "%{size_download}"});
  EXPECT_TRUE(chunked.status.success()) << chunked.stderr_text;
  EXPECT_NE(chunked.stdout_text.find("Transfer-Encoding: chunked"), std::string::npos) << chunked.stdout_text;
  // What follows the last line break is the size that curl printed, as the header lines end with
  // one.
  EXPECT_EQ(chunked.stdout_text.substr(chunked.stdout_text.rfind('\n') + 1), "250001");

  // The proxy handler passes the method on, so the upstream is asked with HEAD and the length it
  // announces must survive with no body behind it.
  auto head = curl({"-I", server.url("/proxy/bytes?n=4096")});
  EXPECT_TRUE(head.status.success()) << head.stderr_text;
  EXPECT_NE(head.stdout_text.find("Content-Length: 4096"), std::string::npos) << head.stdout_text;

  // Two requests on one curl connection: the streamed answer left it usable.
  auto twice = curl({server.url("/proxy/bytes?n=10"), server.url("/proxy/chunked?n=5")});
  EXPECT_TRUE(twice.status.success()) << twice.stderr_text;
  EXPECT_EQ(twice.stdout_text, "xxxxxxxxxxyyyyy");

  // A body that breaks off never looks complete: curl reports the cut transfer.
  for (const char* path : {"/failing", "/failing-sized"}) {
    auto cut = curl({server.url(path), "-o", "/dev/null", "-w", "%{size_download}"});
    EXPECT_FALSE(cut.status.success()) << path;
    // The three pieces sent before the failure do arrive, 3 x 1000 bytes. The transfer still
    // fails, since the chunked answer lacks its last chunk and the sized one is 7000 bytes short.
    EXPECT_EQ(cut.stdout_text, "3000") << path;
  }
}

TEST(BodyPolicyMark, HandlerSeesAnInvalidBodyInsteadOf413) {
  rt::Runtime runtime(2);
  runtime.start();
  web::Router<> router;
  // The limit is 10 bytes and inclusive: ten pass and eleven are marked. With mark the handler
  // still runs and finds body_invalid set, so it can choose its own answer, here a 400.
  router.post(
      "/site",
      [](const web::NoState&, web::Request request) -> Task<web::Response> {
        co_return web::make_response(
            request.body_invalid ? boost::beast::http::status::bad_request : boost::beast::http::status::ok,
            request.body_invalid ? "Invalid request body" : request.body());
      },
      web::BodyPolicy{10, web::BodyPolicy::OverLimit::mark});
  StreamServer server(runtime.executor(), std::move(router));
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The chunked case announces no length, so being over the limit can show only while the body is
  // read.
  const Case cases[] = {
      {{"--data-binary", "0123456789"}, "200 0123456789"},
      {{"--data-binary", "0123456789A"}, "400 Invalid request body"},
      {{"-H", "Transfer-Encoding: chunked", "--data-binary", "0123456789AB"}, "400 Invalid request body"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // The status code goes to standard output and the body to standard error, so the two joined
    // read "200 0123456789". An error message from curl would land in the second part and fail the
    // comparison.
    args.insert(args.end(), {"-w", "%{http_code} ", "-o", "/dev/stderr", server.url("/site")});
    auto out = curl(args);
    EXPECT_EQ(out.stdout_text + out.stderr_text, c.out);
  }
}

namespace {

/// A TCP stream that counts the buffers handed to its writes (over TLS every write is a
/// record and a send, a sequence gathered by copying).
class CountingStream {
 public:
  using executor_type = asio::ip::tcp::socket::executor_type;
  // Keeps the counter as a pointer, so it must outlive the stream. One counter serves all
  // connections of the test and is atomic because they may run on different threads.
  CountingStream(asio::ip::tcp::socket socket, std::atomic<int>& buffers)
      : socket_(std::move(socket)), buffers_(&buffers) {}
  executor_type get_executor() { return socket_.get_executor(); }
  asio::ip::tcp::socket& next_layer() { return socket_; }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    // Counts at each call and skips empty buffers. When the socket takes only part of a write, the
    // rest comes in a further call and is counted again, so exact counts hold only for answers
    // small enough to go out whole.
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      if (asio::const_buffer(*it).size() > 0) ++*buffers_;
    }
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  asio::ip::tcp::socket socket_;
  std::atomic<int>* buffers_;
};

/// Serves every connection `acceptor` takes through a CountingStream.
Task<void> serve_counted(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, rt::Executor executor, web::Service service,
                         std::atomic<int>& buffers) {
  while (true) {
    // Each connection gets a strand of its own. With as_tuple a failed accept is returned and not
    // thrown, and closing the acceptor is how this loop is ended.
    auto [ec, socket] =
        co_await acceptor->async_accept(asio::make_strand(executor), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Taken before the call below, which moves the socket: function arguments have no fixed order,
    // so reading the executor there could come after the move.
    auto connection_executor = socket.get_executor();
    rt::spawn_detached(connection_executor, [](CountingStream stream, web::Service served) -> Task<void> {
      (void)co_await web::serve_connection(stream, served);
    }(CountingStream(std::move(socket), buffers), service));
  }
}

}  // namespace

TEST(AnswerWrites, HeaderGoesOutWithTheFirstPieceAndEachPieceInOneBuffer) {
  rt::Runtime runtime(2);
  runtime.start();
  // Builds a handler for a body of so many 1000-byte pieces. With a length the answer is sized,
  // without one it is chunked.
  const auto streamed = [](int pieces, std::optional<std::uint64_t> length) {
    return [pieces, length](const web::NoState&, web::Request) -> Task<web::Response> {
      web::Response response{boost::beast::http::status::ok, 11};
      response.source = std::make_shared<CountedSource>(pieces, 1000, false);
      response.source_length = length;
      co_return response;
    };
  };
  web::Router<> router;
  router.get("/sized", streamed(1, 1000));
  router.get("/sized-pieces", streamed(3, 3000));
  router.get("/chunked", streamed(3, std::nullopt));
  router.get("/empty", streamed(0, std::nullopt));
  router.get("/empty-sized", streamed(0, 0));
  router.get("/whole", [](const web::NoState&, web::Request) -> Task<web::Response> {
    co_return web::make_response(boost::beast::http::status::ok, std::string(5000, 'w'));
  });
  router.get("/whole-large", [](const web::NoState&, web::Request) -> Task<web::Response> {
    co_return web::make_response(boost::beast::http::status::ok, std::string(100'000, 'w'));
  });
  auto service = web::make_service(std::make_shared<const web::Router<>>(std::move(router)));
  // The acceptor has its own strand, on which the accept loop also runs. The close at the end of
  // the test is posted there, so it cannot run at the same time as an accept.
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
      asio::make_strand(runtime.executor()), asio::ip::tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
  std::atomic<int> buffers{0};
  rt::spawn_detached(acceptor->get_executor(), serve_counted(acceptor, runtime.executor(), service, buffers));
  const std::string base = fmt::format("http://127.0.0.1:{}", acceptor->local_endpoint().port());

  struct Case {
    std::string path;
    bool head;
    int buffers;  // header and body pieces, the last chunk one more; -1: not counted
    std::string size;
  };
  // In /chunked the header travels in the buffer of the first piece and the last chunk takes one
  // more: 3 + 1 = 4. In /empty the header and the last chunk share one buffer. The large body is
  // not counted, as the socket may take it in several writes.
  const Case cases[] = {
      {"/sized", false, 1, "1000"},        {"/sized", true, 1, "0"},
      {"/sized-pieces", false, 3, "3000"}, {"/chunked", false, 4, "3000"},
      {"/empty", false, 1, "0"},           {"/empty-sized", false, 1, "0"},
      {"/whole", false, 1, "5000"},        {"/whole-large", false, -1, "100000"},
  };
  for (const auto& c : cases) {
    // Set back for each case. The requests run one after the other, and curl has exited before the
    // count is read.
    buffers = 0;
    std::vector<std::string> args = {"-o", "/dev/null", "-w", "%{size_download}", base + c.path};
    // Put at the front to ask with HEAD, for which only the header goes out: one buffer and zero
    // bytes downloaded.
    if (c.head) args.insert(args.begin(), "-I");
    auto out = curl(args);
    EXPECT_TRUE(out.status.success()) << c.path << ": " << out.stderr_text;
    EXPECT_EQ(out.stdout_text, c.size) << c.path;
    if (c.buffers >= 0) {
      EXPECT_EQ(buffers.load(), c.buffers) << c.path << (c.head ? " (HEAD)" : "");
    }
  }
  // Ends the accept loop: its pending accept returns an error and serve_counted() finishes. The
  // lambda's copy keeps the acceptor alive until the close has run.
  asio::post(acceptor->get_executor(), [acceptor] { acceptor->close(); });
}
