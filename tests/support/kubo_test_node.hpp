#pragma once
// The Kubo-wire test node (tests/peers/kubo_node.py) as a C++ handle: starts it on
// free loopback ports (or fixed ones), reaches its RPC API, gateway, request log
// and fault injection, and stops it. Every helper call is blocking and throws
// std::runtime_error when the node cannot be reached, so a broken peer fails the
// test that uses it with a readable message.

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvion::test {

/// Path of tests/peers/kubo_node.py and of the launcher script tests/peers/fake-ipfs,
/// which answers `version --number`, `init` and `daemon [--offline]` like the node program.
std::string kubo_node_script();
std::string fake_ipfs_program();
/// The Python interpreter used for test peers (Debian's, else python3 on PATH).
std::string python_program();

/// A loopback port that nothing listens on (bound once, then released).
std::uint16_t closed_port();

/// A reply of the test node, or of any plain HTTP request made through these helpers.
struct NodeReply {
  long status = 0;  // 0: no reply (connection failed or dropped)
  std::string body;
  std::string content_type;
  std::string location;
  std::string error;  // transport error text when status is 0
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

/// A blocking HTTP request (POST unless `method` says otherwise); `host` sets the Host header.
NodeReply http_request(const std::string& url, std::string_view method = "POST", const std::string& body = {},
                       const std::optional<std::string>& host = {});

/// One reply the node should give instead of running the command.
struct NodeFault {
  std::string cmd;                 // "files/stat", ..., or "gateway"
  std::optional<std::string> arg;  // only calls with this arg (gateway: this path)
  unsigned status = 500;
  std::optional<std::string> message;  // Kubo error object {"Message": ...}
  std::optional<std::string> body;     // raw body instead of the error object
  std::optional<std::string> content_type;
  int count = 1;  // 0: every matching call
  unsigned delay_ms = 0;
  bool drop = false;  // close the connection without a reply
};

struct KuboTestNodeOptions {
  std::uint16_t api_port = 0;      // 0: a free port
  std::uint16_t gateway_port = 0;  // 0: a free port
  std::string version = "0.41.0";
  bool offline = false;
};

class KuboTestNode {
 public:
  /// Starts the node and waits for its bound ports.
  explicit KuboTestNode(KuboTestNodeOptions options = {});
  ~KuboTestNode();
  KuboTestNode(const KuboTestNode&) = delete;
  KuboTestNode& operator=(const KuboTestNode&) = delete;

  std::uint16_t api_port() const { return api_port_; }
  std::uint16_t gateway_port() const { return gateway_port_; }
  /// "http://127.0.0.1:<api port>", the form of the program's API base.
  std::string base_url() const;
  /// "http://127.0.0.1:<gateway port>".
  std::string gateway_url() const;
  pid_t pid() const { return pid_; }

  /// POST <base>/api/v0/<cmd_and_query> with an optional multipart body of one part "data".
  NodeReply rpc(const std::string& cmd_and_query, const std::optional<std::string>& data_part = std::nullopt) const;
  /// GET on the gateway, with an optional Host header (subdomain form).
  NodeReply gateway_get(const std::string& path, const std::optional<std::string>& host = {}) const;

  /// Every request seen so far (API and gateway), oldest first; see kubo_node.py for the shape.
  nlohmann::json log() const;
  /// The logged requests of one command ("files/write", "gateway", ...).
  std::vector<nlohmann::json> calls(std::string_view cmd) const;
  void clear_log() const;

  void inject(const NodeFault& fault) const;
  void clear_faults() const;

  /// Stores content without touching the MFS and returns its CID (CIDv1, base32).
  std::string add_file(const std::string& content) const;
  std::string add_directory(const std::map<std::string, std::string>& files) const;
  /// Publishes (empty path: removes) an IPNS name resolving to `path` ("/ipfs/<cid>").
  void set_ipns(const std::string& name, const std::string& path) const;
  /// Pins, provided CIDs, offline flag, the MFS tree.
  nlohmann::json state() const;

  /// MFS shortcuts over the real RPC calls; they throw on a non-2xx reply.
  void mfs_write(const std::string& path, const std::string& content) const;
  void mfs_mkdir(const std::string& path) const;
  void mfs_cp(const std::string& from, const std::string& to) const;
  /// The file's content, or nullopt when the node reports an error.
  std::optional<std::string> mfs_read(const std::string& path) const;
  nlohmann::json mfs_stat(const std::string& path) const;
  /// Entry names of a directory (empty when the node reports an error).
  std::vector<std::string> mfs_ls(const std::string& path) const;

  /// Ends the node (SIGTERM, then SIGKILL); later calls fail to connect.
  void stop();

 private:
  NodeReply test_call(const std::string& name_and_query, const std::string& body = {}) const;

  pid_t pid_ = -1;
  std::uint16_t api_port_ = 0;
  std::uint16_t gateway_port_ = 0;
};

/// Percent-encodes one query value.
std::string query_escape(std::string_view value);

}  // namespace tarvion::test
