/*
 * Turns handlers' answers into framed HTTP/1.x responses, picks routes by path and method, and
 * runs the accept loop of a TCP listener that can be stopped. A request header goes through a
 * Service, possibly wrapped by local_programs_only or backed by RouteTable::match, and yields an
 * Endpoint whose Response is later completed by finalize_response, prepare_streamed_header or
 * whole_answer_head. Listener::bind must come before serve(), which accepts on a strand and gives
 * each served socket its own coroutine. The flags and connection list shared by serve(), stop(),
 * stopped() and those coroutines sit behind mutex_, and the last change that ends everything wakes
 * the waiters in stopped().
 */
#include "platform/impl/server.hpp"

#include "platform/log.hpp"
#include "platform/url.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>

#include <fmt/ostream.h>

namespace tarvion::web {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::string_view kServerLog = "tarvion::web";

/// The `date` value of the current second, formatted once per second and thread.
std::string_view current_http_date() {
  // Fixed English names, because the header's format must not follow the process locale. For 6
  // November 1994, tm_wday 0 gives "Sun", tm_mon 10 gives "Nov" and tm_year 94 gives 1994.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The clock does not return -1 in normal use, so a thread's first call formats the text. Being
  // thread_local, the cache needs no lock.
  thread_local std::time_t cached_second = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    text = fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                       tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_second = now;
  }
  // The view points into this thread's cache and is overwritten by a call in a later second, so
  // copy it before any suspension point. http_date_now does so for outside callers.
  return text;
}

// Looks through the comma-separated tokens of the Connection value, ignoring case, so "keep-alive,
// Close" counts as close. It lets a handler end the connection by setting the header itself.
bool connection_says_close(const Response& response) {
  auto it = response.find(beast_http::field::connection);
  if (it == response.end()) return false;
  for (auto token : beast_http::token_list{it->value()}) {
    if (boost::beast::iequals(token, "close")) return true;
  }
  return false;
}

// Both places must be emptied: payload() prefers static_body, so clearing the string alone would
// still leave the static bytes to be sent.
void clear_payload(Response& response) {
  response.body().clear();
  response.static_body = {};
}

}  // namespace

Response make_response(beast_http::status status, std::string body) {
  // 11 is HTTP/1.1 in Beast's numbering; the framing functions replace it with the version being
  // answered.
  Response response{status, 11};
  response.body() = std::move(body);
  return response;
}

Endpoint answer_with(Response response) {
  // The lambda keeps one Response and passes a copy to respond() on each call, so the endpoint can
  // be invoked repeatedly with the same answer.
  return Endpoint{BodyPolicy{kDefaultBodyLimit, BodyPolicy::OverLimit::empty_body},
                  [response = std::move(response)](Request) { return detail::respond(response); }};
}

bool is_loopback_host(std::string_view host) {
  std::string_view name = host;
  // The last colon splits off a port: "localhost:8080" gives name "localhost" and port "8080". A
  // value ending in ']' is a bare IPv6 literal whose colons belong to the address, so "[::1]"
  // stays whole while "[::1]:80" is split.
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos && !host.ends_with(']')) {
    const auto port = host.substr(colon + 1);
    // A colon must be followed by one to five digits; "localhost:" and "localhost:x" are refused
    // rather than treated as having no port.
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    name = host.substr(0, colon);
  }
  return name == "127.0.0.1" || name == "[::1]" || boost::beast::iequals(name, "localhost");
}

bool is_extension_origin(std::string_view origin) {
  static constexpr std::string_view kSchemes[] = {"chrome-extension", "moz-extension", "safari-web-extension"};
  const auto mark = origin.find("://");
  if (mark == std::string_view::npos) return false;
  const auto scheme = origin.substr(0, mark);
  const auto name = origin.substr(mark + 3);
  const bool known = std::any_of(std::begin(kSchemes), std::end(kSchemes),
                                 [&](std::string_view s) { return boost::beast::iequals(scheme, s); });
  return known && !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
         });
}

