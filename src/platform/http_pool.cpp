#include "platform/http_pool.hpp"

#include "platform/socket_read.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <sys/socket.h>
#include <sys/uio.h>

namespace tarvion::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;

/// The cause and kind of a failed socket or parser operation.
std::pair<Report, TransportError> describe(const error_code& ec) {
  if (ec == beast::error::timeout) return {failure::timed_out(), TransportError::timeout};
  if (ec == asio::error::operation_aborted) return {failure::cancelled(), TransportError::cancelled};
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == asio::error::eof) {
    return {Report("connection closed before message completed"), TransportError::connect};
  }
  if (ec.category() == boost::system::system_category())
    return {Report::from_errno(ec.value()), TransportError::connect};
  return {Report(ec.message()), TransportError::other};
}

bool is_localhost_name(std::string_view host) {
  std::string lower = text::ascii_lower(host);
  if (!lower.empty() && lower.back() == '.') lower.pop_back();
  return lower == "localhost" || lower.ends_with(".localhost");
}

/// Where a request goes, from its URL.
struct Target {
  std::string host;       // as in the URL (an IPv6 literal without brackets)
  std::string authority;  // the Host header: host[:port] as written
  std::uint16_t port = 80;
  std::string path_and_query;
  std::string key;  // the pool's key: where the connection goes, not the Host header
};

Result<Target> parse_target(std::string_view text) {
  auto parsed = url::parse_uri(text);
  if (!parsed) return fail("builder error: invalid URL");
  const url::Uri& u = *parsed;
  if (u.scheme != "http") return fail(fmt::format("unsupported URL scheme {:?}", u.scheme));
  if (u.userinfo) return fail("builder error: credentials in URL are not supported");
  Target t;
  switch (u.host_kind) {
    case url::Uri::HostKind::ipv4: t.host = std::string(u.host); break;
    case url::Uri::HostKind::ipv6: {
      // The address's one written form, so that equal addresses share a key.
      const auto host = url::parse_host(u.host).value_or("[]");
      t.host = host.substr(1, host.size() - 2);
      break;
    }
    case url::Uri::HostKind::name: t.host = url::percent_decode(u.host); break;
    default: return fail("builder error: unsupported URL host");
  }
  if (t.host.empty()) return fail("builder error: empty host");
  if (u.port) {
    unsigned port = 0;
    for (char c : *u.port) {
      port = port * 10 + static_cast<unsigned>(c - '0');
      if (port > 65535) break;
    }
    if (u.port->empty() || port == 0 || port > 65535) return fail("builder error: invalid port");
    t.port = static_cast<std::uint16_t>(port);
  }
  t.authority = std::string(u.host_and_port);
  t.path_and_query = u.path.empty() ? "/" : std::string(u.path);
  if (u.query) {
    t.path_and_query += '?';
    t.path_and_query += *u.query;
  }
  // Every localhost name connects to the same loopback addresses (see connect()), so
  // the gateway's per-CID names share one set of connections; Host stays per request.
  t.key = fmt::format("{}:{}", is_localhost_name(t.host) ? "localhost" : t.host, t.port);
  return t;
}

/// parse_target() through a small per-thread cache: a proxy sends to the same few
/// URLs again and again.
Result<std::shared_ptr<const Target>> cached_target(const std::string& url) {
  struct Entry {
    std::string url;
    std::shared_ptr<const Target> target;
  };
  constexpr std::size_t kEntries = 8;
  thread_local std::array<Entry, kEntries> cache;
  thread_local std::size_t next = 0;
  for (const auto& entry : cache) {
    if (entry.target && entry.url == url) return entry.target;
  }
  auto parsed = parse_target(url);
  if (!parsed) return fail(std::move(parsed).error());
  auto target = std::make_shared<const Target>(std::move(*parsed));
  cache[next] = {url, target};
  next = (next + 1) % kEntries;
  return target;
}

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

/// Arms the stream's expiry for the next operation; the deadline it set, if any.
Deadline set_expiry(beast::tcp_stream& stream, const std::optional<std::chrono::milliseconds>& timeout) {
  if (!timeout) {
    stream.expires_never();
    return std::nullopt;
  }
  stream.expires_after(*timeout);
  return std::chrono::steady_clock::now() + *timeout;
}

/// The expiry closes the socket; a read pending inside a composed HTTP operation may
/// then report the abort rather than the time-out.
error_code expiry_aware(error_code ec, const Deadline& deadline) {
  if (ec == asio::error::operation_aborted && deadline && std::chrono::steady_clock::now() >= *deadline) {
    return beast::error::timeout;
  }
  return ec;
}

}  // namespace

/// One kept-alive connection and its read buffer, reused by every exchange on it.
struct PooledConnection {
  PooledConnection(const rt::Executor& executor, std::optional<std::size_t> lane_index)
      : stream(executor), lane(lane_index) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  bool reused = false;
  std::optional<std::size_t> lane;                     // the connection lane whose context it lives on
  std::chrono::steady_clock::time_point idle_since{};  // when it was last handed back
  std::string head;                                    // the request head built by send(), its capacity kept
};

