#include "platform/http_client.hpp"

#include "platform/text.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace tarvion::http {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kProtocols = "http,https";
// libcurl reads a connect time-out of 0 as its default of 300 s; this is the
// largest value it takes, about 24 days.
constexpr long kNoConnectLimitMs = INT_MAX;
// Connections kept open in the pool (the oldest idle one is closed past this).
constexpr long kMaxIdleConnections = 64;

// Quoted-string escaping of a multipart name or file name, as the HTML form
// submission algorithm does it.
std::string escape_disposition(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"')
      out += "%22";
    else if (c == '\r')
      out += "%0D";
    else if (c == '\n')
      out += "%0A";
    else
      out += c;
  }
  return out;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::string> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::optional<asio::ip::address> to_address(const curl_sockaddr* a) {
  if (a->family == AF_INET && a->addrlen >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
    std::memcpy(&in, &a->addr, sizeof in);
    return asio::ip::address_v4(ntohl(in.sin_addr.s_addr));
  }
  if (a->family == AF_INET6 && a->addrlen >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, &a->addr, sizeof in6);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), in6.sin6_addr.s6_addr, bytes.size());
    asio::ip::address_v6 v6(bytes, in6.sin6_scope_id);
    // A mapped address reaches the IPv4 host: judge it as that host.
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
    return v6;
  }
  return std::nullopt;
}

std::string gai_text(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (res != nullptr) ::freeaddrinfo(res);
  if (rc == 0) return {};
  if (rc == EAI_SYSTEM) return Report::errno_text(errno);
  return ::gai_strerror(rc);
}

std::optional<std::string> url_host(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::string> out;
  char* host = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    out = host;
    curl_free(host);
  }
  curl_url_cleanup(u);
  return out;
}

// Easy handles of finished requests, kept for the next ones (a fresh handle costs
// more than the whole request on a kept-alive connection). A handle comes back either
// still set up with the client's fixed options (see Multi::configure_fixed), so the
// next request only sets its own, or reset.
class EasyPool {
 public:
  struct Handle {
    CURL* easy = nullptr;
    bool configured = false;  // the client's fixed options are set
  };
  EasyPool() = default;
  EasyPool(const EasyPool&) = delete;
  EasyPool& operator=(const EasyPool&) = delete;
  ~EasyPool() {
    for (const Handle& h : idle_) curl_easy_cleanup(h.easy);
  }
  Handle take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        Handle h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return {curl_easy_init(), false};
  }
  /// `configured`: keep the fixed options; the options that point at the finished
  /// request's data are cleared either way (the method is set by every request).
  void give_back(CURL* e, bool configured) {
    if (configured) {
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
      curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{-1});
    } else {
      curl_easy_reset(e);
    }
    {
      std::lock_guard lock(mutex_);
      if (idle_.size() < kKeep) {
        idle_.push_back({e, configured});
        return;
      }
    }
    curl_easy_cleanup(e);
  }

 private:
  static constexpr std::size_t kKeep = 64;
  std::mutex mutex_;
  std::vector<Handle> idle_;
};

struct Multi;

// One request in flight: the easy handle and everything its callbacks fill in.
// Set up on the sender's thread, then touched only on its multi's strand until it
// completes.
struct Transfer {
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    // Clears or resets it: no option refers to ours any more.
    if (easy != nullptr) pool->give_back(easy, keep_configured);
    if (mime != nullptr) curl_mime_free(mime);
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }

  std::shared_ptr<EasyPool> pool;
  CURL* easy = nullptr;
  bool keep_configured = false;  // the handle goes back with its fixed options set
  curl_mime* mime = nullptr;
  curl_slist* header_list = nullptr;
  Request request;
  const ClientOptions* options = nullptr;
  Multi* owner = nullptr;
  bool head_request = false;

  Response response;
  bool headers_complete = false;  // the current answer's header block has ended
  bool body_too_large = false;
  std::optional<std::string> refused_address;
  char errbuf[CURL_ERROR_SIZE] = {};

  // Completion.
  std::function<void()> resume;  // the sender's completion handler
  rt::Executor handler_executor;
  asio::cancellation_slot slot;
  bool active = false;
  bool cancel_requested = false;
  bool completed = false;
  std::optional<Result<Response>> result;
  std::optional<std::string> dns_host;  // name resolution failed for this host
  std::optional<std::string> dns_text;  // the resolver's text for it
};

