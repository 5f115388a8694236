#include "light_client/verified_call.hpp"

#include "crypto/keccak.hpp"
#include "eth/json_rpc.hpp"
#include "eth/u256.hpp"
#include "evm/transaction.hpp"
#include "evm/word.hpp"
#include "light_client/execution_proof.hpp"
#include "platform/http_client.hpp"
#include "platform/json_record.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "platform/thread_stop.hpp"

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace tarvion::light_client {

std::string duration_text(std::chrono::milliseconds length) {
  const auto ms = length.count();
  return ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms);
}

namespace {

using ojson = nlohmann::ordered_json;
using eth::Address;
using eth::Bytes;
using eth::Hash32;
using eth::U256;

constexpr int kMaxRounds = 32;
/// Slots of one account carried from one block to the next (asked with its next proof).
constexpr std::size_t kMaxCarriedSlots = 64;
/// Proven code kept across blocks, by code hash.
constexpr std::size_t kMaxKeptCodes = 64;
/// Accounts that the upstream's own answer to a call names, proven with the call's next
/// fetch: the next call of a lookup is likely made on one of them.
constexpr std::size_t kMaxLikelyCallees = 4;
constexpr std::size_t kLikelyCalleeWords = 8;
/// Next calls of a lookahead whose access lists ride with one fetch.
constexpr std::size_t kMaxLookaheadCalls = 4;

tl::unexpected<CallFailure> failure(std::string message, std::int64_t code = -32000) {
  return tl::unexpected(CallFailure{code, std::move(message), std::nullopt, std::nullopt});
}
tl::unexpected<CallFailure> verification_failure(const std::string& what) {
  return failure("verification failed: " + what);
}

// The interpreter's threads. Never destroyed: a run may still be going while the
// process exits (rt::stop_all_threads stops them first where a program's main returns).
boost::asio::thread_pool& call_pool() {
  static auto* pool = [] {
    auto* made = new boost::asio::thread_pool(call_slots());
    rt::stop_at_exit(*made);
    return made;
  }();
  return *pool;
}
std::atomic<std::size_t> running_calls{0};
struct CountedRun {
  CountedRun() { running_calls.fetch_add(1); }
  ~CountedRun() { running_calls.fetch_sub(1); }
  CountedRun(const CountedRun&) = delete;
  CountedRun& operator=(const CountedRun&) = delete;
};

/// The places of the interpreter's threads that calls from outside may take, handed out
/// in the order asked for. A waiter that is cancelled leaves no trace.
class OutsideShare {
 public:
  explicit OutsideShare(std::size_t places) : free_(places) {}

  Task<void> acquire() {
    auto ex = co_await boost::asio::this_coro::executor;
    std::shared_ptr<rt::detail::WaitList::Entry> entry;
    {
      std::lock_guard lock(mutex_);
      if (free_ > 0 && waiters_.empty()) {
        --free_;
        co_return;
      }
      entry = waiters_.park(ex);
    }
    // Woken means handed the place; a waiter cancelled after that still holds it.
    co_await rt::detail::wait(mutex_, entry, [&] { waiters_.remove(entry); });
  }
  void release() {
    std::lock_guard lock(mutex_);
    if (!waiters_.wake_one()) ++free_;
  }

 private:
  std::mutex mutex_;
  std::size_t free_;
  rt::detail::WaitList waiters_;
};

OutsideShare& outside_share() {
  static auto* share = new OutsideShare(outside_call_slots());
  return *share;
}

/// A place of the outside share, given back when it goes.
class SharePlace {
 public:
  SharePlace() = default;
  SharePlace(const SharePlace&) = delete;
  SharePlace& operator=(const SharePlace&) = delete;
  ~SharePlace() {
    if (held_) outside_share().release();
  }
  void hold() { held_ = true; }

 private:
  bool held_ = false;
};

/// One call's wall-clock budget, ended early by its batch's. A timer on the call's
/// executor raises the flag the interpreter reads; between runs the call checks the
/// clock itself. Used by the call's own coroutine only.
class Budget {
 public:
  Budget(const rt::Executor& executor, std::chrono::milliseconds length, const CallContext& context)
      : deadline_(std::chrono::steady_clock::now() + length), timer_(executor) {
    message_ = "execution timed out after " + duration_text(length);
    if (context.batch_deadline && *context.batch_deadline < deadline_) {
      deadline_ = *context.batch_deadline;
      message_ = "batch timed out after " + duration_text(context.batch_budget);
    }
    timer_.expires_at(deadline_);
    timer_.async_wait([flag = stop_](const boost::system::error_code& ec) {
      if (!ec) flag->store(true, std::memory_order_relaxed);
    });
  }
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  const std::atomic<bool>* stop_flag() const { return stop_.get(); }
  /// Raises the flag now (the caller went away).
  std::function<void()> stopper() const {
    return [flag = stop_] { flag->store(true, std::memory_order_relaxed); };
  }
  bool spent() const { return std::chrono::steady_clock::now() >= deadline_; }
  rt::Duration left() const { return std::max<rt::Duration>(deadline_ - std::chrono::steady_clock::now(), {}); }
  tl::unexpected<CallFailure> timed_out() const {
    auto spent = failure(message_);
    spent.value().kind = eth::ChainReadFailureDetail(eth::ChainReadFailure::call_time_budget);
    return spent;
  }

