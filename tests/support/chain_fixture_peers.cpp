/*
 * Serves recorded mainnet data over loopback HTTP as two test peers, a beacon API and an execution
 * JSON-RPC node. The recordings are loaded once per process, on first use, and then only read, so
 * handlers use them without a lock. Each peer keeps its adjustable behaviour and its request log
 * in a State shared with its request handler and guarded by a mutex. A request is logged first,
 * then meets whatever failure, odd body or altered result the test has set up, and otherwise gets
 * the recorded reply. Setters affect requests handled after they return.
 */
#include "support/chain_fixture_peers.hpp"

#include "eth/bytes.hpp"
#include "light_client/beacon_json.hpp"
#include "light_client/network.hpp"
#include "support/paths.hpp"

#include <fmt/format.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace tarvion::test {

namespace {

namespace bhttp = boost::beast::http;
using ojson = nlohmann::ordered_json;

std::filesystem::path shared_fixtures() { return std::filesystem::path(test::shared_dir()) / "fixtures"; }

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open fixture " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Hex roots, hashes and addresses are compared as text, so both sides must be in one case. The
// cast to unsigned char is needed because tolower is undefined for negative values.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

web::Response json_response(bhttp::status status, std::string body) {
  web::Response r = web::make_response(status, std::move(body));
  r.set(bhttp::field::content_type, "application/json");
  return r;
}

std::shared_ptr<web::Listener> listen(rt::Executor executor, web::Service service) {
  auto listener = web::Listener::bind(executor, {boost::asio::ip::make_address("127.0.0.1"), 0}, std::move(service));
  if (!listener) throw std::runtime_error("test peer cannot bind: " + listener.error().alternate());
  // The listener is passed as a parameter because a coroutine's parameters live in its frame; a
  // capture would die with the temporary lambda while serve() is still running. The bind has
  // already happened, so the port is known on return.
  rt::spawn_detached(executor, [](std::shared_ptr<web::Listener> l) -> Task<void> { co_await l->serve(); }(*listener));
  return *listener;
}

// The query value of `key` in a request target.
std::optional<std::uint64_t> query_u64(std::string_view target, std::string_view key) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // The "=" is part of the match, so key "count" does not match "counter=5". For
    // "/x?start_period=5&count=2" and "count", the first pair is skipped and the second gives 2.
    if (pair.starts_with(std::string(key) + "=")) {
      try {
        // stoull throws when the value has no leading number or does not fit; both cases count as
        // if the key were absent.
        return std::stoull(std::string(pair.substr(key.size() + 1)));
      } catch (...) {
        return std::nullopt;
      }
    }
    // The last pair has no "&". Leaving here matters: npos + 1 wraps to 0, so the next line would
    // remove nothing and the loop would never end.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Replies served verbatim are kept as text; the other fields are parsed or derived from them at
// load time.
struct CapellaFixtures {
  std::string bootstrap;
  nlohmann::json updates;  // the reply array
  // Runs parallel to updates: periods[i] is the sync committee period of updates[i], and the
  // updates endpoint relies on the shared index.
  std::vector<std::uint64_t> periods;
  std::string finality;
  std::string optimistic;
  std::string root;
  nlohmann::json beacon_header;  // the bootstrap block's header
  std::string finality_root;     // of the finality update's finalized header
  std::uint64_t finality_slot = 0;
};

// Initialization of the static is thread-safe and happens on the first call. If a fixture is
// missing or unparsable the exception reaches the caller, and the next call tries again.
const CapellaFixtures& capella() {
  static const CapellaFixtures loaded = [] {
    CapellaFixtures f;
    const auto dir = shared_fixtures() / "lightclient" / "mainnet-capella";
    f.bootstrap = slurp(dir / "bootstrap.json");
    f.updates = nlohmann::json::parse(slurp(dir / "updates.json"));
    const auto net = light_client::NetworkConfig::mainnet();
    for (const auto& u : f.updates) {
      // The beacon API writes integers as decimal strings, hence the conversion from text.
      const auto slot = std::stoull(u["data"]["attested_header"]["beacon"]["slot"].get<std::string>());
      f.periods.push_back(net.sync_committee_period_at_slot(slot));
    }
    f.finality = slurp(dir / "finality.json");
    f.optimistic = slurp(dir / "optimistic.json");
    auto parsed = light_client::beacon_json::parse_bootstrap(f.bootstrap, net.sync_committee_size);
    if (!parsed) throw std::runtime_error("bootstrap fixture: " + parsed.error().alternate());
    // The root is computed from the header rather than stored beside it, so it is the same value a
    // client gets by hashing the bootstrap it receives.
    f.root = eth::to_hex_data(light_client::hash_tree_root(parsed->header.beacon));
    f.beacon_header = nlohmann::json::parse(f.bootstrap)["data"]["header"]["beacon"];
    auto finality = light_client::beacon_json::parse_finality_update(f.finality, net.sync_committee_size);
    if (!finality) throw std::runtime_error("finality fixture: " + finality.error().alternate());
    f.finality_root = eth::to_hex_data(light_client::hash_tree_root(finality->finalized_header.beacon));
    f.finality_slot = finality->finalized_header.beacon.slot;
    return f;
  }();
  return loaded;
}

}  // namespace

