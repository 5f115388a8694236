#pragma once
// A dev chain for name resolution: anvil on a free loopback port with the real ENS
// registry (npm @ensdomains/ens) at its mainnet address, the root node owned by
// anvil's first account, and helpers to deploy the real public and off-chain
// resolvers, place the test contracts of tests/peers/contracts at fixed or fresh
// addresses and send transactions. Every call is blocking and throws
// std::runtime_error on failure, so a broken peer fails the test with a readable text.

#include "eth/abi.hpp"
#include "eth/bytes.hpp"
#include "support/anvil.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarvion::test {

/// anvil's first well-known account, the sender of every fixture transaction, and its key.
eth::Address dev_account();
eth::Hash32 dev_account_key();

/// `text`'s bytes at the start of an otherwise zero 32-byte word (a bytes32 argument).
eth::Hash32 word_of(std::string_view text);
/// ABI-encoded parameters; throws std::runtime_error when the values do not fit the types.
eth::Bytes encode(const std::vector<eth::abi::Type>& types, const std::vector<eth::abi::Value>& values);

/// A contract's ABI and bytecode (hex without "0x"; creation is empty when unknown).
struct Artifact {
  nlohmann::json abi;
  std::string runtime;
  std::string creation;
};

/// The contracts of tests/peers/contracts/<file> by name (compile_test_contract).
std::map<std::string, Artifact> test_contracts(const std::string& file);

/// The real ENS contracts from the npm peers.
Artifact ens_registry_artifact();
Artifact public_resolver_artifact();
/// From the unpacked @ensdomains/offchain-resolver-contracts tarball (scripts/setup).
Artifact offchain_resolver_artifact();

/// A blocking JSON-RPC request; throws on a transport failure. Returns the whole reply.
nlohmann::json json_rpc(const std::string& url, const std::string& method, nlohmann::json params);

class DevChain {
 public:
  DevChain();
  ~DevChain();
  DevChain(const DevChain&) = delete;
  DevChain& operator=(const DevChain&) = delete;

  /// "http://127.0.0.1:PORT"
  std::string url() const;

  /// The result of a request; throws on an error reply.
  nlohmann::json rpc(const std::string& method, nlohmann::json params);

  void set_code(const eth::Address& address, std::string_view runtime_hex);
  void set_storage(const eth::Address& address, const eth::Hash32& slot, const eth::Hash32& value);
  /// A transaction from dev_account(), mined at once; throws unless it succeeded.
  void transact(const eth::Address& to, const eth::Bytes& data);
  void transact(const eth::Address& to, std::string_view signature, const std::vector<eth::abi::Value>& args);
  /// Deploys creation code followed by encoded constructor arguments; the new address.
  eth::Address deploy(std::string_view creation_hex, const eth::Bytes& constructor_args = {});
  /// Places the runtime code of a contract at a fresh address of its own.
  eth::Address place(const Artifact& artifact);

  /// Gives every node of `name` to dev_account() in the registry (parents first) and
  /// sets the name's resolver.
  void set_ens_resolver(std::string_view name, const eth::Address& resolver);
  /// The real public resolver, deployed on first use.
  eth::Address public_resolver();

 private:
  nlohmann::json wait_for_receipt(const nlohmann::json& hash);

  std::unique_ptr<Anvil> anvil_;
  std::optional<eth::Address> public_resolver_;
  unsigned placed_ = 0;
};

}  // namespace tarvion::test