 private:
  std::chrono::steady_clock::time_point deadline_;
  std::string message_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  boost::asio::steady_timer timer_;
};

struct ProvenAccount {
  evm::AccountInfo info;
  std::shared_ptr<const Bytes> code;  // once fetched and checked
  std::map<Hash32, U256> slots;
};

/// What an account held at the block asked about before: which slots its proof at the
/// next block asks for at once, and which kept code it likely runs.
struct CarriedAccount {
  Hash32 code_hash{};
  std::set<Hash32> slots;
};

/// What has been proven at one block.
struct ProvenBlock {
  Hash32 block_hash{};
  std::map<Address, ProvenAccount> accounts;
  std::map<std::uint64_t, Hash32> block_hashes;  // by number, checked along the parent links
  std::map<Address, CarriedAccount> carried;     // from the block before; only a guess of the keys
};

/// The interpreter's view of a ProvenBlock; reads take the executor's lock.
class ProvenSource final : public evm::StateSource {
 public:
  ProvenSource(const ProvenBlock& block, std::mutex& mutex) : block_(block), mutex_(mutex) {}
  std::optional<evm::AccountInfo> read_account(const Address& a) override {
    std::lock_guard lock(mutex_);
    auto it = block_.accounts.find(a);
    if (it == block_.accounts.end()) return std::nullopt;
    return it->second.info;
  }
  std::optional<U256> read_storage(const Address& a, const Hash32& key) override {
    std::lock_guard lock(mutex_);
    auto it = block_.accounts.find(a);
    if (it == block_.accounts.end()) return std::nullopt;
    auto s = it->second.slots.find(key);
    if (s == it->second.slots.end()) return std::nullopt;
    return s->second;
  }
  std::shared_ptr<const Bytes> read_code(const Address& a, const Hash32&) override {
    std::lock_guard lock(mutex_);
    auto it = block_.accounts.find(a);
    return it == block_.accounts.end() ? nullptr : it->second.code;
  }
  std::optional<Hash32> read_block_hash(std::uint64_t number) override {
    std::lock_guard lock(mutex_);
    auto it = block_.block_hashes.find(number);
    if (it == block_.block_hashes.end()) return std::nullopt;
    return it->second;
  }