// ---- beacon API ----

struct BeaconFixturePeer::State {
  // Guards all the fields below, which the test changes while the executor may be serving
  // requests.
  std::mutex mutex;
  std::vector<std::string> seen;
  unsigned failures = 0;
  std::string failing_path;  // failures hit only paths starting with it; empty: every path
  bool serve_bootstrap = true;
  unsigned unserved_status = 404;
  std::map<std::string, std::string> bootstrap_bodies;  // lower-case root -> 200 reply
  std::string finalized_root;
  std::uint64_t finality_epoch = 0;
  std::string finality_root;
  // Each matching request takes one entry from the front, so bodies are served in the order given
  // until none are left.
  std::deque<Hostile> hostile;
  std::string hostile_path;
};

namespace {

/// A JSON text made on the fly: `open`, `unit` `units` times (forever when none), `close`.
class GeneratedBody final : public web::BodySource {
 public:
  GeneratedBody(std::string open, std::string unit, std::string close, std::optional<std::uint64_t> units)
      : open_(std::move(open)), unit_(std::move(unit)), close_(std::move(close)) {
    // A known unit count fixes the length in advance: "[" + 30 Mi times "0," + "0]" is 1 +
    // 62,914,560 + 2 = 62,914,563 bytes. Without a count total_ stays empty and the body never
    // ends.
    if (units) total_ = open_.size() + *units * unit_.size() + close_.size();
  }
  std::optional<std::uint64_t> length() const { return total_; }
  // Fills the whole buffer unless the text ends first. Once everything has been sent it yields 0,
  // which marks the end of the body. Characters are computed one at a time from sent_, so even a
  // huge body needs almost no memory.
  Task<Result<std::size_t>> read_some(boost::asio::mutable_buffer into) override {
    auto* out = static_cast<char*>(into.data());
    std::size_t n = 0;
    while (n < into.size() && (!total_ || sent_ < *total_)) out[n++] = next(), ++sent_;
    co_return n;
  }

 private:
  // Chooses the character at position sent_. With "[", "0,", "0]" and two units the total is 7:
  // position 0 is the opening, 1 to 4 are "0,0," and 5 to 6 are "0]", giving "[0,0,0]". The
  // closing part is tested before the unit, so with zero units and an empty unit the modulo by
  // zero is never reached.
  char next() const {
    if (sent_ < open_.size()) return open_[sent_];
    if (total_ && sent_ >= *total_ - close_.size()) return close_[sent_ - (*total_ - close_.size())];
    return unit_[(sent_ - open_.size()) % unit_.size()];
  }
  std::string open_, unit_, close_;
  std::optional<std::uint64_t> total_;
  std::uint64_t sent_ = 0;
};

// Every kind is answered with status 200 and a JSON content type, so only the body itself is
// unusual.
web::Response hostile_response(BeaconFixturePeer::Hostile kind) {
  using Hostile = BeaconFixturePeer::Hostile;
  constexpr std::uint64_t kMiB = 1024 * 1024;
  std::shared_ptr<GeneratedBody> body;
  switch (kind) {
    case Hostile::huge: body = std::make_shared<GeneratedBody>("[", "0,", "0]", 30 * kMiB); break;
    case Hostile::deep:
      // One million nested arrays, 2,000,000 characters in all. It is valid JSON, but a parser
      // that recurses per level would need a million frames.
      body = std::make_shared<GeneratedBody>(std::string(1'000'000, '['), "", std::string(1'000'000, ']'), 0);
      break;
    // The array is never closed and has no length, so a reader must set its own limit.
    case Hostile::endless: body = std::make_shared<GeneratedBody>("[", "{\"a\":[0,1]},", "", std::nullopt); break;
    // Small in bytes but rich in values: 2,097,153 empty arrays in 6,291,460 bytes, which tests a
    // limit on parsed values rather than on size.
    case Hostile::many_values: body = std::make_shared<GeneratedBody>("[", "[],", "[]]", 2 * kMiB); break;
  }
  web::Response response{bhttp::status::ok, 11};
  response.set(bhttp::field::content_type, "application/json");
  // The length has to be read before the next line moves body away.
  response.source_length = body->length();
  response.source = std::move(body);
  return response;
}

}  // namespace