Service local_programs_only(Service service) {
  return [service = std::move(service)](const RequestHeader& header) -> Endpoint {
    const auto hosts = header.equal_range(beast_http::field::host);
    // The count is tested first, so the iterator is dereferenced only when exactly one Host field
    // exists.
    bool admitted = std::distance(hosts.first, hosts.second) == 1 &&
                    is_loopback_host(std::string_view(hosts.first->value().data(), hosts.first->value().size()));
    // Origin is optional, so a request without one keeps the Host verdict. If there are several,
    // one bad value is enough to refuse the request and end the loop.
    for (auto [it, end] = header.equal_range(beast_http::field::origin); admitted && it != end; ++it) {
      admitted = is_extension_origin(std::string_view(it->value().data(), it->value().size()));
    }
    if (admitted) return service(header);
    return Endpoint{BodyPolicy::ignored(),
                    [](Request) { return detail::respond(make_response(beast_http::status::forbidden, "Forbidden")); }};
  };
}

Response payload_too_large() {
  Response response =
      make_response(beast_http::status::payload_too_large, "Failed to buffer the request body: length limit exceeded");
  response.set(beast_http::field::content_type, "text/plain; charset=utf-8");
  return response;
}

Response refused_body_answer(const boost::system::error_code& error) {
  if (error == beast_http::error::body_limit) return payload_too_large();
  return detail::unreadable_body_answer(error);
}

std::string http_date_now() { return std::string(current_http_date()); }

// The status decides the framing before HEAD is considered, since 1xx, 204 and 304 carry no body
// whatever the method. The returned flag can only turn keep_alive from true to false, and the
// caller must act on it because the peer has been told the same in the header.
bool finalize_response(Response& response, bool head_request, unsigned version, bool keep_alive) {
  response.version(version == 10 ? 10 : 11);
  const unsigned code = response.result_int();
  if (code < 200 || code == 204) {
    clear_payload(response);
    response.erase(beast_http::field::content_length);
    response.erase(beast_http::field::transfer_encoding);
  } else if (code == 304) {
    clear_payload(response);
    response.erase(beast_http::field::transfer_encoding);
  } else if (head_request) {
    response.erase(beast_http::field::transfer_encoding);
    // The length is measured before the payload is cleared, so HEAD reports what GET would send: a
    // 120-byte body gives "Content-Length: 120" and no bytes. A length the handler set itself is
    // kept.
    if (response.find(beast_http::field::content_length) == response.end()) {
      response.content_length(response.payload().size());
    }
    clear_payload(response);
  } else if (!response.static_body.empty()) {
    response.erase(beast_http::field::transfer_encoding);
    response.content_length(response.static_body.size());
  } else {
    response.prepare_payload();
  }
  if (response.find(beast_http::field::date) == response.end()) {
    response.set(beast_http::field::date, current_http_date());
  }
  keep_alive = keep_alive && !connection_says_close(response);
  response.keep_alive(keep_alive);
  return keep_alive;
}