 private:
  const ProvenBlock& block_;
  std::mutex& mutex_;
};

/// The keys one fetch asks for, by account.
struct Wanted {
  std::map<Address, std::set<Hash32>> slots;  // every account listed gets a proof
  std::set<Address> code;
  std::set<std::uint64_t> block_hashes;
  /// Likely next calls whose access lists (hints) ride with the fetch.
  std::vector<ojson> ahead;
  bool empty() const { return slots.empty() && code.empty() && block_hashes.empty() && ahead.empty(); }
  void merge(Wanted other) {
    for (auto& [a, keys] : other.slots) slots[a].insert(keys.begin(), keys.end());
    code.insert(other.code.begin(), other.code.end());
    block_hashes.insert(other.block_hashes.begin(), other.block_hashes.end());
    for (auto& c : other.ahead) ahead.push_back(std::move(c));
  }
};

CallResult<Address> address_field(const ojson& call, const char* name, bool& present) {
  present = false;
  if (!call.contains(name) || call[name].is_null()) return Address{};
  if (!call[name].is_string()) return failure(fmt::format("invalid params: {} must be a hex string", name), -32602);
  auto a = eth::parse_address(call[name].get<std::string>());
  if (!a) return failure(fmt::format("invalid params: {}: {}", name, a.error().alternate()), -32602);
  present = true;
  return *a;
}

CallResult<U256> quantity_field(const ojson& call, const char* name, U256 fallback) {
  if (!call.contains(name) || call[name].is_null()) return fallback;
  if (!call[name].is_string()) return failure(fmt::format("invalid params: {} must be a hex string", name), -32602);
  auto q = eth::parse_quantity(call[name].get<std::string>());
  if (!q) return failure(fmt::format("invalid params: {}: {}", name, q.error().alternate()), -32602);
  return *q;
}

/// The transaction a call object describes.
CallResult<evm::Transaction> transaction_of(const ojson& call, std::uint64_t gas_cap) {
  if (!call.is_object()) return failure("invalid params: the call must be an object", -32602);
  evm::Transaction tx;
  tx.type = 2;
  bool present = false;
  auto from = address_field(call, "from", present);
  if (!from) return tl::unexpected(from.error());
  tx.sender = *from;
  auto to = address_field(call, "to", present);
  if (!to) return tl::unexpected(to.error());
  if (present) tx.to = *to;
  auto gas = quantity_field(call, "gas", gas_cap);
  if (!gas) return tl::unexpected(gas.error());
  if (*gas > std::numeric_limits<std::uint64_t>::max()) return failure("invalid params: gas exceeds 64 bits", -32602);
  tx.gas_limit = std::min(static_cast<std::uint64_t>(*gas), gas_cap);
  auto value = quantity_field(call, "value", 0);
  if (!value) return tl::unexpected(value.error());
  tx.value = *value;
  const char* data_name = call.contains("input") && !call["input"].is_null() ? "input" : "data";
  if (call.contains(data_name) && !call[data_name].is_null()) {
    if (!call[data_name].is_string()) return failure("invalid params: data must be a hex string", -32602);
    auto d = eth::decode_hex(call[data_name].get<std::string>());
    if (!d) return failure("invalid params: data: " + d.error().alternate(), -32602);
    tx.data = std::move(*d);
  }
  if (call.contains("accessList") && call["accessList"].is_array()) {
    for (const auto& e : call["accessList"]) {
      evm::AccessListEntry entry;
      auto a = address_field(e, "address", present);
      if (!a) return tl::unexpected(a.error());
      entry.address = *a;
      if (e.contains("storageKeys") && e["storageKeys"].is_array()) {
        for (const auto& k : e["storageKeys"]) {
          auto w =
              k.is_string() ? eth::decode_hex_fixed<32>(k.get<std::string>()) : Result<Hash32>(fail("not a string"));
          if (!w) return failure("invalid params: storage key: " + w.error().alternate(), -32602);
          entry.keys.push_back(*w);
        }
      }
      tx.access_list.push_back(std::move(entry));
    }
  }
  return tx;
}

/// "execution reverted" and the reason of an Error(string) revert.
std::string revert_message(const Bytes& data) {
  std::string message = "execution reverted";
  if (data.size() < 4 + 64 || data[0] != 0x08 || data[1] != 0xc3 || data[2] != 0x79 || data[3] != 0xa0) return message;
  const eth::ByteView body(data.data() + 4, data.size() - 4);
  const U256 offset = eth::from_big_endian(body.subspan(0, 32));
  if (offset > body.size() || offset + 32 > body.size()) return message;
  const std::size_t off = static_cast<std::size_t>(offset);
  const U256 length = eth::from_big_endian(body.subspan(off, 32));
  if (length > body.size() - off - 32) return message;
  const auto text = eth::to_string(body.subspan(off + 32, static_cast<std::size_t>(length)));
  return message + ": " + text;
}

CallFailure failure_of(const evm::TxOutcome& out) {
  if (!out.invalid.empty()) return CallFailure{-32000, out.invalid, std::nullopt, std::nullopt};
  if (out.result.status == evm::ExecStatus::revert) {
    return CallFailure{3, revert_message(out.result.output), eth::to_hex_data(out.result.output), std::nullopt};
  }
  return CallFailure{-32000, evm::describe(out.result), std::nullopt, std::nullopt};
}

bool succeeded(const evm::TxOutcome& out) {
  return out.invalid.empty() && out.result.status == evm::ExecStatus::success;
}

}  // namespace

struct VerifiedExecutor::Impl {
  std::shared_ptr<const http::Client> client;
  std::string url;
  CallLimits limits;
  mutable std::mutex mutex;
  std::vector<std::shared_ptr<ProvenBlock>> blocks;      // the last two blocks asked about
  std::map<Hash32, std::shared_ptr<const Bytes>> codes;  // checked code by its hash, the last kMaxKeptCodes
  std::vector<Hash32> code_order;                        // oldest first
  std::atomic<std::uint64_t> next_id{1};

  std::shared_ptr<ProvenBlock> block_for(const ExecutionPayloadHeader& header) {
    std::lock_guard lock(mutex);
    for (auto& b : blocks) {
      if (b->block_hash == header.block_hash) return b;
    }
    auto b = std::make_shared<ProvenBlock>();
    b->block_hash = header.block_hash;
    if (header.block_number > 0) b->block_hashes[header.block_number - 1] = header.parent_hash;
    if (!blocks.empty()) {
      for (const auto& [address, account] : blocks.front()->accounts) {
        CarriedAccount& carried = b->carried[address];
        carried.code_hash = account.info.code_hash;
        for (const auto& [key, value] : account.slots) {
          if (carried.slots.size() == kMaxCarriedSlots) break;
          carried.slots.insert(key);
        }
      }
    }
    blocks.insert(blocks.begin(), b);
    if (blocks.size() > 2) blocks.pop_back();
    return b;
  }