std::string BeaconFixturePeer::bootstrap_root() { return capella().root; }

namespace {
// Rounds up to the epoch whose start is at or after the slot: slot 64 gives 2, slot 65 gives 3. A
// checkpoint names the latest block at or before its epoch's first slot, so a block in mid-epoch
// can only be the checkpoint of a later epoch.
std::uint64_t checkpoint_epoch(std::uint64_t slot) { return (slot + 31) / 32; }
}  // namespace

std::uint64_t BeaconFixturePeer::bootstrap_epoch() {
  return checkpoint_epoch(capella().beacon_header["slot"].is_string()
                              ? std::stoull(capella().beacon_header["slot"].get<std::string>())
                              : 0);
}
std::string BeaconFixturePeer::finality_root() { return capella().finality_root; }
std::uint64_t BeaconFixturePeer::finality_epoch() { return checkpoint_epoch(capella().finality_slot); }

std::int64_t BeaconFixturePeer::fixture_now() {
  // The optimistic update was signed at slot 7109432; a few seconds into that slot.
  return static_cast<std::int64_t>(light_client::NetworkConfig::mainnet().time_at_slot(7109432) + 4);
}

BeaconFixturePeer::BeaconFixturePeer(rt::Executor executor) : state_(std::make_shared<State>()) {
  // Until told otherwise, both finality endpoints name the bootstrap block, so a client that
  // follows them asks for a root this peer can serve. Calling capella() here also makes missing
  // fixtures throw from the constructor.
  state_->finalized_root = capella().root;
  state_->finality_epoch = bootstrap_epoch();
  state_->finality_root = capella().root;
  // The handler shares ownership of the state instead of capturing this, so a request still
  // running when the peer is destroyed keeps valid data.
  auto state = state_;
  web::Service service = [state](const web::RequestHeader&) {
    return web::Endpoint{
        {}, [state](web::Request request) -> Task<web::Response> {
          const std::string target(request.target());
          const auto& f = capella();
          // Anything before "/eth/v1/" is ignored, so a base URL with its own path works:
          // "/a/eth/v1/b?c=1" gives path "/eth/v1/b?c=1" and bare "/eth/v1/b". The log keeps the
          // full target.
          const auto at = target.find("/eth/v1/");
          const std::string path = at == std::string::npos ? target : target.substr(at);
          const std::string bare = path.substr(0, path.find('?'));
          constexpr std::string_view kBootstrap = "/eth/v1/beacon/light_client/bootstrap/";
          // These locals receive a consistent copy of the settings under the lock, and the normal
          // replies below are built from them after it is released.
          bool serve_bootstrap = true;
          unsigned unserved_status = 404;
          std::string finalized_root;
          std::uint64_t finality_epoch = 0;
          std::string finality_root;
          std::optional<std::string> scripted_bootstrap;
          {
            std::lock_guard lock(state->mutex);
            state->seen.push_back(target);
            // Only matching requests use up the count; other paths are served normally meanwhile.
            // Failures come before hostile bodies, so a queued body is not consumed by a request
            // that gets the 503.
            if (state->failures > 0 && bare.starts_with(state->failing_path)) {
              --state->failures;
              co_return json_response(bhttp::status::service_unavailable, R"({"code":503,"message":"unavailable"})");
            }
            if (!state->hostile.empty() && bare.starts_with(state->hostile_path)) {
              const auto kind = state->hostile.front();
              state->hostile.pop_front();
              co_return hostile_response(kind);
            }
            serve_bootstrap = state->serve_bootstrap;
            unserved_status = state->unserved_status;
            finalized_root = state->finalized_root;
            finality_epoch = state->finality_epoch;
            finality_root = state->finality_root;
            if (bare.starts_with(kBootstrap)) {
              const auto body = state->bootstrap_bodies.find(lower(bare.substr(kBootstrap.size())));
              if (body != state->bootstrap_bodies.end()) scripted_bootstrap = body->second;
            }
          }
          // A scripted body wins over everything below: it is served for its root even when
          // serve_bootstrap is false, and it can replace the recorded body.
          if (scripted_bootstrap) co_return json_response(bhttp::status::ok, *scripted_bootstrap);
          if (bare.starts_with(kBootstrap)) {
            // Any root other than the recorded one gets the unserved status, just as if serving
            // were switched off.
            if (serve_bootstrap && lower(bare.substr(kBootstrap.size())) == f.root) {
              co_return json_response(bhttp::status::ok, f.bootstrap);
            }
            co_return json_response(
                static_cast<bhttp::status>(unserved_status),
                fmt::format(R"({{"code":{},"message":"LC bootstrap unavailable"}})", unserved_status));
          }
          if (bare == "/eth/v1/beacon/light_client/updates") {
            const auto start = query_u64(path, "start_period");
            const auto count = query_u64(path, "count");
            if (!start || !count) {
              co_return json_response(bhttp::status::bad_request, R"({"code":400,"message":"bad query"})");
            }
            nlohmann::json out = nlohmann::json::array();
            for (std::size_t i = 0; i < f.periods.size(); ++i) {
              // The range is half open: start_period 5 with count 2 selects periods 5 and 6.
              // Periods without a recording are left out, so the reply may be shorter than
              // requested or an empty array, still with status 200.
              if (f.periods[i] >= *start && f.periods[i] < *start + *count) out.push_back(f.updates[i]);
            }
            co_return json_response(bhttp::status::ok, out.dump());
          }
          if (bare == "/eth/v1/beacon/light_client/finality_update") {
            co_return json_response(bhttp::status::ok, f.finality);
          }
          if (bare == "/eth/v1/beacon/light_client/optimistic_update") {
            co_return json_response(bhttp::status::ok, f.optimistic);
          }
          if (bare == "/eth/v1/beacon/states/head/finality_checkpoints") {
            // The justified checkpoints are filler; only the finalized one carries the configured
            // epoch and root.
            const nlohmann::json zero = {{"epoch", "0"}, {"root", "0x" + std::string(64, '0')}};
            nlohmann::json reply = {
                {"execution_optimistic", false},
                {"finalized", false},
                {"data",
                 {{"previous_justified", zero},
                  {"current_justified", zero},
                  {"finalized", {{"epoch", std::to_string(finality_epoch)}, {"root", finality_root}}}}}};
            co_return json_response(bhttp::status::ok, reply.dump());
          }
          if (bare == "/eth/v1/beacon/headers/finalized") {
            // Only the root is configurable. The header stays that of the bootstrap block, so
            // after report_finalized_root the two need not match.
            nlohmann::json reply = {
                {"execution_optimistic", false},
                {"finalized", true},
                {"data",
                 {{"root", finalized_root},
                  {"canonical", true},
                  {"header", {{"message", f.beacon_header}, {"signature", "0x" + std::string(192, '0')}}}}}};
            co_return json_response(bhttp::status::ok, reply.dump());
          }
          co_return json_response(bhttp::status::not_found, R"({"code":404,"message":"not found"})");
        }};
  };
  // Listening starts last, when the state already holds its defaults, since a request may arrive
  // at once.
  listener_ = listen(executor, std::move(service));
}