namespace {

/// Idle connections per key, the longest idle first, within a per-key and a total limit.
/// Not synchronised.
class IdleSet {
 public:
  /// The most recently handed back connection of `key`, unchecked.
  std::unique_ptr<PooledConnection> pop(const std::string& key) {
    auto it = idle_.find(key);
    if (it == idle_.end() || it->second.empty()) return nullptr;
    auto conn = std::move(it->second.back().conn);
    it->second.pop_back();
    --total_;
    // An emptied list stays for the next hand-back unless many upstreams have come and gone.
    if (it->second.empty() && idle_.size() > kEmptyListsKept) idle_.erase(it);
    return conn;
  }

  /// Keeps `conn` for `key`; what the limits push out goes to `closing`, to be closed
  /// by the caller.
  void put(const std::string& key, std::unique_ptr<PooledConnection> conn, std::size_t per_key, std::size_t total,
           std::unique_ptr<PooledConnection> (&closing)[2]) {
    if (per_key == 0 || total == 0) {
      closing[0] = std::move(conn);
      return;
    }
    if (auto it = idle_.find(key); it != idle_.end() && it->second.size() >= per_key) {
      closing[0] = std::move(it->second.front().conn);
      it->second.pop_front();
      --total_;
    }
    while (total_ >= total) closing[1] = close_longest_idle();
    idle_[key].push_back({std::move(conn), handed_back_++});
    ++total_;
  }

  void clear() {
    idle_.clear();
    total_ = 0;
  }

 private:
  struct Idle {
    std::unique_ptr<PooledConnection> conn;
    std::uint64_t since = 0;  // order of hand-back, across every key
  };
  static constexpr std::size_t kEmptyListsKept = 16;

  /// Takes out the connection idle longest over all keys (the set not empty).
  std::unique_ptr<PooledConnection> close_longest_idle() {
    auto oldest = idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (it->second.empty()) continue;
      if (oldest == idle_.end() || it->second.front().since < oldest->second.front().since) oldest = it;
    }
    auto conn = std::move(oldest->second.front().conn);
    oldest->second.pop_front();
    --total_;
    if (oldest->second.empty()) idle_.erase(oldest);
    return conn;
  }

  std::unordered_map<std::string, std::deque<Idle>> idle_;
  std::size_t total_ = 0;
  std::uint64_t handed_back_ = 0;
};

/// How long a connection handed back may stay idle and still be taken without checking
/// whether the peer closed it or sent bytes nobody asked for.
constexpr auto kUnprobedIdle = std::chrono::milliseconds(1);

/// A lane's share of an idle limit: the lanes together keep no more than the limit
/// (each keeps at least one while the limit allows any).
std::size_t lane_share(std::size_t limit, std::size_t lanes) {
  if (limit == 0 || lanes == 0) return limit;
  return std::max<std::size_t>(1, limit / lanes);
}

}  // namespace

/// Callers on a connection lane of the runtime behind the pool's executor keep their
/// connections on that lane: created on its context, idle in its own set, which only
/// its thread touches (no lock, no hand-over to another thread). Every other caller
/// uses the shared set under the mutex, its connections on the pool's executor.
struct PooledClient::Impl {
  Impl(rt::Executor ex, PooledClientOptions o)
      : executor(std::move(ex)), options(std::move(o)), runtime(rt::Runtime::owning(executor)) {
    if (runtime) lanes.resize(runtime->lane_count());
    // Made from a handler on a lane: the shared side's connections go on the shared
    // context, not on that one lane.
    if (runtime && &asio::query(executor, asio::execution::context) != &runtime->context()) {
      executor = runtime->executor();
    }
    lane_per_host = lane_share(options.max_idle_per_host, lanes.size());
    lane_total = lane_share(options.max_idle_total, lanes.size());
  }

  rt::Executor executor;
  PooledClientOptions options;
  rt::Runtime* runtime;
  std::mutex mutex;
  IdleSet shared;
  std::vector<IdleSet> lanes;  // one per connection lane of `runtime`
  std::size_t lane_per_host = 0;
  std::size_t lane_total = 0;

  /// The calling thread's lane of this pool's runtime, if it runs one.
  std::optional<std::size_t> caller_lane() const {
    const auto lane = rt::Runtime::current_lane();
    if (!runtime || lane.runtime != runtime || lane.index >= lanes.size()) return std::nullopt;
    return lane.index;
  }

