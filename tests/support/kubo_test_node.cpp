/*
 * Runs a Python test node as a child process and talks to it over HTTP with libcurl. The
 * constructor spawns the script with its stdout on a pipe and reads the first line as JSON to
 * learn the two ports, from which the other methods build their URLs. Raw calls hand back whatever
 * reply came, while the /test/ helpers throw unless the status is 2xx. Of the MFS helpers, reading
 * and listing turn a failure into an empty result and the others throw. The destructor terminates
 * the child and reaps it.
 */
#include "support/kubo_test_node.hpp"
#include "support/paths.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

// POSIX has the program declare this itself; it is passed on so that the node inherits the test's
// environment.
extern char** environ;

namespace tarvion::test {
namespace {

// libcurl may call this several times for one body, hence append. Returning anything but the full
// byte count would abort the transfer.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// Performs one request on a fresh handle. A `data_part` takes precedence over `method` and `body`:
// it is sent as a multipart POST with one part named "data". `body` is used only for a plain POST.
// A transport failure is not thrown but returned in `error`, possibly with part of a body already
// received.
NodeReply perform(const std::string& url, std::string_view method, const std::string* body,
                  const std::optional<std::string>& host, const std::optional<std::string>& data_part) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw std::runtime_error("curl_easy_init failed");
  NodeReply reply;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  // Bypasses proxies for all hosts, so an http_proxy variable in the environment can't divert
  // loopback requests.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  // A header name with nothing after the colon removes that header; otherwise libcurl may send
  // "Expect: 100-continue" with larger bodies and wait for the answer. Append takes the old list
  // and returns the new head, so ownership passes out by release and back by reset.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  if (host) headers.reset(curl_slist_append(headers.release(), ("Host: " + *host).c_str()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  if (data_part) {
    mime.reset(curl_mime_init(c));
    curl_mimepart* part = curl_mime_addpart(mime.get());
    curl_mime_name(part, "data");
    curl_mime_data(part, data_part->data(), data_part->size());
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
  } else if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so `body` must live until the transfer ends. The
    // explicit size below lets it contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body ? body->data() : "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body ? body->size() : 0));
  } else if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  }
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    reply.error = curl_easy_strerror(rc);
    return reply;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  char* ctype = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ctype);
  if (ctype) reply.content_type = ctype;
  char* location = nullptr;
  curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
  if (location) reply.location = location;
  return reply;
}

// Passes a 2xx reply through so that callers can chain on it. The exception text carries both the
// body and the transport error, as either may hold the reason.
NodeReply expect_ok(NodeReply reply, std::string_view what) {
  if (reply.status < 200 || reply.status > 299) {
    throw std::runtime_error(
        fmt::format("test node: {} failed (status {}): {}{}", what, reply.status, reply.body, reply.error));
  }
  return reply;
}

}  // namespace

std::string kubo_node_script() { return test::peers_dir() + "/kubo_node.py"; }
std::string fake_ipfs_program() { return test::peers_dir() + "/fake-ipfs"; }

std::string python_program() {
  if (access("/usr/bin/python3", X_OK) == 0) return "/usr/bin/python3";
  return "python3";
}

// Binds to port 0, notes the number the kernel chose and closes the socket without listening.
// Connections to it are then refused, but the port is not reserved: another process may take it
// later.
std::uint16_t closed_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error("bind failed");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

