/*
 * Turns names into contenthash records or addresses by reading contracts. Names ending in ".wei"
 * are read straight from one registry; all others go to the ENS registry for a resolver, which is
 * probed for ENSIP-10 and then asked either through resolve(), with off-chain lookups followed, or
 * directly. The two retrying entry points choose the path once, run single attempts under the
 * retry helper and pass a final failure to the light client restart hook. Separately,
 * lookup_calls_after derives the calls that would follow an observed registry call.
 */
#include "names/ens.hpp"

#include "eth/json_rpc.hpp"
#include "eth/namehash.hpp"
#include "eth_client/provider.hpp"
#include "platform/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace tarvion::names {

// ============================================================================
// Name resolution
// ============================================================================

namespace {

namespace abi = eth::abi;

// Each selector is the first four bytes of the Keccak-256 hash of the signature beside it, so the
// two must change together.
constexpr eth::Selector kResolverSelector = {0x01, 0x78, 0xb8, 0xbf};           // resolver(bytes32)
constexpr eth::Selector kContenthashSelector = {0xbc, 0x1c, 0x58, 0xd1};        // contenthash(bytes32)
constexpr eth::Selector kAddrSelector = {0x3b, 0x3b, 0x57, 0xde};               // addr(bytes32)
constexpr eth::Selector kSupportsInterfaceSelector = {0x01, 0xff, 0xc9, 0xa7};  // supportsInterface(bytes4)
constexpr eth::Selector kResolveSelector = {0x90, 0x61, 0xb9, 0x23};            // resolve(bytes,bytes)

// Only the lower-case suffix matches. A bare ".wei" counts too, and wei_namehash gives it the root
// node.
bool is_wei_name(std::string_view name) { return name.size() >= 4 && name.ends_with(".wei"); }

// Builds calls that take one static 32-byte argument. The final resize pads on the right, as fixed
// byte types need: a 4-byte interface id is followed by 28 zero bytes, and the result is 36 bytes
// in either case.
eth::Bytes call_with_word(const eth::Selector& selector, eth::ByteView word) {
  eth::Bytes data(selector.begin(), selector.end());
  data.insert(data.end(), word.begin(), word.end());
  data.resize(4 + 32, 0);
  return data;
}

// An address read leniently from the first word of return data: its last 20 bytes.
Result<eth::Address> read_address_word(eth::ByteView data) {
  // The detail's flag is true for empty data and false for data that is merely too short, which
  // keeps the two cases apart for code that inspects the error.
  if (data.empty())
    return fail(Report("contract call returned no data", std::make_shared<abi::DecodeErrorDetail>(true)));
  if (data.size() < 32) {
    return fail(Report(fmt::format("address return data holds {} bytes, fewer than 32", data.size()),
                       std::make_shared<abi::DecodeErrorDetail>(false)));
  }
  eth::Address out{};
  // An ABI address sits right-aligned in its word, so bytes 12 to 31 are copied. The 12 bytes
  // before them are not checked, and anything after the first word is ignored.
  std::copy(data.begin() + 12, data.begin() + 32, out.begin());
  return out;
}

// These contracts report an unset resolver or address as zero; here that becomes an empty
// optional, so it is not mistaken for a real address.
std::optional<eth::Address> nonzero(const eth::Address& address) {
  if (eth::is_zero(address)) return std::nullopt;
  return address;
}

Result<eth::Bytes> decode_bytes_return(eth::ByteView data) {
  static const std::vector<abi::Type> kBytes = {abi::Type::bytes()};
  TRY(auto values, abi::decode_return(kBytes, data));
  return values[0].as_bytes();
}

// contenthash(bytes32) on a contract, decoded as bytes.
Task<Result<eth::Bytes>> call_contenthash(const eth::Provider& provider, eth::Address contract, eth::Hash32 node) {
  eth::CallRequest request;
  request.to = contract;
  request.data = call_with_word(kContenthashSelector, node);
  CO_TRY(eth::Bytes data, co_await provider.call(std::move(request)));
  co_return decode_bytes_return(data);
}

// addr(bytes32) on a contract, read from the first word of its answer.
Task<Result<eth::Address>> call_addr(const eth::Provider& provider, eth::Address contract, eth::Hash32 node) {
  eth::CallRequest request;
  request.to = contract;
  request.data = call_with_word(kAddrSelector, node);
  CO_TRY(eth::Bytes data, co_await provider.call(std::move(request)));
  co_return read_address_word(data);
}

// resolver(bytes32) on the ENS registry.
Task<Result<eth::Address>> call_registry_resolver(const eth::Provider& provider, eth::Hash32 node) {
  eth::CallRequest request;
  request.to = kEnsRegistryAddress;
  request.data = call_with_word(kResolverSelector, node);
  std::vector<abi::Type> outputs = {abi::Type::address()};
  CO_TRY(auto values, co_await provider.call_decoded(std::move(request), std::move(outputs)));
  co_return values[0].as_address();
}

// Registry lookup and ENSIP-10 probe, shared by the contenthash and address paths.
struct EnsResolver {
  // The namehash of the full name, kept so that the later record call uses the same node as the
  // registry lookup.
  eth::Hash32 node{};
  std::optional<eth::Address> resolver;  // none: the registry names no resolver
  // Stays false without a probe when there is no resolver.
  bool ensip10 = false;
};

// The name is only viewed, so the caller must keep its string alive until this task finishes; both
// callers hold it in their own coroutine frame.
Task<Result<EnsResolver>> find_ens_resolver(const eth::Provider& provider, std::string_view name) {
  EnsResolver out;
  out.node = eth::namehash(name);
  auto resolver = co_await call_registry_resolver(provider, out.node);
  if (!resolver) co_return fail(std::move(resolver).error().context("Failed to resolve ENS resolver address"));
  out.resolver = nonzero(*resolver);
  // A missing resolver is a successful answer, not an error, and there is nothing to probe.
  if (!out.resolver) co_return out;
  auto supported = co_await resolver_supports_ensip10(provider, *out.resolver);
  if (!supported) {
    co_return fail(std::move(supported).error().context("Failed to determine ENSIP-10 support for ENS resolver"));
  }
  out.ensip10 = *supported;
  co_return out;
}

// The hex text of a call object's field, decoded; none when absent or malformed.
std::optional<eth::Bytes> call_bytes(const nlohmann::ordered_json& call, const char* field) {
  // The presence test must come first: indexing a const JSON object with a missing key is
  // undefined in nlohmann::json.
  if (!call.contains(field) || !call[field].is_string()) return std::nullopt;
  auto bytes = eth::decode_hex(call[field].get<std::string>());
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The record bytes do not tell how they were obtained, so the caller supplies it. Only a Found
// result carries the mark; other outcomes are returned unchanged.
ContenthashLookup inspect_with_resolution(eth::ByteView record, ContenthashResolution resolution) {
  ContenthashLookup lookup = inspect_contenthash(record);
  if (auto* found = std::get_if<ContenthashLookup::Found>(&lookup.value)) found->resolution = resolution;
  return lookup;
}

// The copy gives the retry helper its own delays, independent of the caller's storage.
std::vector<std::chrono::milliseconds> to_delays(std::span<const std::chrono::milliseconds> delays) {
  return {delays.begin(), delays.end()};
}

}  // namespace

// Hashes labels from right to left, starting at the .wei root instead of the zero node. "a.b.wei"
// loses its suffix, then "b" is hashed onto the root and "a" onto that result. A name passed
// without the suffix gives the same node as one with it. Only ASCII letters are lowered.
eth::Hash32 wei_namehash(std::string_view name) {
  if (is_wei_name(name)) name.remove_suffix(4);
  eth::Hash32 node = kWeiRootNode;
  if (name.empty()) return node;
  std::size_t end = name.size();
  while (true) {
    // When the name starts with a dot, end reaches 0 and end - 1 would wrap around. The search
    // then covers the whole name, and a dot found at or after end counts as none, so ".a" finishes
    // with the empty label before its dot.
    const std::size_t dot = name.rfind('.', end == 0 ? std::string_view::npos : end - 1);
    const std::size_t begin = (dot == std::string_view::npos || dot >= end) ? 0 : dot + 1;
    const bool last = dot == std::string_view::npos || dot >= end;
    // Each step takes the parent's node, so a label can be hashed only after everything to its
    // right.
    node = eth::namehash_step(node, text::ascii_lower(name.substr(begin, end - begin)));
    if (last) break;
    end = dot;
  }
  return node;
}

// Writes each label as a length byte and its bytes, then a closing zero. "a.eth" becomes 1, a, 3,
// e, t, h, 0: seven bytes, the text length plus 2, which is what is reserved. Letters keep their
// case.
Result<eth::Bytes> dns_encode_name(std::string_view name) {
  if (name.empty()) return fail("ENS name cannot be empty");
  eth::Bytes out;
  out.reserve(name.size() + 2);
  std::size_t begin = 0;
  while (true) {
    const std::size_t dot = name.find('.', begin);
    const std::string_view label =
        name.substr(begin, dot == std::string_view::npos ? std::string_view::npos : dot - begin);
    // Catches leading, trailing and doubled dots. A zero length byte in the middle would end the
    // encoded name early.
    if (label.empty()) return fail("ENS name contains empty label");
    // DNS limits a label to 63 bytes. The check also keeps the cast to one byte below from losing
    // part of the length.
    if (label.size() > 63) return fail("ENS label too long for DNS encoding");
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    begin = dot + 1;
  }
  // The zero-length root label ends the name.
  out.push_back(0);
  return out;
}

// Gives the same bytes that the direct call would send, so both ways of asking a resolver pose the
// same question.
eth::Bytes InnerCall::call_data() const {
  return call_with_word(function == Function::contenthash ? kContenthashSelector : kAddrSelector, node);
}

// The state is held by reference across every attempt and delay, so it must outlive the awaited
// task.
Task<Result<ContenthashLookup>> resolve_contenthash_record(const ResolutionState& state, std::string name,
                                                           std::span<const std::chrono::milliseconds> retry_delays) {
  const bool wei = is_wei_name(name);
  // Capturing name by reference is valid because the retry helper is awaited within this
  // coroutine, whose frame owns the string. Each attempt then receives its own copy.
  std::function<Task<Result<ContenthashLookup>>()> attempt = [&state, &name, wei] {
    return wei ? resolve_wei_contenthash_record_once(state, name) : resolve_ens_contenthash_record_once(state, name);
  };
  auto result = co_await with_lookup_retries_using_delays<ContenthashLookup>(
      std::string(kLookupKindContenthash), name, to_delays(retry_delays), std::move(attempt));
  // Runs once, on the result left after the retries, so a failure that a later attempt recovers
  // from does not reach the restart hook.
  if (!result) maybe_schedule_helios_restart_for_error(state, name, kLookupKindContenthash, result.error());
  co_return result;
}

// The .wei registry answers for records itself, so one call is enough, with no resolver lookup or
// ENSIP-10 probe.
Task<Result<ContenthashLookup>> resolve_wei_contenthash_record_once(const ResolutionState& state, std::string name) {
  CO_TRY(const eth::Provider* provider, chain_provider(state));
  auto record = co_await call_contenthash(*provider, kWeiRegistryAddress, wei_namehash(name));
  if (!record) co_return fail(std::move(record).error().context("Failed to resolve .wei contenthash"));
  co_return inspect_with_resolution(*record, ContenthashResolution::onchain);
}

Task<Result<ContenthashLookup>> resolve_ens_contenthash_record_once(const ResolutionState& state, std::string name) {
  CO_TRY(const eth::Provider* provider, chain_provider(state));
  CO_TRY(EnsResolver found, co_await find_ens_resolver(*provider, name));
  // A name without a resolver is reported as NotFound and not as an error.
  if (!found.resolver) co_return ContenthashLookup::NotFound{};
  if (found.ensip10) {
    InnerCall inner{InnerCall::Function::contenthash, found.node};
    auto answer = co_await resolve_ensip10_call(state, name, *found.resolver, inner);
    if (!answer) co_return fail(std::move(answer).error().context("Failed to resolve ENS contenthash via ENSIP-10"));
    // The bytes alternative is present because the inner call asked for a contenthash;
    // resolve_ensip10_call picks the alternative by that function. The record is marked ccip_read
    // if at least one gateway exchange took place.
    co_return inspect_with_resolution(std::get<eth::Bytes>(answer->value), answer->used_offchain
                                                                               ? ContenthashResolution::ccip_read
                                                                               : ContenthashResolution::onchain);
  }
  // This path uses a plain provider call, so an OffchainLookup revert is returned as an error
  // here; lookups are followed only through ENSIP-10.
  auto record = co_await call_contenthash(*provider, *found.resolver, found.node);
  if (!record) co_return fail(std::move(record).error().context("Failed to resolve ENS contenthash"));
  co_return inspect_with_resolution(*record, ContenthashResolution::onchain);
}

// There are three outcomes: an error, success with no address, and an address. Only an error can
// lead to a restart request. The lifetime rules for state and name are those of
// resolve_contenthash_record.
Task<Result<std::optional<eth::Address>>> resolve_address(const ResolutionState& state, std::string name,
                                                          std::span<const std::chrono::milliseconds> retry_delays) {
  const bool wei = is_wei_name(name);
  std::function<Task<Result<std::optional<eth::Address>>>()> attempt = [&state, &name, wei] {
    return wei ? resolve_wei_address_once(state, name) : resolve_ens_address_once(state, name);
  };
  auto result = co_await with_lookup_retries_using_delays<std::optional<eth::Address>>(
      std::string(kLookupKindAddress), name, to_delays(retry_delays), std::move(attempt));
  if (!result) maybe_schedule_helios_restart_for_error(state, name, kLookupKindAddress, result.error());
  co_return result;
}

Task<Result<std::optional<eth::Address>>> resolve_wei_address_once(const ResolutionState& state, std::string name) {
  CO_TRY(const eth::Provider* provider, chain_provider(state));
  auto address = co_await call_addr(*provider, kWeiRegistryAddress, wei_namehash(name));
  if (!address) co_return fail(std::move(address).error().context("Failed to resolve .wei address"));
  // An unset .wei address comes back as zero and is returned as none.
  co_return nonzero(*address);
}

Task<Result<std::optional<eth::Address>>> resolve_ens_address_once(const ResolutionState& state, std::string name) {
  CO_TRY(const eth::Provider* provider, chain_provider(state));
  CO_TRY(EnsResolver found, co_await find_ens_resolver(*provider, name));
  // The same empty result stands for a name without a resolver and for a resolver that answers
  // zero, so callers cannot tell the two apart.
  if (!found.resolver) co_return std::optional<eth::Address>{};
  if (found.ensip10) {
    InnerCall inner{InnerCall::Function::addr, found.node};
    auto answer = co_await resolve_ensip10_call(state, name, *found.resolver, inner);
    if (!answer) co_return fail(std::move(answer).error().context("Failed to resolve ENS address via ENSIP-10"));
    // The inner function was addr, so the address alternative is the one that is set.
    co_return nonzero(std::get<eth::Address>(answer->value));
  }
  auto address = co_await call_addr(*provider, *found.resolver, found.node);
  if (!address) co_return fail(std::move(address).error().context("Failed to resolve ENS address"));
  co_return nonzero(*address);
}

// Reads a finished call and its output, and sends nothing itself. Unless the call was
// resolver(node) on the ENS registry and the output names a nonzero resolver, the list is empty.
// Otherwise it holds contenthash(node) and then addr(node), both addressed to that resolver.
std::vector<nlohmann::ordered_json> lookup_calls_after(const nlohmann::ordered_json& call,
                                                       std::span<const std::uint8_t> output) {
  if (!call.is_object() || !call.contains("to") || !call["to"].is_string()) return {};
  auto to = eth::parse_address(call["to"].get<std::string>());
  if (!to || *to != kEnsRegistryAddress) return {};
  auto data = call_bytes(call, "data");
  // Call objects may carry their payload under either name; "input" is used only when "data" is
  // absent or does not decode.
  if (!data) data = call_bytes(call, "input");
  // Requiring exactly 36 bytes also keeps the selector comparison and the node view below within
  // the buffer.
  if (!data || data->size() != 4 + 32 || !std::equal(kResolverSelector.begin(), kResolverSelector.end(), data->begin()))
    return {};
  auto resolver = read_address_word(eth::ByteView(output.data(), output.size()));
  if (!resolver || eth::is_zero(*resolver)) return {};
  // A view into data, which therefore has to stay unchanged while the calls are built.
  const eth::ByteView node(data->data() + 4, 32);
  std::vector<nlohmann::ordered_json> next;
  for (const auto* selector : {&kContenthashSelector, &kAddrSelector}) {
    nlohmann::ordered_json c = {{"to", eth::to_hex_address(*resolver)},
                                {"data", eth::to_hex_data(call_with_word(*selector, node))}};
    // The caller's address is carried over so the follow-up calls are made as the same sender; no
    // other field of the original call is kept.
    if (call.contains("from")) c["from"] = call["from"];
    next.push_back(std::move(c));
  }
  return next;
}

// Tells whether the resolver takes wrapped resolve() calls. A failed call or an undecodable answer
// is an error and not a "no", so find_ens_resolver stops instead of choosing the direct path on a
// guess.
Task<Result<bool>> resolver_supports_ensip10(const eth::Provider& provider, eth::Address resolver) {
  eth::CallRequest request;
  request.to = resolver;
  request.data = call_with_word(kSupportsInterfaceSelector, kEnsip10InterfaceId);
  auto answer = co_await provider.call(std::move(request));
  if (!answer) co_return fail(std::move(answer).error().context("ENSIP-10 support probe failed"));
  // A call to an address without code succeeds with no data, which counts as no support.
  if (answer->empty()) co_return false;
  static const std::vector<abi::Type> kBool = {abi::Type::boolean()};
  auto decoded = abi::decode_return(kBool, *answer);
  if (!decoded) co_return fail(std::move(decoded).error().context("ENSIP-10 support probe failed"));
  co_return (*decoded)[0].as_bool();
}

// The answer has two layers: resolve() returns a byte string, and that string holds the return
// data of the inner call. A contenthash is thus unwrapped twice as bytes, while an address is
// unwrapped once and then read from the first word.
Task<Result<Ensip10Answer>> resolve_ensip10_call(const ResolutionState& state, std::string name, eth::Address resolver,
                                                 InnerCall inner) {
  // A name that cannot be encoded, such as one with an empty label, fails here before the resolver
  // is called.
  CO_TRY(eth::Bytes dns_name, dns_encode_name(name));
  static const std::vector<abi::Type> kResolveInputs = {abi::Type::bytes(), abi::Type::bytes()};
  const std::vector<abi::Value> args = {abi::Value(std::move(dns_name)), abi::Value(inner.call_data())};
  CO_TRY(eth::Bytes outer, abi::encode_call(kResolveSelector, kResolveInputs, args));
  // Whether the data comes from resolve() itself or from the last callback, it is decoded in the
  // same way below.
  CO_TRY(OffchainCallResult answer, co_await call_with_offchain_lookup(state, resolver, std::move(outer)));

  auto returned = decode_bytes_return(answer.data);
  if (!returned) co_return fail(std::move(returned).error().context("Failed to decode ENSIP-10 resolve() response"));
  Ensip10Answer out;
  out.used_offchain = answer.used_offchain;
  // The function asked for decides which alternative is set, and callers read it with std::get on
  // that basis, so the two must stay in step.
  if (inner.function == InnerCall::Function::contenthash) {
    auto record = decode_bytes_return(*returned);
    if (!record) co_return fail(std::move(record).error().context("Failed to decode ENSIP-10 inner response"));
    out.value = std::move(*record);
  } else {
    // An empty inner answer is an error, whereas a zero address passes through and becomes none in
    // resolve_ens_address_once.
    auto address = read_address_word(*returned);
    if (!address) co_return fail(std::move(address).error().context("Failed to decode ENSIP-10 inner response"));
    out.value = *address;
  }
  co_return out;
}

// The request is made only when helios_restart_lag_for_error yields a lag for this error and a
// callback is set; otherwise the error has no effect here.
void maybe_schedule_helios_restart_for_error(const ResolutionState& state, std::string_view name, std::string_view kind,
                                             const Report& error) {
  // A missing flag counts as a first sync that has not finished, and the pointer is tested before
  // it is read.
  const bool first_sync_done = state.helios_synced && state.helios_synced->load();
  const std::optional<std::uint64_t> lag = helios_restart_lag_for_error(first_sync_done, error);
  if (!lag || !state.request_light_client_restart) return;
  state.request_light_client_restart(name, kind, *lag);
}

}  // namespace tarvion::names
