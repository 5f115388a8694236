/*
 * Drives an anvil node over JSON-RPC as a small Ethereum chain with ENS on it. Building a DevChain
 * puts the registry's code at its known address and writes dev_account() into storage as owner of
 * the root node; set_ens_resolver() relies on that ownership to create names. Contracts arrive
 * either by place(), which writes runtime code straight to an address, or by deploy(), which runs
 * the constructor in a transaction. Calls go through rpc(), which turns an error reply into an
 * exception, and transactions wait for their receipt, so their effects are in place when the
 * method returns.
 */
#include "support/dev_chain.hpp"

#include "crypto/keccak.hpp"
#include "eth/namehash.hpp"
#include "names/ens.hpp"
#include "support/paths.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tarvion::test {
namespace {

namespace abi = eth::abi;
namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string strip_0x(std::string hex) {
  if (hex.starts_with("0x")) hex.erase(0, 2);
  return hex;
}

// Takes hex with or without 0x, so deploy() accepts creation code in both forms.
eth::Bytes bytes_of_hex(std::string_view hex) {
  auto bytes = eth::decode_hex(hex, eth::HexPrefix::optional);
  if (!bytes) throw std::runtime_error("bad hex: " + bytes.error().message());
  return std::move(*bytes);
}

// The JSON's deployedBytecode becomes the runtime code that place() and set_code() use, and its
// bytecode the creation code that deploy() uses. A missing key throws.
Artifact truffle_artifact(const fs::path& path) {
  const auto json = nlohmann::json::parse(read_file(path));
  return Artifact{json.at("abi"), strip_0x(json.at("deployedBytecode").get<std::string>()),
                  strip_0x(json.at("bytecode").get<std::string>())};
}

// curl treats a return value other than size * count as a write error and ends the transfer.
std::size_t append_text(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// JSON-RPC quantities are hex without leading zeros: 10'000'000 becomes 0x989680 and 0 becomes
// 0x0.
std::string quantity(std::uint64_t v) { return fmt::format("0x{:x}", v); }

}  // namespace

// Left-aligned like a bytes32 string: "abc" gives 61 62 63 and then 29 zero bytes. Text beyond 32
// bytes is cut off.
eth::Hash32 word_of(std::string_view text) {
  eth::Hash32 word{};
  std::copy_n(text.begin(), std::min(text.size(), word.size()), word.begin());
  return word;
}

eth::Bytes encode(const std::vector<abi::Type>& types, const std::vector<abi::Value>& values) {
  auto out = abi::encode_params(types, values);
  if (!out) throw std::runtime_error(out.error().alternate());
  return *out;
}

// Sends the transactions below and owns the ENS root. Anvil has to hold its key, because
// eth_sendTransaction carries no signature.
eth::Address dev_account() { return *eth::parse_address("0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266"); }

eth::Hash32 dev_account_key() {
  return *eth::decode_hex_fixed<32>("0xac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80");
}

// The creation code stays empty, so these artifacts suit place() and not deploy().
std::map<std::string, Artifact> test_contracts(const std::string& file) {
  const nlohmann::json compiled = compile_test_contract(file);
  std::map<std::string, Artifact> out;
  for (const auto& [name, contract] : compiled.items()) {
    out[name] = Artifact{contract.at("abi"), contract.at("runtime").get<std::string>(), {}};
  }
  return out;
}

Artifact ens_registry_artifact() {
  return truffle_artifact(fs::path(test::peers_dir()) /
                          "node_modules/@ensdomains/ens/build/contracts/ENSRegistry.json");
}

Artifact public_resolver_artifact() {
  return truffle_artifact(fs::path(test::peers_dir()) /
                          "node_modules/@ensdomains/resolver/build/contracts/PublicResolver.json");
}

Artifact offchain_resolver_artifact() {
  return truffle_artifact(fs::path(test::peers_dir()) /
                          "offchain-resolver/package/artifacts/contracts/OffchainResolver.sol/OffchainResolver.json");
}

// Returns the whole reply, error member included, so a caller can examine a failure;
// DevChain::rpc() is the variant that throws on one.
nlohmann::json json_rpc(const std::string& url, const std::string& method, nlohmann::json params) {
  const std::string body =
      nlohmann::json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", std::move(params)}}.dump();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw std::runtime_error("curl_easy_init failed");
  std::string reply;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // curl keeps only the pointer, so body has to live until curl_easy_perform returns. The header
  // list is likewise freed only after that call.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_text);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  // Keeps a proxy set in the environment from catching requests meant for the local node.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  const CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) throw std::runtime_error(fmt::format("{} to {} failed: {}", method, url, curl_easy_strerror(rc)));
  return nlohmann::json::parse(reply);
}

DevChain::DevChain() : anvil_(Anvil::start()) {
  set_code(names::kEnsRegistryAddress, ens_registry_artifact().runtime);
  // records[0x0].owner: the registry's first mapping (slot 0), Record.owner first.
  eth::Bytes key(64, 0);
  eth::Hash32 owner{};
  const eth::Address account = dev_account();
  // An address fills the low 20 bytes of its 32-byte storage word, so it starts at offset 12.
  std::copy(account.begin(), account.end(), owner.begin() + 12);
  // Solidity keeps a mapping entry at keccak256 of the 32-byte key followed by the mapping's
  // 32-byte slot number, hence the 64-byte buffer.
  set_storage(names::kEnsRegistryAddress, crypto::keccak256(key), owner);
}

DevChain::~DevChain() = default;

std::string DevChain::url() const { return anvil_->url(); }

// A null result is passed on and not treated as an error; wait_for_receipt() depends on this.
nlohmann::json DevChain::rpc(const std::string& method, nlohmann::json params) {
  nlohmann::json reply = json_rpc(url(), method, std::move(params));
  if (reply.contains("error")) throw std::runtime_error(fmt::format("{} failed: {}", method, reply["error"].dump()));
  return reply["result"];
}

void DevChain::set_code(const eth::Address& address, std::string_view runtime_hex) {
  rpc("anvil_setCode", {eth::to_hex_address(address), "0x" + strip_0x(std::string(runtime_hex))});
}

void DevChain::set_storage(const eth::Address& address, const eth::Hash32& slot, const eth::Hash32& value) {
  rpc("anvil_setStorageAt", {eth::to_hex_address(address), eth::to_hex_data(slot), eth::to_hex_data(value)});
}

// A null receipt means not there yet. Gives up after 500 tries 2 ms apart, so about a second plus
// the time of the calls.
nlohmann::json DevChain::wait_for_receipt(const nlohmann::json& hash) {
  // anvil mines each transaction at once, but its receipt may show a moment later.
  for (int i = 0; i < 500; ++i) {
    auto receipt = rpc("eth_getTransactionReceipt", nlohmann::json::array({hash}));
    if (!receipt.is_null()) return receipt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  throw std::runtime_error("no receipt for transaction " + hash.dump());
}

void DevChain::transact(const eth::Address& to, const eth::Bytes& data) {
  // The outer braces are the params array and the next pair its single transaction object.
  const auto hash = rpc("eth_sendTransaction", {{{"from", eth::to_hex_address(dev_account())},
                                                 {"to", eth::to_hex_address(to)},
                                                 {"gas", quantity(10'000'000)},
                                                 {"data", eth::to_hex_data(data)}}});
  const auto receipt = wait_for_receipt(hash);
  // A reverted transaction is still mined and gets a receipt, so only the status reveals the
  // failure.
  if (receipt.value("status", "") != "0x1") throw std::runtime_error("transaction failed: " + receipt.dump());
}

// The argument types come from the signature text, for example "setResolver(bytes32,address)", and
// args must match them in order.
void DevChain::transact(const eth::Address& to, std::string_view signature, const std::vector<abi::Value>& args) {
  auto data = abi::encode_call(signature, args);
  if (!data) throw std::runtime_error(fmt::format("cannot encode {}: {}", signature, data.error().message()));
  transact(to, *data);
}

eth::Address DevChain::deploy(std::string_view creation_hex, const eth::Bytes& constructor_args) {
  eth::Bytes code = bytes_of_hex(creation_hex);
  // A constructor reads its ABI-encoded arguments from the end of the creation code.
  code.insert(code.end(), constructor_args.begin(), constructor_args.end());
  // With no "to" field the transaction creates a contract, whose address the receipt reports.
  const auto hash = rpc("eth_sendTransaction", {{{"from", eth::to_hex_address(dev_account())},
                                                 {"gas", quantity(20'000'000)},
                                                 {"data", eth::to_hex_data(code)}}});
  const auto receipt = wait_for_receipt(hash);
  if (receipt.value("status", "") != "0x1") throw std::runtime_error("deployment failed: " + receipt.dump());
  return *eth::parse_address(receipt.at("contractAddress").get<std::string>());
}

// No constructor runs, so state that one would set has to be written separately, for example with
// set_storage(). The address is C0DE, zeros, then the counter's low 16 bits: 258 ends in 01 02.
eth::Address DevChain::place(const Artifact& artifact) {
  eth::Address address{};
  address[0] = 0xC0;
  address[1] = 0xDE;
  const unsigned n = ++placed_;
  address[18] = static_cast<std::uint8_t>(n >> 8);
  address[19] = static_cast<std::uint8_t>(n);
  set_code(address, artifact.runtime);
  return address;
}

// Works from the rightmost label inwards: "a.b.eth" creates eth, b.eth and a.b.eth, then sets the
// resolver on the last. The registry lets only a node's owner or its operator add subnodes, so
// each step makes dev_account() the owner the next step needs. Names sharing a parent can be set
// one after another, since the parent just gets the same owner again.
void DevChain::set_ens_resolver(std::string_view name, const eth::Address& resolver) {
  std::vector<std::string_view> labels;
  std::size_t begin = 0;
  while (true) {
    const std::size_t dot = name.find('.', begin);
    labels.push_back(name.substr(begin, dot == std::string_view::npos ? std::string_view::npos : dot - begin));
    if (dot == std::string_view::npos) break;
    begin = dot + 1;
  }
  eth::Hash32 node{};
  for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
    const eth::Hash32 label = crypto::keccak256(*it);
    transact(names::kEnsRegistryAddress, "setSubnodeOwner(bytes32,bytes32,address)",
             {abi::Value::fixed(node), abi::Value::fixed(label), abi::Value(dev_account())});
    // The same node the registry derives from the parent and the label's hash; it becomes the
    // parent in the next round.
    node = eth::namehash_step(node, *it);
  }
  transact(names::kEnsRegistryAddress, "setResolver(bytes32,address)", {abi::Value::fixed(node), abi::Value(resolver)});
}

// Deployed on first use and then reused. It goes through deploy() because the constructor has to
// run to take in the registry's address. If deployment throws, nothing is stored and the next call
// tries again.
eth::Address DevChain::public_resolver() {
  if (!public_resolver_) {
    const std::vector<abi::Type> types = {abi::Type::address()};
    const std::vector<abi::Value> args = {abi::Value(names::kEnsRegistryAddress)};
    public_resolver_ = deploy(public_resolver_artifact().creation, *abi::encode_params(types, args));
  }
  return *public_resolver_;
}

}  // namespace tarvion::test