  // One HTTP request carrying a JSON-RPC batch (the requests' texts); the replies by id.
  Task<CallResult<std::map<std::uint64_t, ojson>>> send_batch(const std::vector<std::string>& requests) {
    http::Request out;
    out.method = "POST";
    out.url = url;
    out.headers = {{"Content-Type", "application/json"}};
    out.body = "[";
    for (const auto& request : requests) {
      if (out.body.size() > 1) out.body += ',';
      out.body += request;
    }
    out.body += ']';
    auto sent = co_await client->send(std::move(out));
    if (!sent) {
      auto unsent = failure(sent.error().alternate());
      unsent.value().kind = eth::chain_read_failure_of(sent.error());
      co_return unsent;
    }
    auto read = json_record::parse_ordered_tree(sent->body);
    if (!read && json_record::exceeds_nesting(read.error())) {
      co_return failure("the execution upstream's reply is nested deeper than 128 levels");
    }
    ojson body = read ? std::move(*read) : ojson();
    if (body.is_object() && body.contains("error") && body["error"].is_object()) {
      co_return tl::unexpected(CallFailure{body["error"].value("code", std::int64_t{-32000}),
                                           body["error"].value("message", std::string("upstream error")), std::nullopt,
                                           std::nullopt});
    }
    if (!body.is_array()) {
      if (!text::is_success_status(sent->status)) {
        co_return failure(fmt::format("HTTP error {} with body: {}", sent->status, sent->body));
      }
      co_return failure("failed to decode JSON-RPC response of the execution upstream");
    }
    std::map<std::uint64_t, ojson> replies;
    for (auto& r : body) {
      if (r.is_object() && r.contains("id") && r["id"].is_number_unsigned()) replies[r["id"].get<std::uint64_t>()] = r;
    }
    co_return replies;
  }

  // Keeps checked code for later blocks; the caller holds the lock.
  void keep_code(const Hash32& hash, std::shared_ptr<const Bytes> code) {
    if (!codes.emplace(hash, std::move(code)).second) return;
    code_order.push_back(hash);
    if (code_order.size() > kMaxKeptCodes) {
      codes.erase(code_order.front());
      code_order.erase(code_order.begin());
    }
  }

  // Asks for an account's proof, with the slots it held at the block before and its
  // code unless code of the hash it had then is kept; the caller holds the lock.
  void want_account(Wanted& w, const Address& a, const ProvenBlock& block) {
    std::set<Hash32>& keys = w.slots[a];
    auto carried = block.carried.find(a);
    if (carried == block.carried.end()) {
      w.code.insert(a);  // fetched beside the proof: a contract's code is the next read
      return;
    }
    keys.insert(carried->second.slots.begin(), carried->second.slots.end());
    if (!codes.contains(carried->second.code_hash)) w.code.insert(a);
  }