BeaconFixturePeer::~BeaconFixturePeer() { (void)listener_->stop(); }

std::string BeaconFixturePeer::url() const { return fmt::format("http://127.0.0.1:{}", listener_->port()); }

std::vector<std::string> BeaconFixturePeer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->seen;
}

// Replaces the remaining count rather than adding to it, so a count of 0 cancels pending failures.
// An empty prefix matches every path.
void BeaconFixturePeer::fail_next(unsigned count, std::string path_prefix) {
  std::lock_guard lock(state_->mutex);
  state_->failures = count;
  state_->failing_path = std::move(path_prefix);
}

// Replaces any bodies still queued; an empty list turns this off.
void BeaconFixturePeer::serve_hostile(std::vector<Hostile> bodies, std::string path_prefix) {
  std::lock_guard lock(state_->mutex);
  state_->hostile.assign(bodies.begin(), bodies.end());
  state_->hostile_path = std::move(path_prefix);
}

void BeaconFixturePeer::serve_bootstrap_body(std::string root, std::string body) {
  std::lock_guard lock(state_->mutex);
  // The root is lowered here because the handler looks it up in lower case. A second body for the
  // same root replaces the first.
  state_->bootstrap_bodies[lower(root)] = std::move(body);
}

std::string BeaconFixturePeer::bootstrap_body() { return capella().bootstrap; }