// The body cap of a transfer: the smaller of the client's and the request's.
std::optional<std::size_t> body_limit(const Transfer& t) {
  const auto& mine = t.options->max_body_bytes;
  const auto& asked = t.request.max_body_bytes;
  if (mine && asked) return std::min(*mine, *asked);
  return mine ? mine : asked;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (const auto limit = body_limit(*t); limit && t->response.body.size() + n > *limit) {
    t->body_too_large = true;
    return 0;  // CURLE_WRITE_ERROR
  }
  t->response.body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  auto& headers = t->response.headers;
  if (line.starts_with("HTTP/")) {
    // A new answer (a redirect hop, an interim 1xx or the final one).
    headers.clear();
    t->headers_complete = false;
    return n;
  }
  if (line.empty()) {
    t->headers_complete = true;
    return n;
  }
  if (t->headers_complete) return n;  // trailers
  if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
    headers.back().second += ' ';
    headers.back().second += trim_field_value(line);
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim_field_value(line.substr(colon + 1))));
  return n;
}

// A redirect hop begins: forget what the previous answer left behind. Called before
// each name resolution and each request sent on a (new or reused) connection.
void begin_hop(Transfer& t) {
  t.response.headers.clear();
  t.response.body.clear();
  t.headers_complete = false;
}

int on_prerequest(void* user, char*, char*, int, int) {
  begin_hop(*static_cast<Transfer*>(user));
  return CURL_PREREQFUNC_OK;
}

int on_resolver_start(void*, void*, void* user) {
  begin_hop(*static_cast<Transfer*>(user));
  return 0;
}

// Content codings libcurl decodes when asked to (it fails on any other).
bool body_was_decoded(const Transfer& t) {
  if (!t.options->decompress || t.head_request) return false;
  const unsigned s = t.response.status;
  if (s < 200 || s == 204 || s == 304) return false;
  return header_value(t.response.headers, "content-encoding").has_value();
}

void remove_headers(Headers& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const auto& h) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return text::iequals_ascii(h.first, n); });
  });
}

// One libcurl multi handle (its own connection pool and DNS cache) on its own strand.
struct Multi : std::enable_shared_from_this<Multi> {
  using Strand = asio::strand<rt::Executor>;

  // A socket of libcurl's, registered with the reactor. Connection sockets stay
  // registered while they sit idle in the pool (libcurl tells us when it closes
  // them); others, such as the resolver's wake-up pipe, only while watched.
  struct Watch {
    Watch(const Strand& s, curl_socket_t socket, bool is_connection)
        : fd(socket), descriptor(s), connection(is_connection) {}
    curl_socket_t fd;
    asio::posix::stream_descriptor descriptor;
    bool connection;
    int want = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
    bool reading = false;
    bool writing = false;
    bool removed = false;
  };