// Percent-encodes byte by byte, so "/ipfs/a b" becomes "%2Fipfs%2Fa%20b" and a UTF-8 "é" becomes
// "%C3%A9". The unsigned cast matters: isalnum is undefined for negative values, and a negative
// number would be formatted with a sign.
std::string query_escape(std::string_view value) {
  std::string out;
  for (const char c : value) {
    const auto ch = static_cast<unsigned char>(c);
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

NodeReply http_request(const std::string& url, std::string_view method, const std::string& body,
                       const std::optional<std::string>& host) {
  return perform(url, method, &body, host, std::nullopt);
}

KuboTestNode::KuboTestNode(KuboTestNodeOptions options) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const std::string python = python_program();
  const std::string script = kubo_node_script();
  const std::string api = std::to_string(options.api_port);
  const std::string gateway = std::to_string(options.gateway_port);
  std::vector<std::string> args = {python,           script,  "serve",     "--api-port",   api,
                                   "--gateway-port", gateway, "--version", options.version};
  if (options.offline) args.push_back("--offline");
  // These pointers refer into the strings of `args`, which must stay unchanged until the spawn;
  // the null entry ends the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const int rc = posix_spawnp(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's copy of the write end closed, a child that dies early gives end of file at
  // once; otherwise the loop below would wait out its deadline.
  close(fds[1]);
  // posix_spawnp returns the error number itself, so the text is made from `rc` and not from
  // errno.
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error(fmt::format("cannot start the test node: {}", std::strerror(rc)));
  }

  // The first stdout line is {"api_port": N, "gateway_port": M, ...}.
  std::string line;
  // One deadline covers all reads, since the line may arrive in pieces: after 15 s of waiting, the
  // next poll gets at most 5000 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  try {
    // After a timeout or early end of file there is no newline, so the whole text is parsed; an
    // empty or cut-off line throws and takes the same path as a missing key.
    const auto ports = nlohmann::json::parse(line.substr(0, line.find('\n')));
    api_port_ = ports.at("api_port").get<std::uint16_t>();
    gateway_port_ = ports.at("gateway_port").get<std::uint16_t>();
  } catch (const std::exception& e) {
    // A constructor that throws gets no destructor call, so the child has to be stopped here.
    stop();
    throw std::runtime_error(fmt::format("the test node did not report its ports ({}): {}", e.what(), line));
  }
}

KuboTestNode::~KuboTestNode() { stop(); }

// Can be called repeatedly, as `pid_` becomes -1 once the child is gone. The guard also keeps that
// -1 away from kill, where it would signal every process the user may signal. SIGTERM gets 100
// polls 20 ms apart, about 2 s, before SIGKILL.
void KuboTestNode::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, so it counts as stopped.
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGKILL);
  // SIGKILL can't be ignored, so this blocking wait ends, and it leaves no zombie behind.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string KuboTestNode::base_url() const { return fmt::format("http://127.0.0.1:{}", api_port_); }
std::string KuboTestNode::gateway_url() const { return fmt::format("http://127.0.0.1:{}", gateway_port_); }

// The query is appended as it stands, so callers must escape its values first. The reply is
// returned unchecked, which lets tests look at error statuses.
NodeReply KuboTestNode::rpc(const std::string& cmd_and_query, const std::optional<std::string>& data_part) const {
  return perform(base_url() + "/api/v0/" + cmd_and_query, "POST", nullptr, std::nullopt, data_part);
}

// `host` changes only the Host header; the connection still goes to the loopback gateway, so
// host-based routing can be tested without DNS.
NodeReply KuboTestNode::gateway_get(const std::string& path, const std::optional<std::string>& host) const {
  return perform(gateway_url() + path, "GET", nullptr, host, std::nullopt);
}

NodeReply KuboTestNode::test_call(const std::string& name_and_query, const std::string& body) const {
  return expect_ok(http_request(base_url() + "/test/" + name_and_query, "POST", body), name_and_query);
}

nlohmann::json KuboTestNode::log() const { return test_call("log").json(); }

// Fetches the log afresh and keeps its order. An entry without "cmd" counts as having an empty
// one.
std::vector<nlohmann::json> KuboTestNode::calls(std::string_view cmd) const {
  std::vector<nlohmann::json> out;
  for (const auto& entry : log()) {
    if (entry.value("cmd", "") == cmd) out.push_back(entry);
  }
  return out;
}

void KuboTestNode::clear_log() const { test_call("log/clear"); }