void BeaconFixturePeer::serve_bootstrap(bool serve) {
  std::lock_guard lock(state_->mutex);
  state_->serve_bootstrap = serve;
}

void BeaconFixturePeer::unserved_bootstrap_status(unsigned status) {
  std::lock_guard lock(state_->mutex);
  state_->unserved_status = status;
}

// Changes the finality_checkpoints reply only; the headers/finalized reply has its own root, set
// by report_finalized_root, so a test can make the two endpoints disagree.
void BeaconFixturePeer::report_finality(std::uint64_t epoch, std::string root) {
  std::lock_guard lock(state_->mutex);
  state_->finality_epoch = epoch;
  state_->finality_root = std::move(root);
}

void BeaconFixturePeer::report_finalized_root(std::string root) {
  std::lock_guard lock(state_->mutex);
  state_->finalized_root = std::move(root);
}

// ---- execution JSON-RPC ----

namespace {

// Ordered JSON keeps the members in the order of the recorded files when they are sent out again.
struct ExecutionFixtures {
  ojson block;
  ojson contract_proof;  // eth_getProof result of the deposit contract, slot 1
  std::string contract_code;
  ojson miner_proof;
};

const ExecutionFixtures& execution() {
  static const ExecutionFixtures loaded = [] {
    const auto dir = shared_fixtures() / "execution" / "mainnet";
    ExecutionFixtures f;
    f.block = ojson::parse(slurp(dir / "block.json"));
    f.contract_proof = ojson::parse(slurp(dir / "proof.json"));
    f.contract_code = ojson::parse(slurp(dir / "account.json"))["code"].get<std::string>();
    f.miner_proof = ojson::parse(slurp(dir / "block_miner_proof.json"));
    return f;
  }();
  return loaded;
}

ojson rpc_error(std::int64_t code, std::string message) {
  ojson e;
  e["code"] = code;
  e["message"] = std::move(message);
  return e;
}

}  // namespace

struct ExecutionFixturePeer::State {
  std::mutex mutex;
  std::vector<Seen> seen;
  Tamper tamper;
  // The default eth_call result is one 32-byte word holding 1: 63 zeros and a "1" make 64 hex
  // digits.
  ojson call_reply = ojson{{"result", "0x" + std::string(63, '0') + "1"}};

  // The reply member ({"result": ...} or {"error": ...}) for one call.
  ojson answer(const std::string& method, const ojson& params) {
    // Expects the caller to hold the mutex, because the eth_call branch reads call_reply.
    const auto& f = execution();
    const std::string number = f.block["number"].get<std::string>();
    const std::string hash = f.block["hash"].get<std::string>();
    // A missing parameter reads as null, which our_block then accepts as the latest block. Tags
    // such as "finalized" match neither "latest" nor the number and so count as an unknown block.
    const auto at = [&](std::size_t i) { return params.is_array() && i < params.size() ? params[i] : ojson(); };
    const auto our_block = [&](const ojson& tag) {
      return tag.is_null() || (tag.is_string() && (tag == "latest" || lower(tag.get<std::string>()) == number));
    };
    const auto result = [](ojson v) { return ojson{{"result", std::move(v)}}; };
    if (method == "eth_chainId") return result("0x1");
    if (method == "eth_blockNumber") return result(number);
    // An unknown block is a null result, not an error, which is how nodes report a block they do
    // not have.
    if (method == "eth_getBlockByNumber") return result(our_block(at(0)) ? f.block : ojson());
    if (method == "eth_getBlockByHash") {
      return result(at(0).is_string() && lower(at(0).get<std::string>()) == hash ? f.block : ojson());
    }
    if (method == "eth_getProof" || method == "eth_getCode") {
      const std::string who = at(0).is_string() ? lower(at(0).get<std::string>()) : "";
      // The block tag is the third parameter of eth_getProof, after the slot list, but the second
      // of eth_getCode.
      const ojson& tag = method == "eth_getProof" ? at(2) : at(1);
      if (!our_block(tag)) return ojson{{"error", rpc_error(-32000, "header not found")}};
      if (method == "eth_getCode") {
        if (who == kContract) return result(f.contract_code);
        return result("0x");
      }
      if (who != kContract && who != kMiner) return ojson{{"error", rpc_error(-32000, "no fixture for that account")}};
      ojson proof = who == kContract ? f.contract_proof : f.miner_proof;
      // Answer only the slots asked for (the fixtures hold slot 1 of the contract).
      ojson wanted = ojson::array();
      // Slots are returned in the order asked for, and one unrecorded slot fails the whole call.
      // Keys are compared as text, so "0x1" and "0x01" are different slots here. An empty list
      // yields the account proof with no storage proofs.
      for (const auto& key : at(1)) {
        bool found = false;
        for (const auto& s : proof["storageProof"]) {
          if (lower(s["key"].get<std::string>()) == lower(key.get<std::string>())) {
            wanted.push_back(s);
            found = true;
          }
        }
        if (!found) return ojson{{"error", rpc_error(-32000, "no fixture for that storage slot")}};
      }
      proof["storageProof"] = wanted;
      return result(proof);
    }
    if (method == "eth_call") return call_reply;
    if (method == "eth_estimateGas") return result("0x5208");
    return ojson{{"error", rpc_error(-32601, "the method " + method + " does not exist/is not available")}};
  }