  Multi(rt::Executor executor, ClientOptions opts)
      : strand(asio::make_strand(std::move(executor))), options(std::move(opts)), timer(strand) {
    global_init();
    ca_file = env_path("SSL_CERT_FILE");
    ca_dir = env_path("SSL_CERT_DIR");
    multi = curl_multi_init();
    if (multi != nullptr) {
      curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Multi::on_socket);
      curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
      curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Multi::on_timer);
      curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
      // libcurl's default keeps 4 idle connections per transfer in progress, so each
      // lull in concurrent traffic closes connections the next burst opens again.
      curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
    }
  }

  ~Multi() {
    // Every request holds the client, so none is in flight any more; this closes
    // the pooled connections.
    if (multi != nullptr) curl_multi_cleanup(multi);
    for (auto& [fd, w] : watches) forget(*w);
  }

  Strand strand;
  ClientOptions options;
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_dir;
  CURLM* multi = nullptr;
  asio::steady_timer timer;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
  std::shared_ptr<EasyPool> easy_pool = std::make_shared<EasyPool>();
  bool driving = false;    // inside a libcurl call made from drive()
  bool run_again = false;  // libcurl asked for an immediate time-out call meanwhile
  std::optional<std::chrono::steady_clock::time_point> wanted_timeout;  // libcurl's time-out
  bool timer_armed = false;                                             // a wait on `timer` is pending
  std::atomic<unsigned> in_flight{0};  // requests sent through this multi, not yet answered

  static Task<Result<Response>> run(std::shared_ptr<Multi> self, Request request);

  /// Sets the options every request of this client shares.
  void configure_fixed(CURL* e);
  Status prepare(Transfer& t, Request request);
  void start(const std::shared_ptr<Transfer>& t);
  void cancel(const std::shared_ptr<Transfer>& t);
  void finish(Transfer& t, CURLcode code);
  void complete(Transfer& t);

  // --- libcurl multi driving; everything below runs on the strand ---

  // Makes a libcurl call, then the immediate time-out calls it asked for meanwhile
  // (fewer hops than posting them), then hands finished transfers back.
  template <class F>
  void drive(F&& call) {
    driving = true;
    call();
    for (int i = 0; i < 4 && run_again; ++i) {
      run_again = false;
      int running = 0;
      curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    driving = false;
    if (run_again) {
      run_again = false;
      post_timeout_action();
    }
    collect_done();
  }

  void act(curl_socket_t fd, int mask) {
    drive([&] {
      int running = 0;
      curl_multi_socket_action(multi, fd, mask, &running);
    });
  }

  void post_timeout_action() {
    asio::post(strand, [weak = weak_from_this()] {
      if (auto s = weak.lock()) s->act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  std::shared_ptr<Watch> watch_socket(curl_socket_t fd, bool connection) {
    auto w = std::make_shared<Watch>(strand, fd, connection);
    boost::system::error_code ec;
    w->descriptor.assign(fd, ec);
    if (ec) return nullptr;
    watches[fd] = w;
    return w;
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<Multi*>(user);
    auto it = self->watches.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it == self->watches.end()) return 0;
      if (it->second->connection) {
        it->second->want = 0;
      } else {
        forget(*it->second);
        self->watches.erase(it);
      }
      return 0;
    }
    std::shared_ptr<Watch> w = it != self->watches.end() ? it->second : self->watch_socket(fd, false);
    if (!w) return -1;
    w->want = what;
    self->arm(w);
    return 0;
  }

  // libcurl moves its time-out on nearly every call it gets. Re-arming the timer each
  // time would cost a timer-queue update (and a timerfd call) per move, so the timer
  // only ever moves earlier: when it fires before the time-out libcurl wants now, it
  // waits again for that one, and when libcurl wants none any more it does nothing.
  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<Multi*>(user);
    if (timeout_ms < 0) {
      self->wanted_timeout.reset();
      return 0;
    }
    if (timeout_ms == 0) {
      self->wanted_timeout.reset();
      if (self->driving) {
        self->run_again = true;
      } else {
        self->post_timeout_action();
      }
      return 0;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    self->wanted_timeout = deadline;
    if (!self->timer_armed || self->timer.expiry() > deadline) self->arm_timer(deadline);
    return 0;
  }

  void arm_timer(std::chrono::steady_clock::time_point deadline) {
    timer_armed = true;
    timer.expires_at(deadline);
    timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto s = weak.lock()) s->on_timer_fired();
    });
  }

  void on_timer_fired() {
    timer_armed = false;
    if (!wanted_timeout) return;
    if (*wanted_timeout > std::chrono::steady_clock::now()) {
      arm_timer(*wanted_timeout);
      return;
    }
    wanted_timeout.reset();
    act(CURL_SOCKET_TIMEOUT, 0);
  }

  // The pool's connection sockets come from here, so the destination check sits
  // right before connect().
  static curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(user);
    t->headers_complete = false;
    if (purpose == CURLSOCKTYPE_IPCXN && t->options->allow_destination) {
      auto ip = to_address(address);
      if (!ip || !t->options->allow_destination(*ip)) {
        if (!t->refused_address) t->refused_address = ip ? ip->to_string() : std::string("(unknown family)");
        return CURL_SOCKET_BAD;
      }
    }
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    if (!t->owner->watch_socket(fd, true)) {
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
    return fd;
  }

  static int on_close_socket(void* user, curl_socket_t fd) {
    auto* self = static_cast<Multi*>(user);
    if (auto it = self->watches.find(fd); it != self->watches.end()) {
      forget(*it->second);
      self->watches.erase(it);
    }
    return ::close(fd);
  }

  static void forget(Watch& w) {
    w.removed = true;
    // Only stop watching: the socket is libcurl's to close.
    (void)w.descriptor.release();
  }

  // Starts the waits libcurl wants. Each new wait re-arms the descriptor in the
  // reactor (EPOLL_CTL_MOD), which reports a socket that is ready already, and
  // serve() starts a new wait after every action: so data libcurl left unread is
  // reported again, as a level-triggered poll would.
  void arm(const std::shared_ptr<Watch>& w) {
    if ((w->want & CURL_POLL_IN) && !w->reading) {
      w->reading = true;
      w->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                               [weak = weak_from_this(), w](boost::system::error_code ec) {
                                 w->reading = false;
                                 if (auto s = weak.lock()) s->on_ready(w, CURL_POLL_IN, ec);
                               });
    }
    if ((w->want & CURL_POLL_OUT) && !w->writing) {
      w->writing = true;
      w->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                               [weak = weak_from_this(), w](boost::system::error_code ec) {
                                 w->writing = false;
                                 if (auto s = weak.lock()) s->on_ready(w, CURL_POLL_OUT, ec);
                               });
    }
  }

  void on_ready(const std::shared_ptr<Watch>& w, int direction, boost::system::error_code ec) {
    if (w->removed || ec == asio::error::operation_aborted) return;
    if (ec) {
      serve(w, CURL_CSELECT_ERR);
    } else if (w->want & direction) {
      serve(w, direction == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
    }
  }

  void serve(const std::shared_ptr<Watch>& w, int mask) {
    if (w->removed || w->want == 0) return;
    act(w->fd, mask);
    if (!w->removed) arm(w);
  }

  void collect_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode code = msg->data.result;
      curl_multi_remove_handle(multi, easy);
      auto it = active.find(easy);
      if (it == active.end()) continue;
      auto t = std::move(it->second);
      active.erase(it);
      t->active = false;
      finish(*t, code);
      complete(*t);
    }
  }
};

}  // namespace