  // Fetches and checks the wanted keys, adding them to the block. With `hint_call`,
  // eth_createAccessList and eth_call of that call ride in the same batch; the result
  // is the keys the access list names and the accounts the call's answer names that
  // the block still lacks (hints both: each is proven before use, the answer never is).
  Task<CallResult<Wanted>> fetch(const ExecutionPayloadHeader& header, ProvenBlock& block, Wanted wanted,
                                 const ojson* hint_call) {
    const std::string number = eth::format_quantity(header.block_number);
    std::vector<std::string> batch;
    Status written;
    const auto add_request = [&](std::uint64_t id, std::string_view method, const ojson& params) {
      auto text = eth::rpc_request_body(method, params, id);
      if (text) {
        batch.push_back(std::move(*text));
      } else if (written) {
        written = fail(std::move(text).error());
      }
    };
    struct Asked {
      enum { proof, code, block_header } kind;
      Address address{};
      std::vector<Hash32> keys;
      std::uint64_t number = 0;
    };
    std::map<std::uint64_t, Asked> asked;
    for (const auto& [address, keys] : wanted.slots) {
      const std::uint64_t id = next_id.fetch_add(1);
      ojson key_list = ojson::array();
      std::vector<Hash32> list(keys.begin(), keys.end());
      for (const auto& k : list) key_list.push_back(eth::to_hex_data(k));
      add_request(id, "eth_getProof", ojson::array({eth::to_hex_address(address), key_list, number}));
      asked[id] = Asked{Asked::proof, address, std::move(list), 0};
    }
    for (const auto& address : wanted.code) {
      const std::uint64_t id = next_id.fetch_add(1);
      add_request(id, "eth_getCode", ojson::array({eth::to_hex_address(address), number}));
      asked[id] = Asked{Asked::code, address, {}, 0};
    }
    // A block hash comes from the header above it, so every header from the parent
    // down to the one above the lowest number asked is fetched and checked.
    std::uint64_t lowest = header.block_number;
    for (auto n : wanted.block_hashes) lowest = std::min(lowest, n);
    for (std::uint64_t n = lowest + 1; n + 1 <= header.block_number && !wanted.block_hashes.empty(); ++n) {
      const std::uint64_t id = next_id.fetch_add(1);
      add_request(id, "eth_getBlockByNumber", ojson::array({eth::format_quantity(n), false}));
      asked[id] = Asked{Asked::block_header, {}, {}, n};
    }
    const std::uint64_t hint_id = next_id.fetch_add(1);
    const std::uint64_t answer_id = next_id.fetch_add(1);
    if (hint_call) {
      add_request(hint_id, "eth_createAccessList", ojson::array({*hint_call, number}));
      add_request(answer_id, "eth_call", ojson::array({*hint_call, number}));
    }
    std::vector<std::uint64_t> ahead_ids;
    for (const auto& next : wanted.ahead) {
      ahead_ids.push_back(next_id.fetch_add(1));
      add_request(ahead_ids.back(), "eth_createAccessList", ojson::array({next, number}));
    }
    if (!written) co_return failure(written.error().alternate());
    if (batch.empty()) co_return Wanted{};
    auto replies = co_await send_batch(batch);
    if (!replies) co_return tl::unexpected(replies.error());

    // Proofs first, so the code can be checked against the proven hashes.
    std::map<std::uint64_t, nlohmann::json> headers;
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& [id, what] : asked) {
        if ((pass == 0) != (what.kind == Asked::proof)) continue;
        auto it = replies->find(id);
        if (it == replies->end())
          co_return verification_failure("the execution upstream left a request of the batch unanswered");
        const ojson& reply = it->second;
        if (reply.contains("error")) {
          const ojson& e = reply["error"];
          co_return tl::unexpected(CallFailure{e.value("code", std::int64_t{-32000}),
                                               e.value("message", std::string("upstream error")), std::nullopt,
                                               std::nullopt});
        }
        const ojson& result = reply.contains("result") ? reply["result"] : ojson();
        if (what.kind == Asked::proof) {
          auto proof = parse_account_proof(nlohmann::json(result));
          if (!proof) co_return verification_failure("invalid eth_getProof answer: " + proof.error().alternate());
          if (proof->address != what.address)
            co_return verification_failure("eth_getProof answered for another account");
          if (proof->storage.size() != what.keys.size()) {
            co_return verification_failure("eth_getProof answered for other storage slots");
          }
          for (std::size_t i = 0; i < what.keys.size(); ++i) {
            if (proof->storage[i].key != what.keys[i]) {
              co_return verification_failure("eth_getProof answered for other storage slots");
            }
          }
          auto checked = verify_account_proof(*proof, header.state_root);
          if (!checked) {
            co_return verification_failure(
                fmt::format("eth_getProof answer does not match the state root of block {}: {}", header.block_number,
                            checked.error().alternate()));
          }
          std::lock_guard lock(mutex);
          ProvenAccount& account = block.accounts[what.address];
          const Hash32 code_hash = eth::is_zero(proof->code_hash) ? evm::kEmptyCodeHash : proof->code_hash;
          if (account.info.code_hash != code_hash) account.code.reset();
          account.info.balance = proof->balance;
          account.info.nonce = proof->nonce;
          account.info.code_hash = code_hash;
          account.info.storage_empty = proof->storage_hash == kEmptyTrieRoot || eth::is_zero(proof->storage_hash);
          account.info.exists = !(proof->balance == 0 && proof->nonce == 0 && code_hash == evm::kEmptyCodeHash);
          for (const auto& s : proof->storage) account.slots[s.key] = s.value;
          if (!account.code) {
            if (auto kept = codes.find(code_hash); kept != codes.end()) account.code = kept->second;
          }
        } else if (what.kind == Asked::code) {
          auto bytes =
              result.is_string() ? eth::decode_hex(result.get<std::string>()) : Result<Bytes>(fail("not a string"));
          if (!bytes) co_return verification_failure("invalid eth_getCode answer: " + bytes.error().alternate());
          std::lock_guard lock(mutex);
          auto acc = block.accounts.find(what.address);
          if (acc == block.accounts.end()) continue;  // its proof comes with the next fetch
          if (crypto::keccak256(*bytes) != acc->second.info.code_hash) {
            co_return verification_failure(
                fmt::format("code of {} does not match its verified code hash", eth::to_hex_address(what.address)));
          }
          acc->second.code = std::make_shared<const Bytes>(std::move(*bytes));
          keep_code(acc->second.info.code_hash, acc->second.code);
        } else {
          if (!result.is_object()) co_return verification_failure(fmt::format("block {} not available", what.number));
          headers[what.number] = nlohmann::json(result);
        }
      }
    }
    // Walk down from the verified parent hash: each header must hash to the hash its
    // child names, and then names its own parent.
    if (!headers.empty()) {
      Hash32 expected = header.parent_hash;
      for (std::uint64_t n = header.block_number - 1; n > lowest; --n) {
        auto h = headers.find(n);
        if (h == headers.end()) co_return verification_failure(fmt::format("block {} not available", n));
        auto hash = block_hash_from_fields(h->second);
        if (!hash) co_return verification_failure(fmt::format("invalid block {}: {}", n, hash.error().alternate()));
        if (*hash != expected)
          co_return verification_failure(fmt::format("block {} is not an ancestor of the verified block", n));
        auto parent = h->second.contains("parentHash") && h->second["parentHash"].is_string()
                          ? eth::decode_hex_fixed<32>(h->second["parentHash"].get<std::string>())
                          : Result<Hash32>(fail("no parentHash"));
        if (!parent) co_return verification_failure(fmt::format("invalid block {}: {}", n, parent.error().alternate()));
        std::lock_guard lock(mutex);
        block.block_hashes[n - 1] = *parent;
        expected = *parent;
      }
    }
    Wanted named;
    for (auto id : ahead_ids) {
      if (auto hint = replies->find(id); hint != replies->end()) named.merge(hinted_keys(hint->second, block));
    }
    if (!hint_call) co_return named;
    if (auto hint = replies->find(hint_id); hint != replies->end()) named.merge(hinted_keys(hint->second, block));
    if (auto answer = replies->find(answer_id); answer != replies->end()) {
      add_likely_callees(named, answer->second, block);
      named.ahead = lookahead_of(*hint_call, answer->second);
    }
    co_return named;
  }

  // The likely next calls after `call`, by the upstream's own answer to it (a hint).
  std::vector<ojson> lookahead_of(const ojson& call, const ojson& reply) const {
    if (!limits.lookahead || !reply.contains("result") || !reply["result"].is_string()) return {};
    auto output = eth::decode_hex(reply["result"].get<std::string>());
    if (!output) return {};
    std::vector<ojson> next = limits.lookahead(call, *output);
    if (next.size() > kMaxLookaheadCalls) next.resize(kMaxLookaheadCalls);
    return next;
  }

  // The accounts that an eth_call reply's first words hold, when a word is shaped as an
  // address well above the small numbers (2^64 and up), and the block lacks them.
  void add_likely_callees(Wanted& w, const ojson& reply, const ProvenBlock& block) {
    if (!reply.contains("result") || !reply["result"].is_string()) return;
    auto output = eth::decode_hex(reply["result"].get<std::string>());
    if (!output) return;
    std::lock_guard lock(mutex);
    std::size_t added = 0;
    for (std::size_t at = 0; at + 32 <= output->size() && at < 32 * kLikelyCalleeWords && added < kMaxLikelyCallees;
         at += 32) {
      const auto word = output->begin() + static_cast<std::ptrdiff_t>(at);
      if (std::any_of(word, word + 12, [](std::uint8_t b) { return b != 0; })) continue;
      if (std::all_of(word + 12, word + 24, [](std::uint8_t b) { return b == 0; })) continue;
      Address a{};
      std::copy(word + 12, word + 32, a.begin());
      if (block.accounts.contains(a) || w.slots.contains(a)) continue;
      want_account(w, a, block);
      ++added;
    }
  }

  // The keys of a miss that the block does not hold yet, and the account `callee`
  // when it is not proven yet (the run's next read after its sender).
  Wanted wanted_of(const evm::MissingState& missing, const ProvenBlock& block, const std::optional<Address>& callee) {
    Wanted w;
    std::lock_guard lock(mutex);
    if (callee && !block.accounts.contains(*callee)) want_account(w, *callee, block);
    for (const auto& a : missing.accounts) want_account(w, a, block);
    for (const auto& [a, k] : missing.slots) w.slots[a].insert(k);
    for (const auto& a : missing.code) {
      if (block.accounts.contains(a)) {
        w.code.insert(a);
      } else {
        want_account(w, a, block);
      }
    }
    for (auto n : missing.block_hashes) w.block_hashes.insert(n);
    return w;
  }

  // The keys an eth_createAccessList reply names that the block lacks (a hint: whatever
  // it names is proven before use).
  Wanted hinted_keys(const ojson& reply, const ProvenBlock& block) {
    Wanted w;
    if (!reply.contains("result") || !reply["result"].is_object()) return w;
    const ojson& list = reply["result"].value("accessList", ojson::array());
    if (!list.is_array()) return w;
    std::lock_guard lock(mutex);
    for (const auto& e : list) {
      if (!e.is_object() || !e.contains("address") || !e["address"].is_string()) continue;
      auto a = eth::parse_address(e["address"].get<std::string>());
      if (!a) continue;
      auto known = block.accounts.find(*a);
      if (known == block.accounts.end()) want_account(w, *a, block);
      for (const auto& k : e.value("storageKeys", ojson::array())) {
        if (!k.is_string()) continue;
        auto key = eth::decode_hex_fixed<32>(k.get<std::string>());
        if (key && (known == block.accounts.end() || !known->second.slots.contains(*key))) w.slots[*a].insert(*key);
      }
    }
    return w;
  }

  struct Ran {
    evm::TxOutcome out;
    evm::MissingState missing;
  };

  // One run on an interpreter thread; a call from outside takes a place of its share first.
  Task<Ran> run_once(const ProvenBlock& block, const evm::BlockContext& ctx, const evm::Transaction& tx,
                     evm::Revision revision, const Budget& budget, Caller caller) {
    SharePlace place;
    if (caller == Caller::outside) {
      co_await outside_share().acquire();
      place.hold();
    }
    co_return co_await rt::run_on(
        call_pool(),
        [&] {
          const CountedRun counted;
          Ran r;
          if (budget.stop_flag()->load(std::memory_order_relaxed)) {
            r.out.result.status = evm::ExecStatus::timed_out;
            return r;
          }
          ProvenSource source(block, mutex);
          evm::State state(source);
          r.out = evm::apply_transaction(state, ctx, tx, revision, evm::TxMode::simulate, budget.stop_flag());
          if (r.out.result.status == evm::ExecStatus::missing_state) r.missing = state.missing();
          return r;
        },
        budget.stopper());
  }

  // Runs the transaction over proven state, fetching what it misses, within the budget.
  Task<CallResult<evm::TxOutcome>> run(const ExecutionPayloadHeader& header, const ojson& call,
                                       const evm::Transaction& tx, std::uint64_t chain_id, bool& hinted,
                                       const Budget& budget, Caller caller) {
    const std::optional<evm::Revision> revision = evm::mainnet_revision(header.timestamp);
    if (!revision) co_return failure("the verified block is older than the rules this client executes (Cancun)");
    evm::BlockContext ctx;
    ctx.number = header.block_number;
    ctx.timestamp = header.timestamp;
    ctx.gas_limit = header.gas_limit;
    std::copy(header.fee_recipient.begin(), header.fee_recipient.end(), ctx.coinbase.begin());
    std::copy(header.prev_randao.begin(), header.prev_randao.end(), ctx.prev_randao.begin());
    Hash32 base_fee_be;
    std::reverse_copy(header.base_fee_per_gas.begin(), header.base_fee_per_gas.end(), base_fee_be.begin());
    ctx.base_fee = evm::word_to_u256(base_fee_be);
    ctx.blob_base_fee =
        evm::blob_base_fee(header.excess_blob_gas, evm::blob_schedule(*revision).base_fee_update_fraction);
    ctx.chain_id = chain_id;
    const std::shared_ptr<ProvenBlock> block = block_for(header);
    Wanted named;               // by the hint, not asked yet
    bool looked_ahead = false;  // a lookahead named next calls
    for (int round = 0; round < kMaxRounds; ++round) {
      if (budget.spent()) co_return budget.timed_out();
      // The wait for a place and a thread counts against the budget, too.
      auto done = co_await rt::with_timeout(run_once(*block, ctx, tx, *revision, budget, caller), budget.left());
      if (!done) co_return budget.timed_out();
      Ran& ran = *done;
      if (ran.out.result.status == evm::ExecStatus::timed_out) co_return budget.timed_out();
      if (ran.out.result.status != evm::ExecStatus::missing_state || !ran.out.invalid.empty()) {
        if (looked_ahead) co_await fetch_ahead(header, *block, std::move(named), budget);
        co_return std::move(ran.out);
      }
      Wanted wanted = wanted_of(ran.missing, *block, round == 0 ? tx.to : std::nullopt);
      wanted.merge(std::move(named));
      named = {};
      const bool ask_hint = !hinted;
      hinted = true;
      // The endpoint runs the call for its hints: with no more gas than ours.
      ojson asked = call;
      if (ask_hint && asked.contains("gas") && !asked["gas"].is_null())
        asked["gas"] = eth::format_quantity(tx.gas_limit);
      auto fetched = co_await rt::with_timeout(fetch(header, *block, std::move(wanted), ask_hint ? &asked : nullptr),
                                               budget.left());
      if (!fetched) co_return budget.timed_out();
      if (!*fetched) co_return tl::unexpected(fetched->error());
      named = std::move(**fetched);
      looked_ahead = looked_ahead || !named.ahead.empty();
    }
    co_return failure("the call needed more state than this client fetches for one call");
  }

  // After a call whose lookahead named next calls: one more fetch proves what their
  // access lists and the call's answer named, so the next calls of the lookup find it
  // proven. The call's own outcome is settled; a failed fetch here only costs the next
  // calls their own fetches.
  Task<void> fetch_ahead(const ExecutionPayloadHeader& header, ProvenBlock& block, Wanted named, const Budget& budget) {
    if (named.empty() || budget.spent()) co_return;
    (void)co_await rt::with_timeout(fetch(header, block, std::move(named), nullptr), budget.left());
  }
};