namespace detail {

// Counterpart of finalize_response for an answer with a source: it sets the header only and leaves
// the source unread. Framing fields set by the handler are dropped first, so source_length alone
// decides: 500 gives "Content-Length: 500", while none gives chunked on HTTP/1.1 and a closing
// connection on 1.0.
bool prepare_streamed_header(Response& response, bool bodiless, bool head_request, unsigned version, bool keep_alive) {
  response.version(version == 10 ? 10 : 11);
  response.erase(beast_http::field::content_length);
  response.erase(beast_http::field::transfer_encoding);
  const unsigned code = response.result_int();
  if (bodiless) {
    // With no body to send, the length is stated only where it describes the body left out, that
    // is for HEAD or 304. 1xx and 204 must not carry one, even in answer to HEAD.
    if (response.source_length && (head_request || code == 304) && code >= 200 && code != 204) {
      response.content_length(*response.source_length);
    }
  } else if (response.source_length) {
    response.content_length(*response.source_length);
  } else if (version == 10) {
    keep_alive = false;  // the end of the body is the end of the connection
  } else {
    response.chunked(true);
  }
  if (response.find(beast_http::field::date) == response.end()) {
    response.set(beast_http::field::date, current_http_date());
  }
  keep_alive = keep_alive && !connection_says_close(response);
  response.keep_alive(keep_alive);
  return keep_alive;
}

// Writes the head straight into `out`, sparing the work of adding fields to the message and
// serializing it. That holds only while the handler set none of the four fields handled here;
// otherwise finalize_response does the work and its result is serialized. On the direct path the
// added fields exist only in `out`, not in `response`, so `out` must be sent as the head. The body
// to send afterwards is what payload() still holds.
bool whole_answer_head(std::string& out, Response& response, bool head_request, unsigned version, bool keep_alive) {
  // Status line and fields; false (at the first) when a field is one of those
  // finalize_response sets.
  const auto append_fields = [&out, &response] {
    const unsigned code = response.result_int();
    // Digits are taken apart arithmetically: version 11 gives '1' and '1', and 404 gives '4', '0',
    // '4'. This relies on a three-digit status.
    const char status_line[] = {'H',
                                'T',
                                'T',
                                'P',
                                '/',
                                static_cast<char>('0' + response.version() / 10),
                                '.',
                                static_cast<char>('0' + response.version() % 10),
                                ' ',
                                static_cast<char>('0' + code / 100),
                                static_cast<char>('0' + code / 10 % 10),
                                static_cast<char>('0' + code % 10),
                                ' '};
    out.assign(status_line, sizeof status_line);
    out += response.reason();
    out += "\r\n";
    for (const auto& field : response) {
      switch (field.name()) {
        case beast_http::field::content_length:
        case beast_http::field::transfer_encoding:
        case beast_http::field::date:
        case beast_http::field::connection: return false;
        default: break;
      }
      out += field.name_string();
      out += ": ";
      out += field.value();
      out += "\r\n";
    }
    return true;
  };
  // What finalize_response would add, in the order it would add them: the length, the
  // date, the connection's state where it differs from the version's default.
  const unsigned answered_version = response.version();
  // Set before append_fields runs, because the status line is built from the response's own
  // version.
  response.version(version == 10 ? 10 : 11);
  if (!append_fields()) {
    response.version(answered_version);
    keep_alive = finalize_response(response, head_request, version, keep_alive);
    // `out` holds a partial head at this point; resizing to the full size and copying over it
    // replaces that text.
    const HeadText text(response.base());
    out.resize(text.size());
    text.copy_to(out.data());
    return keep_alive;
  }
  const unsigned code = response.result_int();
  const bool has_length = code >= 200 && code != 204 && code != 304;
  if (has_length) {
    // A 64-bit size has at most 20 digits, so to_chars cannot run out of room.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, response.payload().size()).ptr;
    out += "Content-Length: ";
    out.append(digits, end);
    out += "\r\n";
  }
  // Must follow the length above, which is taken from the payload; for HEAD the length stays and
  // the bytes go.
  if (!has_length || head_request) clear_payload(response);
  out += "Date: ";
  out += current_http_date();
  out += "\r\n";
  if (response.version() == 10 && keep_alive) out += "Connection: keep-alive\r\n";
  if (response.version() == 11 && !keep_alive) out += "Connection: close\r\n";
  out += "\r\n";
  return keep_alive;
}

}  // namespace detail

// The category is compared first because the same number means something else in another category.
// These failures concern resources or one lost client, not the listening socket, so accepting
// again can succeed.
bool is_transient_accept_error(const error_code& error) {
  if (error.category() != boost::system::system_category()) return false;
  switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED: return true;
    default: return false;
  }
}

namespace detail {

// Checks the pattern and method before touching the tables, then files the method under its path
// and rebuilds the Allow text. Finish registration before matching starts: match() returns a view
// into that text, and entries can move as others are added.
void RouteTable::add(std::string_view pattern, std::optional<beast_http::verb> method, std::size_t handler,
                     BodyPolicy body) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument(fmt::format("route pattern must start with '/': {}", pattern));
  }
  if (method == beast_http::verb::unknown) throw std::invalid_argument("route method must be a known verb");
  const auto star = pattern.find('*');
  const bool catch_all = star != std::string_view::npos;
  if (catch_all && (pattern[star - 1] != '/' || pattern.find('/', star) != std::string_view::npos)) {
    throw std::invalid_argument(fmt::format("a catch-all must be the last segment: {}", pattern));
  }
  const std::string key(catch_all ? pattern.substr(0, star) : pattern);
  auto& entries = catch_all ? catch_alls_ : literals_;
  auto it = std::find_if(entries.begin(), entries.end(), [&](const PathEntry& e) { return e.pattern == key; });
  if (it == entries.end()) {
    entries.push_back(PathEntry{key, catch_all, {}, {}});
    // push_back may reallocate, so the iterator is taken anew.
    it = std::prev(entries.end());
  }
  PathEntry& entry = *it;
  for (const auto& existing : entry.methods) {
    // Two empty optionals compare equal, so a second `any` route on the same path is also a
    // duplicate.
    if (existing.method == method) {
      throw std::invalid_argument(fmt::format("route registered twice: {}", pattern));
    }
  }
  entry.methods.push_back(MethodEntry{method, handler, body});

  const bool has_head = std::any_of(entry.methods.begin(), entry.methods.end(),
                                    [](const MethodEntry& m) { return m.method == beast_http::verb::head; });
  // Rebuilt from scratch because a later HEAD route changes what was written for GET: GET then
  // POST gives "GET,HEAD,POST", and adding HEAD gives "GET,POST,HEAD". `any` routes add nothing,
  // since a path that has one never answers 405.
  entry.allow.clear();
  const auto append = [&](std::string_view name) {
    if (!entry.allow.empty()) entry.allow += ',';
    entry.allow += name;
  };
  for (const auto& m : entry.methods) {
    if (!m.method) continue;
    append(beast_http::to_string(*m.method));
    if (*m.method == beast_http::verb::get && !has_head) append("HEAD");
  }
  if (catch_all) {
    // Longest prefix first lets match() stop at its first hit: "/a/b/" is tried before "/a/".
    // Sorting moves the entries, so `entry` must not be used after this.
    std::stable_sort(catch_alls_.begin(), catch_alls_.end(),
                     [](const PathEntry& a, const PathEntry& b) { return a.pattern.size() > b.pattern.size(); });
  }
}