  // Logging, answering and copying the tamper function form one locked step, so each reply uses a
  // consistent set of settings. The function itself runs after the lock is released, so it may
  // call the peer's own methods without deadlock.
  ojson handle(const ojson& request) {
    const std::string method = request.value("method", "");
    const ojson params = request.contains("params") ? request["params"] : ojson::array();
    Tamper t;
    ojson member;
    {
      std::lock_guard lock(mutex);
      seen.push_back({method, params});
      member = answer(method, params);
      t = tamper;
    }
    // Edits the result in place, on this reply's own copy, leaving the fixtures unchanged. Error
    // replies are not passed to it.
    if (t && member.contains("result")) t(method, member["result"]);
    ojson reply;
    reply["jsonrpc"] = "2.0";
    reply["id"] = request.contains("id") ? request["id"] : ojson();
    // Copies whichever member was produced, result or error, next to the version and the echoed
    // id.
    for (auto& [k, v] : member.items()) reply[k] = v;
    return reply;
  }
};

std::string ExecutionFixturePeer::block_hash() { return execution().block["hash"].get<std::string>(); }

nlohmann::json ExecutionFixturePeer::block() { return nlohmann::json(execution().block); }

ExecutionFixturePeer::ExecutionFixturePeer(rt::Executor executor) : state_(std::make_shared<State>()) {
  auto state = state_;
  web::Service service = [state](const web::RequestHeader&) {
    return web::Endpoint{{}, [state](web::Request request) -> Task<web::Response> {
                           // With exceptions turned off, bad JSON gives a discarded value, which
                           // is answered as a JSON-RPC parse error under HTTP status 200.
                           const ojson body = ojson::parse(request.body(), nullptr, false);
                           if (body.is_discarded()) {
                             co_return json_response(
                                 bhttp::status::ok,
                                 R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})");
                           }
                           // A batch is answered by an array in request order, each entry being
                           // logged and tampered with separately.
                           if (body.is_array()) {
                             ojson out = ojson::array();
                             for (const auto& r : body) out.push_back(state->handle(r));
                             co_return json_response(bhttp::status::ok, out.dump());
                           }
                           co_return json_response(bhttp::status::ok, state->handle(body).dump());
                         }};
  };
  listener_ = listen(executor, std::move(service));
}

ExecutionFixturePeer::~ExecutionFixturePeer() { (void)listener_->stop(); }

std::string ExecutionFixturePeer::url() const { return fmt::format("http://127.0.0.1:{}", listener_->port()); }

std::vector<ExecutionFixturePeer::Seen> ExecutionFixturePeer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->seen;
}

// An empty function switches tampering off, since handle tests it before the call.
void ExecutionFixturePeer::tamper(Tamper tamper) {
  std::lock_guard lock(state_->mutex);
  state_->tamper = std::move(tamper);
}

// Takes the whole reply member, {"result": ...} or {"error": ...}, not a bare value, because
// handle merges its keys into the reply.
void ExecutionFixturePeer::call_reply(nlohmann::ordered_json reply) {
  std::lock_guard lock(state_->mutex);
  state_->call_reply = std::move(reply);
}

}  // namespace tarvion::test