void Multi::configure_fixed(CURL* e) {
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, kProtocols.data());
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols.data());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &on_prerequest);
  curl_easy_setopt(e, CURLOPT_RESOLVER_START_FUNCTION, &on_resolver_start);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Multi::on_open_socket);
  // Pooled connections outlive the transfer that opened them: close through the client.
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Multi::on_close_socket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
  if (options.max_redirects > 0) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
  }
  if (options.decompress) {
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  } else {
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }
  if (options.timeout) {
    const long ms =
        static_cast<long>(std::clamp<std::chrono::milliseconds::rep>(options.timeout->count(), 1, kNoConnectLimitMs));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, ms);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, ms);
  } else {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kNoConnectLimitMs);
  }
  if (ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, ca_file->c_str());
  if (ca_dir) curl_easy_setopt(e, CURLOPT_CAPATH, ca_dir->c_str());
}

Status Multi::prepare(Transfer& t, Request request) {
  t.request = std::move(request);
  t.options = &options;
  t.owner = this;
  Request& r = t.request;
  TRY_VOID(check_request_fields(r));
  if (multi == nullptr) return fail("HTTP client unavailable");
  t.pool = easy_pool;
  const EasyPool::Handle handle = easy_pool->take();
  t.easy = handle.easy;
  if (t.easy == nullptr) return fail("HTTP client unavailable");
  CURL* e = t.easy;
  if (!handle.configured) configure_fixed(e);

  // The request's own options; every one a previous request may have set is set
  // again (the method ones below included).
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(e, CURLOPT_RESOLVER_START_DATA, &t);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);

  // Method and body.
  const bool has_body = !r.body.empty() || !r.multipart.empty();
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);  // no body, no HEAD
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
  if (r.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    t.head_request = true;
  } else if (r.method != "GET" || has_body) {
    if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    if (!r.multipart.empty()) {
      t.mime = curl_mime_init(e);
      for (const auto& part : r.multipart) {
        curl_mimepart* p = curl_mime_addpart(t.mime);
        curl_mime_data(p, part.data.data(), part.data.size());
        // The disposition is written here rather than from curl_mime_name/filename:
        // given a file name, libcurl would add a Content-Type guessed from it.
        std::string disposition = "Content-Disposition: form-data; name=\"" + escape_disposition(part.name) + "\"";
        if (part.filename) disposition += "; filename=\"" + escape_disposition(*part.filename) + "\"";
        if (!is_field_value(disposition) || (part.content_type && !is_field_value(*part.content_type))) {
          return fail("invalid multipart part");
        }
        curl_slist* part_headers = curl_slist_append(nullptr, disposition.c_str());
        curl_mime_headers(p, part_headers, 1);
        if (part.content_type) curl_mime_type(p, part.content_type->c_str());
      }
      curl_easy_setopt(e, CURLOPT_MIMEPOST, t.mime);
    } else if (r.method == "POST" || has_body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
    }
  }

  // Header fields. libcurl frames the body itself, so a caller's Content-Length is
  // not passed on; "Name;" is libcurl's spelling of a field with an empty value.
  bool has_content_type = false;
  for (const auto& [name, value] : r.headers) {
    if (text::iequals_ascii(name, "content-length")) continue;
    if (text::iequals_ascii(name, "content-type")) has_content_type = true;
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    t.header_list = curl_slist_append(t.header_list, line.c_str());
  }
  // No "Expect: 100-continue" round trip, and no form Content-Type libcurl would
  // invent for a plain body.
  t.header_list = curl_slist_append(t.header_list, "Expect:");
  if (!has_content_type && r.multipart.empty()) t.header_list = curl_slist_append(t.header_list, "Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
  // A handle that carried a form is reset: its form options refer to our parts.
  t.keep_configured = t.mime == nullptr;
  return {};
}