// Chooses the path first and the method second, without going back: a literal path lacking the
// method gives 405 even if a catch-all for the same path would accept it. A target from which no
// path can be split counts as not found.
RouteTable::Match RouteTable::match(std::string_view target, beast_http::verb method) const {
  const auto path = url::split_target(target).path;
  if (!path) return Match{};
  const PathEntry* entry = nullptr;
  for (const auto& e : literals_) {
    if (e.pattern == *path) {
      entry = &e;
      break;
    }
  }
  if (!entry) {
    for (const auto& e : catch_alls_) {
      if (path->size() > e.pattern.size() && path->starts_with(e.pattern)) {
        entry = &e;
        break;
      }
    }
  }
  if (!entry) return Match{};

  const MethodEntry* chosen = nullptr;
  const auto find = [&](auto&& pred) -> const MethodEntry* {
    for (const auto& m : entry->methods) {
      if (pred(m)) return &m;
    }
    return nullptr;
  };
  if (method != beast_http::verb::unknown) chosen = find([&](const MethodEntry& m) { return m.method == method; });
  // GET is tried for HEAD before the `any` route below, so a path with both answers HEAD through
  // its GET handler.
  if (!chosen && method == beast_http::verb::head) {
    chosen = find([](const MethodEntry& m) { return m.method == beast_http::verb::get; });
  }
  if (!chosen) chosen = find([](const MethodEntry& m) { return !m.method; });
  if (!chosen)
    return Match{Match::Kind::method_not_allowed, 0, BodyPolicy{kDefaultBodyLimit, BodyPolicy::OverLimit::empty_body},
                 entry->allow};
  return Match{Match::Kind::handler, chosen->handler, chosen->body, {}};
}

// Wraps a ready answer as a task. The parameter is taken by value so that it lives in the
// coroutine frame until the task is run.
Task<Response> respond(Response response) { co_return response; }

Response method_not_allowed(std::string_view allow) {
  Response response = make_response(beast_http::status::method_not_allowed);
  response.set(beast_http::field::allow, allow);
  return response;
}

bool is_parse_error(const error_code& error) {
  if (error.category() != beast_http::make_error_code(beast_http::error::bad_method).category()) return false;
  const auto value = static_cast<beast_http::error>(error.value());
  // Relies on the order of Beast's enumerators: the malformed-message errors form one run, while
  // header_limit lies outside it and is named separately. End of stream, a partial message and
  // body_limit are outside too and are not parse errors.
  return value == beast_http::error::header_limit ||
         (value >= beast_http::error::bad_line_ending && value <= beast_http::error::multiple_content_length);
}

Report connection_error(const error_code& error) {
  if (is_parse_error(error)) return Report(fmt::format("invalid HTTP request: {}", error.message()));
  if (error == beast_http::error::partial_message) return Report("connection closed before message completed");
  return Report::from_error_code(error);
}

// A TLS peer that drops the connection without a closing alert shows up as stream_truncated, which
// is treated here like a plain end of file.
bool is_peer_close(const error_code& error) {
  return error == boost::asio::error::eof || error == boost::asio::ssl::error::stream_truncated;
}