  /// An idle connection that the peer has not closed, or nullptr. `repeatable`: the
  /// request may go out again on a fresh connection if this one turns out closed.
  std::unique_ptr<PooledConnection> take(const std::string& key, bool repeatable) {
    const auto lane = caller_lane();
    while (auto conn = pop(key, lane)) {
      if (conn->buffer.size() > 0) continue;  // bytes nobody asked for: not reusable
      // For a repeatable request, one handed back a moment ago goes out unprobed (a busy
      // proxy reuses its connections at once): a close the peer made meanwhile is the
      // stale case that send() and open() retry on a fresh connection. Any other request
      // is not sent again once written, so its connection is always checked first.
      if (repeatable && std::chrono::steady_clock::now() - conn->idle_since < kUnprobedIdle) {
        conn->reused = true;
        return conn;
      }
      // Checked outside the mutex: closed by the peer, or bytes nobody asked for (an
      // answer that would be taken for the next request's).
      char probe;
      const auto n = ::recv(conn->stream.socket().native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
      if (!(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
      conn->reused = true;
      return conn;
    }
    return nullptr;
  }

  void put(const std::string& key, std::unique_ptr<PooledConnection> conn) {
    if (options.timeout) conn->stream.expires_never();
    conn->idle_since = std::chrono::steady_clock::now();
    std::unique_ptr<PooledConnection> closing[2];  // closed once the mutex is released
    if (conn->lane) {
      // Handed back on another thread than its lane's: it is closed rather than
      // kept where that lane's thread may use it at the same time.
      if (caller_lane() == conn->lane) lanes[*conn->lane].put(key, std::move(conn), lane_per_host, lane_total, closing);
      return;
    }
    std::lock_guard lock(mutex);
    shared.put(key, std::move(conn), options.max_idle_per_host, options.max_idle_total, closing);
  }

  /// Closes the idle connections of a lane that has stopped (on its thread).
  void drop_lane(std::size_t index) {
    if (index < lanes.size()) lanes[index].clear();
  }

 private:
  std::unique_ptr<PooledConnection> pop(const std::string& key, std::optional<std::size_t> lane) {
    if (lane) return lanes[*lane].pop(key);
    std::lock_guard lock(mutex);
    return shared.pop(key);
  }
};

struct ResponseBody::Impl {
  std::weak_ptr<PooledClient::Impl> pool;
  std::string key;
  std::string url;
  std::optional<std::chrono::milliseconds> timeout;
  std::unique_ptr<PooledConnection> conn;
  std::unique_ptr<bhttp::response_parser<bhttp::buffer_body>> parser;
  bool finished = false;
  error_code broken;  // a malformed body found in bytes already read

  /// Body bytes parsed from what the connection has read already, without waiting: their
  /// count (0 at the end), or nullopt when more must be read or `broken` was set.
  std::optional<std::size_t> parse_buffered(asio::mutable_buffer into) {
    if (finished) return 0;
    if (!conn || broken || into.size() == 0 || conn->buffer.size() == 0) return std::nullopt;
    auto& body = parser->get().body();
    body.data = into.data();
    body.size = into.size();
    error_code ec;
    const std::size_t used = parser->put(conn->buffer.data(), ec);
    conn->buffer.consume(used);
    const std::size_t produced = into.size() - parser->get().body().size;
    if (ec && ec != bhttp::error::need_buffer && ec != bhttp::error::need_more) {
      broken = ec;
      return std::nullopt;
    }
    if (parser->is_done()) finish();
    if (produced > 0 || finished) return produced;
    return std::nullopt;
  }

  /// The message is complete: the connection goes back to the pool when it may.
  void finish() {
    finished = true;
    if (!conn) return;
    const bool reusable = parser->keep_alive() && !parser->need_eof();
    auto owner = pool.lock();
    if (reusable && owner) owner->put(key, std::move(conn));
    conn.reset();
  }
};

ResponseBody::ResponseBody(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  if (impl_->parser->is_done()) impl_->finish();
}

ResponseBody::~ResponseBody() = default;

Task<Result<std::size_t>> ResponseBody::read_some(asio::mutable_buffer into) {
  Impl& s = *impl_;
  if (s.finished) co_return std::size_t{0};
  if (!s.conn)
    co_return fail(transport_failure(Report("response body already failed"), s.url, TransportError::other, true));
  if (into.size() == 0)
    co_return fail(transport_failure(Report("empty read buffer"), s.url, TransportError::other, true));
  if (auto ready = s.parse_buffered(into)) co_return *ready;
  if (s.broken) {
    s.conn.reset();
    auto [cause, kind] = describe(s.broken);
    co_return fail(transport_failure(std::move(cause), s.url, kind, true));
  }
  // Beast sizes each read by the buffer's spare room (at least 512 bytes): left at the
  // size the header needed, a body would cost a system call per 512 bytes.
  if (s.conn->buffer.capacity() < kReadChunk) s.conn->buffer.reserve(kReadChunk);
  while (true) {
    auto& body = s.parser->get().body();
    body.data = into.data();
    body.size = into.size();
    const Deadline deadline = set_expiry(s.conn->stream, s.timeout);
    auto [read_ec, n] = co_await bhttp::async_read_some(s.conn->stream, s.conn->buffer, *s.parser, kToken);
    error_code ec = expiry_aware(read_ec, deadline);
    const std::size_t produced = into.size() - s.parser->get().body().size;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      s.conn.reset();
      auto [cause, kind] = describe(ec);
      co_return fail(transport_failure(std::move(cause), s.url, kind, true));
    }
    if (s.parser->is_done()) s.finish();
    if (produced > 0 || s.finished) co_return produced;
  }
}

std::optional<std::size_t> ResponseBody::read_ready(asio::mutable_buffer into) { return impl_->parse_buffered(into); }

Task<Result<std::string>> ResponseBody::read_all(std::optional<std::size_t> limit) {
  const auto too_large = [&] {
    impl_->conn.reset();
    return fail(transport_failure(failure::body_too_large(*limit), impl_->url, TransportError::body_too_large, true));
  };
  // The body is read straight into the result: in one piece when its length is known.
  boost::optional<std::uint64_t> known;
  if (!impl_->finished && impl_->parser) known = impl_->parser->content_length_remaining();
  if (known && limit && *known > *limit) co_return too_large();
  std::string out;
  while (!impl_->finished) {
    const std::size_t have = out.size();
    const std::size_t want = known && *known > have ? static_cast<std::size_t>(*known - have) : kReadChunk;
    out.resize(have + want);
    auto n = co_await read_some(asio::buffer(out.data() + have, want));
    if (!n) co_return fail(std::move(n).error());
    out.resize(have + *n);
    if (*n == 0) break;
    if (limit && out.size() > *limit) co_return too_large();
  }
  co_return out;
}

PooledClient::PooledClient(rt::Executor executor, PooledClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {
  if (impl_->runtime) {
    std::weak_ptr<Impl> weak = impl_;
    impl_->runtime->at_lane_stop(weak, [weak](std::size_t index) {
      if (auto impl = weak.lock()) impl->drop_lane(index);
    });
  }
}

PooledClient::~PooledClient() = default;

const PooledClientOptions& PooledClient::options() const { return impl_->options; }

namespace {

/// A fresh connection to the target, checked against the destination filter.
Task<Result<std::unique_ptr<PooledConnection>>> connect(const std::shared_ptr<PooledClient::Impl>& pool,
                                                        const Target& target, const std::string& url) {
  const auto& options = pool->options;
  std::vector<tcp::endpoint> endpoints;
  error_code addr_ec;
  const auto literal = asio::ip::make_address(target.host, addr_ec);
  if (!addr_ec) {
    endpoints.emplace_back(literal, target.port);
  } else if (is_localhost_name(target.host)) {
    endpoints.emplace_back(asio::ip::address_v4::loopback(), target.port);
    endpoints.emplace_back(asio::ip::address_v6::loopback(), target.port);
  } else {
    tcp::resolver resolver(pool->executor);
    auto [ec, results] = co_await resolver.async_resolve(target.host, std::to_string(target.port), kToken);
    if (ec) {
      co_return fail(transport_failure(failure::dns(ec.message()), url, TransportError::dns, false));
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  // On a connection lane the connection lives on the caller's own context.
  const auto lane = pool->caller_lane();
  rt::Executor lane_executor = pool->executor;
  if (lane) lane_executor = co_await asio::this_coro::executor;
  std::optional<std::pair<Report, TransportError>> last;
  bool refused_any = false;
  for (const auto& endpoint : endpoints) {
    if (options.allow_destination && !options.allow_destination(endpoint.address())) {
      refused_any = true;
      continue;
    }
    auto conn = lane ? std::make_unique<PooledConnection>(lane_executor, lane)
                     : std::make_unique<PooledConnection>(pool->executor, std::nullopt);
    set_expiry(conn->stream, options.timeout);
    auto [ec] = co_await conn->stream.async_connect(endpoint, kToken);
    if (!ec) {
      error_code ignored;
      conn->stream.socket().set_option(tcp::no_delay(true), ignored);
      if (lane) rt::report_unread(conn->stream.socket());
      co_return conn;
    }
    last = describe(ec);
    if (last->second == TransportError::cancelled || last->second == TransportError::timeout) break;
  }
  if (!last && refused_any) {
    co_return fail(transport_failure(failure::destination_refused(endpoints.front().address().to_string()), url,
                                     TransportError::destination_refused, false));
  }
  if (!last) last.emplace(Report("no address to connect to"), TransportError::connect);
  co_return fail(transport_failure(std::move(last->first), url, last->second, false));
}

}  // namespace

namespace {

using OutMessage = bhttp::request<bhttp::string_body>;
using InParser = bhttp::response_parser<bhttp::buffer_body>;

// Fields the client frames itself, whatever the request says.
bool framed_by_client(std::string_view name) {
  return text::iequals_ascii(name, "host") || text::iequals_ascii(name, "content-length") ||
         text::iequals_ascii(name, "transfer-encoding");
}

// A request states its body's length when it has one or its method expects one.
bool states_length(const Request& request) {
  return !request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
}

Result<OutMessage> build_message(Request& request, const Target& target) {
  TRY_VOID(check_request_fields(request));
  if (!request.multipart.empty()) return fail("multipart bodies are not supported here");
  OutMessage message;
  message.version(11);
  message.method_string(request.method);
  message.target(target.path_and_query);
  message.set(bhttp::field::host, target.authority);
  for (const auto& [name, value] : request.headers) {
    if (framed_by_client(name)) continue;
    message.insert(name, value);
  }
  const bool length_stated = states_length(request);
  message.body() = std::move(request.body);
  if (length_stated) message.content_length(message.body().size());
  return message;
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

/// Reads the final answer's header (interim 1xx answers skipped).
Task<error_code> read_final_header(PooledConnection& conn, std::unique_ptr<InParser>& parser, bool head,
                                   const std::optional<std::chrono::milliseconds>& timeout) {
  for (int interim = 0; interim < 8; ++interim) {
    parser = std::make_unique<InParser>();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(boost::none);
    if (head) parser->skip(true);
    const Deadline deadline = set_expiry(conn.stream, timeout);
    auto [read_ec, n] = co_await bhttp::async_read_header(conn.stream, conn.buffer, *parser, kToken);
    const error_code ec = expiry_aware(read_ec, deadline);
    if (ec) co_return ec;
    const unsigned code = parser->get().result_int();
    if (code < 100 || code >= 200 || code == 101) co_return error_code{};
  }
  co_return error_code(bhttp::error::bad_status);
}

StreamedResponse streamed_response(std::shared_ptr<PooledClient::Impl> pool, const Target& target,
                                   const std::string& url, std::unique_ptr<PooledConnection> conn,
                                   std::unique_ptr<InParser> parser, bool head);

void build_head(std::string& head, const Request& request, const Target& target);
std::size_t write_now(PooledConnection& conn, std::string_view head, std::string_view body, error_code& ec);
Task<error_code> write_rest(PooledConnection& conn, std::string_view head, std::string_view body, std::size_t done,
                            const std::optional<std::chrono::milliseconds>& timeout);

/// Whether a request that a kept-alive connection lost before any answer byte may go out
/// again on a fresh one: GET and HEAD may be repeated; any other only when none of it
/// reached the socket (the server may have acted on it).
bool may_send_again(const Request& request, bool none_written) {
  return none_written || request.method == "GET" || request.method == "HEAD";
}

/// One exchange on a pooled or fresh connection for a checked request. `stale` is set
/// when a kept-alive connection failed before any answer byte and may_send_again() holds,
/// so a fresh one may try again.
Task<Result<StreamedResponse>> exchange(std::shared_ptr<PooledClient::Impl> pool, const Target& target,
                                        const std::string& url, const Request& request, bool head, bool allow_reuse,
                                        bool& stale) {
  stale = false;
  std::unique_ptr<PooledConnection> conn =
      allow_reuse ? pool->take(target.key, may_send_again(request, false)) : nullptr;
  if (!conn) {
    auto fresh = co_await connect(pool, target, url);
    if (!fresh) co_return fail(std::move(fresh).error());
    conn = std::move(*fresh);
  }
  // The socket takes a small request at once (no completion to wait for); the rest of a
  // large one is written once it is writable.
  build_head(conn->head, request, target);
  error_code ec;
  const std::size_t written = write_now(*conn, conn->head, request.body, ec);
  const bool none_written = ec && written == 0;
  if (!ec && written < conn->head.size() + request.body.size()) {
    ec = co_await write_rest(*conn, conn->head, request.body, written, pool->options.timeout);
  }
  std::unique_ptr<InParser> parser;
  if (!ec) ec = co_await read_final_header(*conn, parser, head, pool->options.timeout);
  if (ec) {
    stale = conn->reused && may_send_again(request, none_written) &&
            (ec == bhttp::error::end_of_stream || ec == asio::error::connection_reset ||
             ec == asio::error::broken_pipe || ec == asio::error::eof);
    auto [cause, kind] = describe(ec);
    co_return fail(transport_failure(std::move(cause), url, kind, false));
  }

  co_return streamed_response(std::move(pool), target, url, std::move(conn), std::move(parser), head);
}

/// The answer whose header `parser` has read; the body stays on the connection.
StreamedResponse streamed_response(std::shared_ptr<PooledClient::Impl> pool, const Target& target,
                                   const std::string& url, std::unique_ptr<PooledConnection> conn,
                                   std::unique_ptr<InParser> parser, bool head) {
  StreamedResponse response;
  const auto& header = parser->get();
  response.status = header.result_int();
  for (const auto& field : header) {
    response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  if (!head) {
    if (auto length = parser->content_length()) response.content_length = *length;
  } else if (auto it = header.find(bhttp::field::content_length); it != header.end()) {
    response.content_length = parse_length(it->value());
  }
  auto body = std::make_unique<ResponseBody::Impl>();
  body->pool = pool;
  body->key = target.key;
  body->url = url;
  body->timeout = pool->options.timeout;
  body->conn = std::move(conn);
  body->parser = std::move(parser);
  response.body = std::make_shared<ResponseBody>(std::move(body));
  return response;
}

/// Writes a request body piece: at once when the socket takes it all (one send, no
/// completion to wait for), the rest once the socket is writable.
Task<error_code> send_all(PooledConnection& conn, const char* data, std::size_t size,
                          const std::optional<std::chrono::milliseconds>& timeout) {
  error_code ec;
  const std::string_view piece(data, size);
  const std::size_t done = write_now(conn, piece, {}, ec);
  if (ec || done == size) co_return ec;
  co_return co_await write_rest(conn, piece, {}, done, timeout);
}

/// One exchange on a fresh connection whose request body comes from `source`.
Task<Result<StreamedResponse>> exchange_streamed(std::shared_ptr<PooledClient::Impl> pool, const Target& target,
                                                 const std::string& url, const OutMessage& message,
                                                 std::shared_ptr<web::BodySource> source,
                                                 std::optional<std::uint64_t> length) {
  CO_TRY(auto conn, co_await connect(pool, target, url));
  bhttp::request<bhttp::buffer_body> out{message.base()};
  out.erase(bhttp::field::content_length);
  if (length) {
    out.content_length(*length);
  } else {
    out.chunked(true);
  }
  out.body().data = nullptr;
  out.body().more = true;
  bhttp::request_serializer<bhttp::buffer_body> serializer{out};
  const auto failed = [&](const error_code& ec, const Deadline& deadline) {
    auto [cause, kind] = describe(expiry_aware(ec, deadline));
    return transport_failure(std::move(cause), url, kind, false);
  };
  Deadline deadline = set_expiry(conn->stream, pool->options.timeout);
  auto [header_ec, header_bytes] = co_await bhttp::async_write_header(conn->stream, serializer, kToken);
  if (header_ec) co_return fail(failed(header_ec, deadline));
  // A short body of known length gets a buffer of its size; the buffer is not cleared.
  // Its front holds a chunk's size line, its back the chunk's CRLF or the last chunk.
  const std::size_t room =
      length ? static_cast<std::size_t>(std::clamp<std::uint64_t>(*length, 1, kReadChunk)) : kReadChunk;
  constexpr std::size_t kChunkLine = 18;  // up to 16 hex digits and CRLF
  constexpr std::string_view kLastChunk = "0\r\n\r\n";
  auto chunk = std::make_unique_for_overwrite<char[]>(kChunkLine + room + kLastChunk.size());
  char* const data = chunk.get() + kChunkLine;
  std::uint64_t sent = 0;
  // Pieces gathered and sent without a pause; after a run of them the other
  // connections of this thread get their turn.
  constexpr unsigned kPiecesWithoutPause = 16;
  unsigned without_pause = 0;
  while (true) {
    auto got = co_await source->read_some(asio::buffer(data, room));
    if (!got) co_return fail(transport_failure(std::move(got).error(), url, TransportError::other, false));
    if (*got == 0) break;
    // Whatever else has arrived goes out in the same send.
    std::size_t size = *got;
    bool drained = false;
    while (size < room) {
      const auto more = source->read_ready(asio::buffer(data + size, room - size));
      if (!more || *more == 0) {
        drained = !more;
        break;
      }
      size += *more;
    }
    if (length && sent + size > *length) {
      co_return fail(
          transport_failure(Report("request body is longer than its length"), url, TransportError::other, false));
    }
    char* begin = data;
    char* end = data + size;
    if (!length) {
      char line[kChunkLine];
      const int line_size = std::snprintf(line, sizeof line, "%zx\r\n", size);
      begin -= line_size;
      std::memcpy(begin, line, static_cast<std::size_t>(line_size));
      std::memcpy(end, "\r\n", 2);
      end += 2;
    }
    if (auto ec = co_await send_all(*conn, begin, static_cast<std::size_t>(end - begin), pool->options.timeout)) {
      co_return fail(failed(ec, std::nullopt));
    }
    sent += size;
    without_pause = drained ? 0 : without_pause + 1;
    if (without_pause == kPiecesWithoutPause) {
      without_pause = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }
  if (length && sent != *length) {
    co_return fail(
        transport_failure(Report("request body ended before its length"), url, TransportError::other, false));
  }
  if (!length) {
    std::memcpy(data, kLastChunk.data(), kLastChunk.size());
    if (auto ec = co_await send_all(*conn, data, kLastChunk.size(), pool->options.timeout)) {
      co_return fail(failed(ec, std::nullopt));
    }
  }
  std::unique_ptr<InParser> parser;
  const bool head = message.method() == bhttp::verb::head;
  if (auto ec = co_await read_final_header(*conn, parser, head, pool->options.timeout)) {
    auto [cause, kind] = describe(ec);
    co_return fail(transport_failure(std::move(cause), url, kind, false));
  }
  co_return streamed_response(std::move(pool), target, url, std::move(conn), std::move(parser), head);
}

/// Parses an answer into a whole Response: the fields as they come, the body into one
/// string, refused past `limit`.
class WholeParser : public bhttp::basic_parser<false> {
 public:
  WholeParser(Response& out, std::optional<std::size_t> limit, bool head) : out_(out), limit_(limit) {
    header_limit(kHeaderLimit);
    body_limit(boost::none);
    eager(true);
    if (head) skip(true);
  }
  bool too_large = false;

 private:
  void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int, error_code&) override {}
  void on_response_impl(int code, beast::string_view, int, error_code&) override {
    out_.status = static_cast<unsigned>(code);
    out_.headers.reserve(8);
  }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, error_code&) override {
    out_.headers.emplace_back(std::string(name), std::string(value));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override {
    if (!length) return;
    if (limit_ && *length > *limit_) {
      too_large = true;
      ec = bhttp::error::body_limit;
      return;
    }
    out_.body.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view body, error_code& ec) override { return append(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return append(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t append(beast::string_view body, error_code& ec) {
    if (limit_ && out_.body.size() + body.size() > *limit_) {
      too_large = true;
      ec = bhttp::error::body_limit;
      return 0;
    }
    out_.body.append(body.data(), body.size());
    return body.size();
  }

  Response& out_;
  std::optional<std::size_t> limit_;
};

/// The request head as send() writes it (a checked request): the fields of
/// build_message() in its order.
void build_head(std::string& head, const Request& request, const Target& target) {
  head.clear();
  head.append(request.method).append(" ").append(target.path_and_query).append(" HTTP/1.1\r\nHost: ");
  head.append(target.authority).append("\r\n");
  for (const auto& [name, value] : request.headers) {
    if (framed_by_client(name)) continue;
    head.append(name).append(": ").append(value).append("\r\n");
  }
  if (states_length(request)) {
    fmt::format_to(std::back_inserter(head), "Content-Length: {}\r\n", request.body.size());
  }
  head.append("\r\n");
}

/// Writes as much of head and body as the socket takes now, by one gather write;
/// how many bytes it took.
std::size_t write_now(PooledConnection& conn, std::string_view head, std::string_view body, error_code& ec) {
  iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = body.empty() ? 1 : 2;
  ssize_t sent;
  do {
    sent = ::sendmsg(conn.stream.socket().native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  if (sent >= 0) return static_cast<std::size_t>(sent);
  if (errno != EAGAIN && errno != EWOULDBLOCK) ec = error_code(errno, boost::system::system_category());
  return 0;
}

/// Writes what write_now() left of head and body: the bytes after the first `done`.
Task<error_code> write_rest(PooledConnection& conn, std::string_view head, std::string_view body, std::size_t done,
                            const std::optional<std::chrono::milliseconds>& timeout) {
  const std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(body)};
  beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(parts);
  rest.consume(done);
  const Deadline deadline = set_expiry(conn.stream, timeout);
  auto [write_ec, n] = co_await asio::async_write(conn.stream, rest, kToken);
  co_return expiry_aware(write_ec, deadline);
}

/// send() without a time-out: one exchange on a pooled or fresh connection, the answer
/// parsed straight into `out`. `stale` as for exchange().
Task<Result<void>> exchange_whole(const std::shared_ptr<PooledClient::Impl>& pool, const Target& target,
                                  const Request& request, std::optional<std::size_t> limit, bool allow_reuse,
                                  Response& out, bool& stale) {
  stale = false;
  const std::string& url = request.url;
  std::unique_ptr<PooledConnection> conn =
      allow_reuse ? pool->take(target.key, may_send_again(request, false)) : nullptr;
  if (!conn) {
    auto fresh = co_await connect(pool, target, url);
    if (!fresh) co_return fail(std::move(fresh).error());
    conn = std::move(*fresh);
  }
  build_head(conn->head, request, target);
  const bool head = request.method == "HEAD";
  // The socket takes a small request at once; a large one is finished asynchronously.
  error_code ec;
  const std::size_t written = write_now(*conn, conn->head, request.body, ec);
  const bool none_written = ec && written == 0;
  if (!ec && written < conn->head.size() + request.body.size()) {
    ec = co_await write_rest(*conn, conn->head, request.body, written, std::nullopt);
  }
  std::optional<WholeParser> parser;
  const auto fresh_parser = [&] {
    out.status = 0;
    out.headers.clear();
    out.body.clear();
    parser.emplace(out, limit, head);
  };
  fresh_parser();
  auto& buffer = conn->buffer;
  bool any_byte = false;
  for (int interim = 0; !ec;) {
    if (buffer.size() > 0) {
      const std::size_t used = parser->put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == bhttp::error::need_more) {
        ec = {};
      } else if (ec) {
        break;
      } else if (parser->is_done()) {
        const unsigned code = out.status;
        if (code >= 200 || code == 101) break;
        if (++interim == 8) {
          ec = bhttp::error::bad_status;
          break;
        }
        fresh_parser();  // an interim answer: the final one follows
        continue;
      } else if (used > 0) {
        continue;
      }
    }
    // A header needs little room; a body is read in pieces of kReadChunk, as open() reads it.
    const std::size_t room = parser->is_header_done() ? kReadChunk : 16 * 1024;
    if (buffer.capacity() - buffer.size() < room / 2) buffer.reserve(buffer.size() + room);
    auto& socket = conn->stream.socket();
    const auto space = buffer.prepare(buffer.capacity() - buffer.size());
    // The answer's first read, on the lane's own socket, waits for the reactor's event
    // without trying the socket first when the last answer's read emptied it. The reads
    // after it are Asio's own, which a reset that came with the first bytes cannot stall.
    std::tuple<error_code, std::size_t> got;
    if (!any_byte && rt::runs_on_this_lane(socket.get_executor())) {
      got = co_await rt::read_some(socket, space);
    } else {
      got = co_await socket.async_read_some(space, kToken);
    }
    auto [read_ec, n] = got;
    if (!read_ec) {
      buffer.commit(n);
      any_byte = true;
      continue;
    }
    if (read_ec == asio::error::eof) {
      if (!any_byte && !parser->got_some()) {
        ec = bhttp::error::end_of_stream;
      } else {
        parser->put_eof(ec);
        if (!ec && parser->is_done()) break;  // a body that ends with the connection
        if (!ec) ec = bhttp::error::partial_message;
      }
    } else {
      ec = read_ec;
    }
  }
  if (ec) {
    const bool started = parser->is_header_done();
    if (parser->too_large) {
      co_return fail(transport_failure(failure::body_too_large(*limit), url, TransportError::body_too_large, true));
    }
    stale = !started && !any_byte && conn->reused && may_send_again(request, none_written) &&
            (ec == bhttp::error::end_of_stream || ec == asio::error::connection_reset ||
             ec == asio::error::broken_pipe || ec == asio::error::eof);
    auto [cause, kind] = describe(ec);
    co_return fail(transport_failure(std::move(cause), url, kind, started));
  }
  if (parser->keep_alive() && !parser->need_eof() && buffer.size() == 0) pool->put(target.key, std::move(conn));
  co_return Result<void>{};
}

}  // namespace

Task<Result<StreamedResponse>> PooledClient::open(Request request) const {
  const std::string& url = request.url;
  auto target = cached_target(url);
  if (!target) co_return fail(transport_failure(std::move(target).error(), url, TransportError::other, false));
  Result<void> checked = check_request_fields(request);
  if (checked && !request.multipart.empty()) checked = fail("multipart bodies are not supported here");
  if (!checked) co_return fail(transport_failure(std::move(checked).error(), url, TransportError::other, false));
  const bool head = request.method == "HEAD";
  bool stale = false;
  auto first = co_await exchange(impl_, **target, url, request, head, true, stale);
  if (first || !stale) co_return first;
  co_return co_await exchange(impl_, **target, url, request, head, false, stale);
}

Task<Result<StreamedResponse>> PooledClient::open(Request request, std::shared_ptr<web::BodySource> body,
                                                  std::optional<std::uint64_t> body_length) const {
  const std::string url = request.url;
  auto target = parse_target(url);
  if (!target) co_return fail(transport_failure(std::move(target).error(), url, TransportError::other, false));
  request.body.clear();
  auto message = build_message(request, *target);
  if (!message) co_return fail(transport_failure(std::move(message).error(), url, TransportError::other, false));
  co_return co_await exchange_streamed(impl_, *target, url, *message, std::move(body), body_length);
}

Task<Result<Response>> PooledClient::send(const Request& request) const {
  auto limit = impl_->options.max_body_bytes;
  if (request.max_body_bytes && (!limit || *request.max_body_bytes < *limit)) limit = request.max_body_bytes;
  if (!impl_->options.timeout && request.multipart.empty()) {
    auto target = cached_target(request.url);
    if (!target)
      co_return fail(transport_failure(std::move(target).error(), request.url, TransportError::other, false));
    if (auto checked = check_request_fields(request); !checked) {
      co_return fail(transport_failure(std::move(checked).error(), request.url, TransportError::other, false));
    }
    Response response;
    bool stale = false;
    auto done = co_await exchange_whole(impl_, **target, request, limit, true, response, stale);
    if (!done && stale) done = co_await exchange_whole(impl_, **target, request, limit, false, response, stale);
    if (!done) co_return fail(std::move(done).error());
    response.effective_url = request.url;
    co_return response;
  }
  CO_TRY(auto streamed, co_await open(request));
  CO_TRY(auto body, co_await streamed.body->read_all(limit));
  Response response;
  response.status = streamed.status;
  response.headers = std::move(streamed.headers);
  response.body = std::move(body);
  response.effective_url = request.url;
  co_return response;
}

bool is_plain_http(std::string_view url) { return url.size() > 7 && text::iequals_ascii(url.substr(0, 7), "http://"); }

std::shared_ptr<PooledClient> make_plain_http_client(const Client& client, rt::Executor executor) {
  const auto& shared = client.options();
  PooledClientOptions options;
  options.timeout = shared.timeout;
  options.max_body_bytes = shared.max_body_bytes;
  options.allow_destination = shared.allow_destination;
  options.max_idle_per_host = 64;
  return std::make_shared<PooledClient>(std::move(executor), std::move(options));
}

Task<Result<Response>> send_plain_or_shared(const PooledClient* plain, const Client& shared, Request& request,
                                            bool last) {
  const auto for_shared = [&] { return last ? std::move(request) : request; };
  if (!plain || !is_plain_http(request.url)) co_return co_await shared.send(for_shared());
  auto answer = co_await plain->send(request);
  if (answer && shared.options().max_redirects > 0 && answer->status >= 300 && answer->status <= 399 &&
      answer->header("location")) {
    co_return co_await shared.send(for_shared());
  }
  co_return answer;
}

}  // namespace tarvion::http