void Multi::start(const std::shared_ptr<Transfer>& t) {
  if (t->cancel_requested) {
    t->result = fail(transport_failure(failure::cancelled(), t->request.url, TransportError::cancelled, false));
    complete(*t);
    return;
  }
  t->active = true;
  active.emplace(t->easy, t);
  CURLMcode added = CURLM_OK;
  drive([&] { added = curl_multi_add_handle(multi, t->easy); });
  if (added != CURLM_OK) {
    active.erase(t->easy);
    t->active = false;
    t->result =
        fail(transport_failure(Report("HTTP client unavailable"), t->request.url, TransportError::other, false));
    complete(*t);
  }
}

void Multi::cancel(const std::shared_ptr<Transfer>& t) {
  if (t->completed) return;
  if (!t->active) {
    t->cancel_requested = true;
    return;
  }
  active.erase(t->easy);
  t->active = false;
  drive([&] { curl_multi_remove_handle(multi, t->easy); });
  t->result =
      fail(transport_failure(failure::cancelled(), t->request.url, TransportError::cancelled, t->headers_complete));
  complete(*t);
}

void Multi::finish(Transfer& t, CURLcode code) {
  char* effective = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
  t.response.effective_url = effective != nullptr ? effective : t.request.url;

  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = static_cast<unsigned>(status);
    if (body_was_decoded(t)) remove_headers(t.response.headers, {"content-encoding", "content-length"});
    t.result = std::move(t.response);
    return;
  }

  long os_errno = 0;
  curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_errno);
  const std::string curl_text = t.errbuf[0] != '\0' ? std::string(t.errbuf) : curl_easy_strerror(code);
  auto os_or_curl = [&] { return os_errno != 0 ? Report::from_errno(static_cast<int>(os_errno)) : Report(curl_text); };

  TransportError kind = TransportError::other;
  std::optional<Report> cause;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      // The resolver's own text is looked up again by the sender, off the strand.
      kind = TransportError::dns;
      t.dns_host = url_host(t.response.effective_url);
      cause = failure::dns(curl_text);
      break;
    case CURLE_OPERATION_TIMEDOUT:
      kind = TransportError::timeout;
      cause = failure::timed_out();
      break;
    case CURLE_COULDNT_CONNECT:
      if (t.refused_address) {
        kind = TransportError::destination_refused;
        cause = failure::destination_refused(*t.refused_address);
      } else {
        kind = TransportError::connect;
        cause = os_or_curl();
      }
      break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      kind = TransportError::connect;
      cause = os_or_curl();
      break;
    case CURLE_WRITE_ERROR:
      if (t.body_too_large) {
        kind = TransportError::body_too_large;
        cause = failure::body_too_large(body_limit(t).value_or(0));
      } else {
        cause = Report(curl_text);
      }
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      kind = TransportError::too_many_redirects;
      cause = Report(fmt::format("too many redirects (at most {} are followed)", options.max_redirects));
      break;
    default: cause = Report(curl_text); break;
  }
  t.result = fail(transport_failure(std::move(*cause), t.response.effective_url, kind, t.headers_complete));
}

void Multi::complete(Transfer& t) {
  if (t.completed) return;
  t.completed = true;
  const rt::Executor executor = std::move(t.handler_executor);
  // A continuation: when the sender runs on this thread's context it resumes here
  // once the strand is done, without waking another thread.
  asio::defer(executor, [resume = std::move(t.resume), slot = t.slot]() mutable {
    if (slot.is_connected()) slot.clear();
    resume();
  });
}

namespace {

// Asks the resolver again for the failed name on the blocking pool, only to learn
// its error text, which libcurl does not pass on. (The callable captures only a
// pointer: GCC 12 destroys lambda temporaries with owning captures in a co_await
// expression twice.)
Task<void> lookup_failure_text(Transfer* t) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [t](auto handler) {
        auto executor = asio::prefer(rt::Executor(asio::get_associated_executor(handler)),
                                     asio::execution::outstanding_work.tracked);
        asio::post(rt::detail::blocking_pool(), [t, executor, h = std::move(handler)]() mutable {
          t->dns_text = gai_text(*t->dns_host);
          asio::post(executor, std::move(h));
        });
      },
      asio::use_awaitable);
}

}  // namespace