Response bad_request_answer(const error_code& error) {
  return make_response(error == beast_http::error::header_limit ? beast_http::status::request_header_fields_too_large
                                                                : beast_http::status::bad_request);
}

Response unreadable_body_answer(const error_code& error) {
  Response response =
      make_response(beast_http::status::bad_request, "Failed to buffer the request body: " + error.message());
  response.set(beast_http::field::content_type, "text/plain; charset=utf-8");
  return response;
}

// An HTTP/1.0 client does not know interim answers, so its Expect header is disregarded.
bool expects_continue(const RequestHeader& header) {
  if (header.version() < 11) return false;
  auto it = header.find(beast_http::field::expect);
  return it != header.end() && boost::beast::iequals(it->value(), "100-continue");
}

// Rethrows to recover the exception's type, so `error` must not be null. The text goes to the log
// only; the client gets a 500 with an empty body. Anything not derived from std::exception is
// logged as "unknown exception".
Response handler_failure_answer(std::exception_ptr error) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  log::error(kServerLog, "HTTP handler failed: {}", what);
  return make_response(beast_http::status::internal_server_error);
}

}  // namespace detail

// ---- Listener

Result<std::shared_ptr<Listener>> Listener::bind(rt::Executor executor, const tcp::endpoint& endpoint, Service service,
                                                 ListenerOptions options) {
  // The acceptor is built on the strand, so its completions are serialized with the close that
  // stop() posts there.
  auto strand = asio::make_strand(executor);
  tcp::acceptor acceptor(strand);
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // Must be set before bind to have an effect; it lets a restarted server take an address that
  // still has old connections winding down.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(Report::from_error_code(ec));
  // The constructor is private, which rules out make_shared. Shared ownership is required, since
  // serve() and stop() call shared_from_this().
  return std::shared_ptr<Listener>(new Listener(std::move(executor), std::move(strand), std::move(acceptor),
                                                std::move(service), std::move(options)));
}

Listener::Listener(rt::Executor executor, asio::strand<rt::Executor> strand, tcp::acceptor acceptor, Service service,
                   ListenerOptions options)
    : executor_(std::move(executor)),
      strand_(std::move(strand)),
      acceptor_(std::move(acceptor)),
      service_(std::move(service)),
      options_(std::move(options)) {
  error_code ec;
  // Asked from the socket rather than copied from the request, because binding port 0 makes the
  // system choose the real port.
  local_endpoint_ = acceptor_.local_endpoint(ec);
}

Listener::~Listener() = default;

// Call with mutex_ held. The accept loop and the connections end independently and in no fixed
// order, so all four conditions are needed.
bool Listener::finished_locked() const {
  return stop_called_ && acceptor_closed_ && !accepting_ && connections_.empty();
}

template <class F>
void Listener::update_and_notify(F update) {
  bool finished = false;
  {
    std::lock_guard lock(mutex_);
    update();
    finished = finished_locked();
  }
  // Outside the lock: a woken waiter may run inline and take it.
  if (finished) finished_.notify_waiters();
}

// `self` keeps the listener alive while the loop runs. A call after stop(), or during another
// serve(), returns success at once without accepting. accepting_ is cleared only after the loop
// has ended, so stopped() cannot complete before that.
Task<Status> Listener::serve() {
  auto self = shared_from_this();
  {
    std::lock_guard lock(mutex_);
    if (stop_called_ || accepting_) co_return Status{};
    accepting_ = true;
  }
  Status result = co_await asio::co_spawn(strand_, accept_loop(), asio::use_awaitable);
  update_and_notify([this] { accepting_ = false; });
  co_return result;
}

// Runs on strand_, from the accept loop or from the task stop() posts, and may run twice. The
// second run still matters: if the loop closed the acceptor after a failure, the later stop()
// relies on it to recheck the end condition and wake waiters.
void Listener::close_acceptor() {
  error_code ignored;
  acceptor_.close(ignored);
  update_and_notify([this] { acceptor_closed_ = true; });
}