// The command "files/ls" with status 500, count 1 and delay 0 gives
// "fail?cmd=files%2Fls&status=500&count=1&delay_ms=0". Optional fields are appended only when set,
// so an empty message is still sent and differs from none.
void KuboTestNode::inject(const NodeFault& fault) const {
  std::string q = "fail?cmd=" + query_escape(fault.cmd) + "&status=" + std::to_string(fault.status) +
                  "&count=" + std::to_string(fault.count) + "&delay_ms=" + std::to_string(fault.delay_ms);
  if (fault.arg) q += "&arg=" + query_escape(*fault.arg);
  if (fault.message) q += "&message=" + query_escape(*fault.message);
  if (fault.body) q += "&body=" + query_escape(*fault.body);
  if (fault.content_type) q += "&content_type=" + query_escape(*fault.content_type);
  if (fault.drop) q += "&drop=1";
  test_call(q);
}

void KuboTestNode::clear_faults() const { test_call("faults/clear"); }

std::string KuboTestNode::add_file(const std::string& content) const {
  // The nested braces make an object, {"file": "..."}. dump() throws on invalid UTF-8, so
  // `content` must be valid text; mfs_write sends raw bytes instead.
  const nlohmann::json spec = {{"file", content}};
  return test_call("add", spec.dump()).json().at("Cid").get<std::string>();
}

std::string KuboTestNode::add_directory(const std::map<std::string, std::string>& files) const {
  const nlohmann::json spec = {{"files", files}};
  return test_call("add", spec.dump()).json().at("Cid").get<std::string>();
}

void KuboTestNode::set_ipns(const std::string& name, const std::string& path) const {
  test_call("ipns?name=" + query_escape(name) + "&path=" + query_escape(path));
}

nlohmann::json KuboTestNode::state() const { return test_call("state").json(); }

void KuboTestNode::mfs_write(const std::string& path, const std::string& content) const {
  // The content travels as the multipart "data" part. Asking for truncation keeps a shorter text
  // from leaving the tail of a longer old one.
  expect_ok(rpc("files/write?arg=" + query_escape(path) + "&create=true&truncate=true&parents=true", content),
            "files/write " + path);
}

void KuboTestNode::mfs_mkdir(const std::string& path) const {
  expect_ok(rpc("files/mkdir?arg=" + query_escape(path) + "&parents=true"), "files/mkdir " + path);
}

void KuboTestNode::mfs_cp(const std::string& from, const std::string& to) const {
  // Both paths use the parameter name "arg", so their order alone tells source from destination.
  expect_ok(rpc("files/cp?arg=" + query_escape(from) + "&arg=" + query_escape(to) + "&parents=true"),
            "files/cp " + from + " " + to);
}

// Any reply outside 2xx gives nullopt, so a missing file looks the same as another failure, while
// an existing empty file gives "".
std::optional<std::string> KuboTestNode::mfs_read(const std::string& path) const {
  NodeReply reply = rpc("files/read?arg=" + query_escape(path));
  if (reply.status < 200 || reply.status > 299) return std::nullopt;
  return reply.body;
}

nlohmann::json KuboTestNode::mfs_stat(const std::string& path) const {
  return expect_ok(rpc("files/stat?arg=" + query_escape(path) + "&with-local=true"), "files/stat " + path).json();
}

std::vector<std::string> KuboTestNode::mfs_ls(const std::string& path) const {
  NodeReply reply = rpc("files/ls?arg=" + query_escape(path));
  std::vector<std::string> names;
  if (reply.status < 200 || reply.status > 299) return names;
  const auto body = reply.json();
  // Covers an "Entries" that is absent or null, as for an empty directory. The result is then the
  // same empty list as after a failed call.
  if (!body.contains("Entries") || !body["Entries"].is_array()) return names;
  for (const auto& e : body["Entries"]) names.push_back(e.at("Name").get<std::string>());
  return names;
}

}  // namespace tarvion::test