Task<Result<Response>> Multi::run(std::shared_ptr<Multi> self, Request request) {
  struct InFlight {
    std::atomic<unsigned>& count;
    explicit InFlight(std::atomic<unsigned>& c) : count(c) { count.fetch_add(1, std::memory_order_relaxed); }
    ~InFlight() { count.fetch_sub(1, std::memory_order_relaxed); }
  } in_flight_scope(self->in_flight);
  auto t = std::make_shared<Transfer>();
  CO_TRY_VOID(self->prepare(*t, std::move(request)).map_error([&](Report r) {
    return transport_failure(std::move(r), t->request.url, TransportError::other, false);
  }));

  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&self, &t](auto handler) {
        // Tracked, so the sender's context keeps running until the answer comes.
        t->handler_executor =
            asio::prefer(rt::Executor(asio::get_associated_executor(handler, self->strand.get_inner_executor())),
                         asio::execution::outstanding_work.tracked);
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          t->slot = slot;
          slot.assign(
              [weak_self = std::weak_ptr<Multi>(self), weak_t = std::weak_ptr<Transfer>(t)](asio::cancellation_type) {
                if (auto s = weak_self.lock()) {
                  asio::post(s->strand, [s, weak_t] {
                    if (auto tr = weak_t.lock()) s->cancel(tr);
                  });
                }
              });
        }
        auto held = std::make_shared<std::decay_t<decltype(handler)>>(std::move(handler));
        t->resume = [held] { std::move (*held)(); };
        asio::dispatch(self->strand, [self, t] { self->start(t); });
      },
      asio::use_awaitable);

  if (t->dns_host && !t->result->has_value()) {
    co_await lookup_failure_text(t.get());
    const std::string& text = *t->dns_text;
    if (!text.empty()) {
      t->result = fail(transport_failure(failure::dns(text), t->response.effective_url, TransportError::dns, false));
    }
  }
  co_return std::move(*t->result);
}

struct Client::Impl {
  std::vector<std::shared_ptr<Multi>> multis;  // never empty
};

namespace {

// Multi handles per client: enough to spread concurrent transfers over the runtime's
// threads, few enough that idle connections to one host stay few.
std::size_t multi_count() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4); }

// Transfers a multi takes before the next one is used.
constexpr unsigned kTransfersPerMulti = 2;

}  // namespace

Client::Client(rt::Executor executor, ClientOptions options) {
  impl_ = std::make_shared<Impl>();
  const std::size_t n = multi_count();
  impl_->multis.reserve(n);
  for (std::size_t i = 0; i < n; ++i) impl_->multis.push_back(std::make_shared<Multi>(executor, options));
}

Client::~Client() = default;

// The first multi with room, so requests made one after the other share one
// connection pool; when all are busy, the least busy one.
Task<Result<Response>> Client::send(Request request) const {
  const std::shared_ptr<Multi>* least = &impl_->multis.front();
  unsigned least_load = UINT_MAX;
  for (const auto& multi : impl_->multis) {
    const unsigned load = multi->in_flight.load(std::memory_order_relaxed);
    if (load < kTransfersPerMulti) return Multi::run(multi, std::move(request));
    if (load < least_load) {
      least_load = load;
      least = &multi;
    }
  }
  return Multi::run(*least, std::move(request));
}

Task<Result<Response>> Client::get(std::string url) const {
  Request r;
  r.url = std::move(url);
  return send(std::move(r));
}

namespace {
Task<Result<Response>> fail_now(Report report) { co_return fail(std::move(report)); }
}  // namespace

Task<Result<Response>> Client::post_json(std::string url, const nlohmann::json& body,
                                         std::optional<std::size_t> max_body_bytes) const {
  Request r;
  r.method = "POST";
  r.max_body_bytes = max_body_bytes;
  r.headers.emplace_back("Content-Type", "application/json");
  try {
    r.body = body.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail_now(
        transport_failure(Report(fmt::format("invalid JSON body: {}", e.what())), url, TransportError::other, false));
  }
  r.url = std::move(url);
  return send(std::move(r));
}

const ClientOptions& Client::options() const { return impl_->multis.front()->options; }

}  // namespace tarvion::http