unsigned call_slots() { return std::max(1u, std::thread::hardware_concurrency()); }

unsigned outside_call_slots() { return std::max(1u, call_slots() / 2); }

const std::string& own_call_token() {
  static const std::string token = [] {
    std::random_device random;
    std::string text;
    for (int i = 0; i < 4; ++i) text += fmt::format("{:08x}", random());
    return text;
  }();
  return token;
}

std::size_t calls_running() { return running_calls.load(); }

VerifiedExecutor::VerifiedExecutor(std::shared_ptr<const http::Client> client, std::string execution_url,
                                   CallLimits limits)
    : impl_(std::make_shared<Impl>()) {
  impl_->client = std::move(client);
  impl_->url = std::move(execution_url);
  impl_->limits = limits;
}

VerifiedExecutor::~VerifiedExecutor() = default;

const CallLimits& VerifiedExecutor::limits() const { return impl_->limits; }

Task<CallResult<ojson>> VerifiedExecutor::call(const ExecutionPayloadHeader& header, ojson call_object,
                                               std::uint64_t chain_id, CallContext context) const {
  const Budget budget(co_await boost::asio::this_coro::executor, impl_->limits.budget, context);
  auto tx = transaction_of(call_object, impl_->limits.gas_cap);
  if (!tx) co_return tl::unexpected(tx.error());
  bool hinted = false;
  auto out = co_await impl_->run(header, call_object, *tx, chain_id, hinted, budget, context.caller);
  if (!out) co_return tl::unexpected(out.error());
  if (!succeeded(*out)) co_return tl::unexpected(failure_of(*out));
  co_return ojson(eth::to_hex_data(out->result.output));
}

