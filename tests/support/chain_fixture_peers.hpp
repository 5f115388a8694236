#pragma once
// Loopback test peers that answer from the shared mainnet fixtures:
//   - BeaconFixturePeer: a beacon API with the Capella light-client replies (bootstrap by
//     root, updates by period, finality and optimistic updates, the finalized header, the
//     head state's finality checkpoints);
//   - ExecutionFixturePeer: an execution JSON-RPC endpoint with block 21925176 and its
//     eth_getProof replies.
// Both record what reaches them and can be told to fail or to alter their answers.

#include "platform/runtime.hpp"
#include "platform/server.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarvion::test {

class BeaconFixturePeer {
 public:
  /// Root of the fixtures' bootstrap block ("0x" + hex).
  static std::string bootstrap_root();
  /// The epoch whose checkpoint that block is.
  static std::uint64_t bootstrap_epoch();
  /// Root and epoch of the finalized header of the fixtures' finality update.
  static std::string finality_root();
  static std::uint64_t finality_epoch();
  /// A unix time in the slot after the fixtures' newest signature (the clock to give the client).
  static std::int64_t fixture_now();
  /// Execution block number of the fixtures' optimistic head.
  static constexpr std::uint64_t kHeadBlockNumber = 17923113;

  explicit BeaconFixturePeer(rt::Executor executor);
  ~BeaconFixturePeer();

  /// http://127.0.0.1:PORT (the beacon API paths are served below it).
  std::string url() const;
  /// Targets of the requests seen, in order.
  std::vector<std::string> requests() const;
  /// The next `count` requests whose path (from "/eth/v1/", query left off) starts with
  /// `path_prefix` are answered 503.
  void fail_next(unsigned count, std::string path_prefix = "");
  /// Bodies a hostile endpoint answers with (200, application/json): 60 MiB of a JSON
  /// array with its length announced; a JSON array nested a million levels deep; a JSON
  /// array that never ends; 6 MiB of empty arrays in one array (2 million values).
  enum class Hostile { huge, deep, endless, many_values };
  /// The next requests whose path starts with `path_prefix` get these bodies, one each.
  void serve_hostile(std::vector<Hostile> bodies, std::string path_prefix = "");
  /// The bootstrap of `root` is answered 200 with `body`, whatever it holds.
  void serve_bootstrap_body(std::string root, std::string body);
  /// The fixtures' bootstrap reply (JSON), as served for bootstrap_root().
  static std::string bootstrap_body();
  /// Whether the bootstrap of the fixtures' root is served (404 when not).
  void serve_bootstrap(bool serve);
  /// The status of a bootstrap that is not served (404 by default).
  void unserved_bootstrap_status(unsigned status);
  /// The finalized checkpoint the head state's finality_checkpoints reply names (default:
  /// the bootstrap's epoch and root).
  void report_finality(std::uint64_t epoch, std::string root);
  /// The root the finalized header reply names (default: the bootstrap root).
  void report_finalized_root(std::string root);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<web::Listener> listener_;
};

class ExecutionFixturePeer {
 public:
  /// Number and hash of the fixtures' block.
  static constexpr std::uint64_t kBlockNumber = 21925176;
  static std::string block_hash();
  /// The fixtures' block (an eth_getBlockByNumber result, transaction hashes only).
  static nlohmann::json block();
  /// The deposit contract (proof.json, with storage slot 1) and the block's fee recipient.
  static constexpr const char* kContract = "0x00000000219ab540356cbb839cbe05303d7705fa";
  static constexpr const char* kMiner = "0x4838b106fce9647bdf1e7877bf73ce8b0bad5f97";

  struct Seen {
    std::string method;
    nlohmann::ordered_json params;
  };
  /// Changes a result before it is sent (method, result).
  using Tamper = std::function<void(const std::string&, nlohmann::ordered_json&)>;

  explicit ExecutionFixturePeer(rt::Executor executor);
  ~ExecutionFixturePeer();

  std::string url() const;
  std::vector<Seen> requests() const;
  void tamper(Tamper tamper);
  /// The reply member eth_call answers with: {"result": ...} or {"error": ...}.
  void call_reply(nlohmann::ordered_json reply);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<web::Listener> listener_;
};

}  // namespace tarvion::test