Task<Status> Listener::accept_loop() {
  using namespace std::chrono_literals;
  constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
  while (true) {
    auto [ec, socket] = co_await acceptor_.async_accept(rt::connection_executor(executor_), kToken);
    if (ec) {
      // Closing the acceptor aborts a pending accept. If it was closed during the pause below, the
      // next accept fails with another error, so is_open() is checked as well; both count as a
      // normal stop.
      const bool stopped_here = ec == asio::error::operation_aborted || !acceptor_.is_open();
      if (!stopped_here && is_transient_accept_error(ec)) {
        log::warn(kServerLog, "Failed to accept connection on {}: {}", fmt::streamed(local_endpoint_),
                  Report::from_error_code(ec));
        // Without the pause, a shortage of descriptors would make accept fail again at once and
        // spin the loop.
        co_await rt::sleep_for(100ms);
        continue;
      }
      close_acceptor();
      if (stopped_here) co_return Status{};
      co_return fail(Report::from_error_code(ec).context("Failed to accept connection"));
    }
    if (options_.admit_peer) {
      error_code peer_ec;
      const auto peer = socket.remote_endpoint(peer_ec);
      // A peer whose address can no longer be read is refused as well, since admit_peer could not
      // judge it.
      if (peer_ec || !options_.admit_peer(peer)) {
        error_code ignored;
        socket.close(ignored);
        continue;
      }
    }
    // An answer written in pieces (a streamed body, a pipelined answer behind another)
    // would otherwise wait for the peer's delayed acknowledgement of the last one.
    error_code nodelay_ignored;
    socket.set_option(tcp::no_delay(true), nodelay_ignored);
    auto control = std::make_shared<detail::ConnectionControl>();
    {
      std::lock_guard lock(mutex_);
      // Testing the flag and adding to the list under one lock closes the gap with stop(): either
      // stop() finds this connection in its copy of the list, or the loop sees stop_called_ and
      // drops the socket.
      if (stop_called_) continue;  // the socket closes as it goes out of scope
      connections_.push_back(Live{control, socket.get_executor()});
    }
    // Taken before the call because the socket is moved in the same argument list, whose
    // evaluation order is not fixed.
    auto connection_executor = socket.get_executor();
    asio::co_spawn(connection_executor, run_connection(shared_from_this(), std::move(socket), std::move(control)),
                   asio::detached);
  }
}

// Takes its arguments by value so that the coroutine owns them; `self` keeps service_ and options_
// alive even if the owner drops the listener. Standard exceptions end here, so the removal below
// still runs and stopped() is not left waiting for this connection.
Task<void> Listener::run_connection(std::shared_ptr<Listener> self, tcp::socket socket,
                                    std::shared_ptr<detail::ConnectionControl> control) {
  try {
    auto status = co_await serve_connection(socket, self->service_, control.get(), self->options_.timeouts);
    if (!status) log::debug(kServerLog, "HTTP connection error: {}", status.error());
  } catch (const std::exception& e) {
    log::error(kServerLog, "HTTP connection failed: {}", e.what());
  }
  error_code ignored;
  socket.close(ignored);
  // Comes after the socket is closed, so an empty list means closed sockets. The entry is found by
  // its control pointer, which is unique to the connection.
  self->update_and_notify(
      [&] { self->connections_.remove_if([&](const Live& live) { return live.control == control; }); });
}

// Only starts the shutdown and returns without waiting; await stopped() for its end. The list is
// copied because connections remove themselves from it concurrently, and the shared pointers keep
// each control valid until its posted task has run.
Status Listener::stop() {
  std::vector<Live> live;
  {
    std::lock_guard lock(mutex_);
    if (stop_called_) return fail("server already stopped");
    stop_called_ = true;
    live.assign(connections_.begin(), connections_.end());
  }
  // acceptor_ belongs to strand_, so the close is posted rather than done on the calling thread.
  asio::post(strand_, [self = shared_from_this()] { self->close_acceptor(); });
  for (auto& connection : live) {
    connection.control->stop_requested = true;
    asio::post(connection.executor, [control = connection.control] {
      // Looked at on the connection's own executor, because the connection may have ended or begun
      // a request since the post. Only an idle one has its read cancelled, so a request in
      // progress is not cut off.
      if (control->alive && control->idle && control->cancel_read) control->cancel_read();
    });
  }
  return {};
}

Task<void> Listener::stopped() {
  while (true) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(mutex_);
      if (finished_locked()) co_return;
      // Read under the same lock as the condition, so a finish that comes between the unlock and
      // the wait counts as later than `seen` and is not missed. The loop then checks the condition
      // again.
      seen = finished_.epoch();
    }
    co_await finished_.wait_past(seen);
  }
}

}  // namespace tarvion::web