Task<CallResult<ojson>> VerifiedExecutor::estimate_gas(const ExecutionPayloadHeader& header, ojson call_object,
                                                       std::uint64_t chain_id, CallContext context) const {
  // One budget for the whole search.
  const Budget budget(co_await boost::asio::this_coro::executor, impl_->limits.budget, context);
  auto tx = transaction_of(call_object, impl_->limits.gas_cap);
  if (!tx) co_return tl::unexpected(tx.error());
  if (!call_object.contains("gas") || call_object["gas"].is_null()) {
    tx->gas_limit = std::min<std::uint64_t>(header.gas_limit, impl_->limits.gas_cap);
  }
  bool hinted = false;
  std::uint64_t hi = tx->gas_limit;
  auto first = co_await impl_->run(header, call_object, *tx, chain_id, hinted, budget, context.caller);
  if (!first) co_return tl::unexpected(first.error());
  if (!succeeded(*first)) co_return tl::unexpected(failure_of(*first));
  auto fails_at = [&](std::uint64_t gas) -> Task<CallResult<bool>> {
    evm::Transaction t = *tx;
    t.gas_limit = gas;
    auto out = co_await impl_->run(header, call_object, t, chain_id, hinted, budget, context.caller);
    if (!out) co_return tl::unexpected(out.error());
    co_return !succeeded(*out);
  };
  std::uint64_t lo = static_cast<std::uint64_t>(first->gas_used) - 1;
  const std::uint64_t optimistic = (static_cast<std::uint64_t>(first->gas_used + first->refunded) + 2300) * 64 / 63;
  if (optimistic < hi) {
    auto failed = co_await fails_at(optimistic);
    if (!failed) co_return tl::unexpected(failed.error());
    if (*failed) {
      lo = optimistic;
    } else {
      hi = optimistic;
    }
  }
  // Down to the least gas that succeeds (no early stop within a tolerance).
  while (lo + 1 < hi) {
    std::uint64_t mid = (hi + lo) / 2;
    if (mid > lo * 2) mid = lo * 2;
    auto failed = co_await fails_at(mid);
    if (!failed) co_return tl::unexpected(failed.error());
    if (*failed) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  co_return ojson(eth::format_quantity(hi));
}

}  // namespace tarvion::light_client
