/*
 * Turns JSON-RPC answers from the configured execution endpoints into the short text of the tray's
 * gas display. poll_gas_price drives the rest: on a timer it looks at the display flag, copies the
 * endpoint list and asks the endpoints in order through fetch_gas_price, which tries the fee
 * history first and the node's own price second. Both answers are hex strings that pass through
 * parse_hex_u256, and format_gas_price makes the text that is pushed onto the shared queue. Errors
 * travel up as Result values with a context on top and end as log warnings, so a failing endpoint
 * does not stop the loop.
 */
#include "desktop/gas.hpp"

#include "eth/json_rpc.hpp"
#include "platform/http_client.hpp"
#include "platform/json_record.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

namespace tarvion::desktop {

namespace {

constexpr std::string_view kGasLog = "tarvion::gas";

// The client is held by reference across the suspension, so it has to outlive the await. The body
// may view a temporary of the caller's co_await expression; it is copied into the request here.
Task<Result<http::Response>> post_body(const http::Client& client, std::string url, std::string_view body) {
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::string(body);
  co_return co_await client.send(std::move(request));
}

// The JSON-RPC bodies (id 1), sent with Content-Type application/json.
std::string base_fee_body() { return eth::rpc_request_body_around("eth_feeHistory", R"(["0x1","latest",[]])", 1); }

std::string gas_price_body() { return eth::rpc_request_body_around("eth_gasPrice", "[]", 1); }

Task<Result<eth::U256>> fetch_node_gas_price(const http::Client& client, std::string url) {
  auto response = co_await post_body(client, std::move(url), gas_price_body());
  if (!response) co_return fail(std::move(response).error().context("Failed to call eth_gasPrice"));
  auto reply = json_record::parse_tree(response->body);
  if (!reply) co_return fail(std::move(reply).error().context("Failed to decode eth_gasPrice response"));
  // A reply that is not an object becomes end(), so it fails the next check just as an object
  // without "result" does, such as a JSON-RPC error reply.
  const auto result = reply->is_object() ? reply->find("result") : reply->end();
  if (result == reply->end() || !result->is_string()) co_return fail("eth_gasPrice missing result");
  co_return parse_hex_u256(result->get_ref<const std::string&>());
}

}  // namespace

// "0x0x1f" loses both prefixes and gives 31; "0X1f" keeps its X and is refused as an invalid
// digit.
Result<eth::U256> parse_hex_u256(std::string_view text) {
  while (text.starts_with("0x")) text.remove_prefix(2);
  const auto reason = [&]() -> std::optional<std::string> {
    // The empty case needs its own test, since all_of is true for an empty range: "0x" alone would
    // otherwise count as valid digits.
    if (text.empty()) return "cannot parse a number from an empty string";
    if (!std::all_of(text.begin(), text.end(), [](char c) { return text::hex_digit_value(c) >= 0; }))
      return "invalid hexadecimal digit";
    return std::nullopt;
  }();
  if (reason) return fail(Report(*reason).context("Failed to parse hex U256"));
  // Digits alone are left: the quantity reader can refuse only the size.
  auto value = eth::parse_quantity(fmt::format("0x{}", text));
  if (!value) return fail(Report("number too large for 256 bits").context("Failed to parse hex U256"));
  return *value;
}

// 12'345'678'901 wei gives "12.3 Gwei" and 500'000'000 wei gives "500 Mwei". The unit is chosen
// before rounding, so 999'999'999 wei reads "1000 Mwei".
std::string format_gas_price(const eth::U256& wei) {
  static const eth::U256 kTwoTo128 = eth::U256(1) << 128;
  if (wei >= kTwoTo128) return fmt::format("{} Gwei", eth::to_decimal(wei / 1'000'000'000u));
  // Below 2^128 the amount fits an unsigned __int128, whose conversion rounds to nearest.
  unsigned __int128 narrow = 0;
  // Two passes: bits 0 to 63, then bits 64 to 127. The mask makes each part fit the 64-bit cast.
  for (int shift = 0; shift < 128; shift += 64)
    narrow |= static_cast<unsigned __int128>(static_cast<std::uint64_t>((wei >> shift) & UINT64_MAX)) << shift;
  const double amount = static_cast<double>(narrow);
  const double gwei = amount / 1e9;
  if (gwei < 1.0) return fmt::format("{:.0f} Mwei", amount / 1e6);
  return fmt::format("{:.1f} Gwei", gwei);
}

Task<Result<eth::U256>> fetch_base_fee(const http::Client& client, std::string url) {
  auto response = co_await post_body(client, std::move(url), base_fee_body());
  if (!response) co_return fail(std::move(response).error().context("Failed to call eth_feeHistory"));
  auto reply = json_record::parse_tree(response->body);
  if (!reply) co_return fail(std::move(reply).error().context("Failed to decode eth_feeHistory response"));
  // Points into reply, which stays in the coroutine frame until the return; null stands for a
  // level that is missing or of the wrong type.
  const nlohmann::json* fees = nullptr;
  if (reply->is_object()) {
    const auto result = reply->find("result");
    if (result != reply->end() && result->is_object()) {
      const auto found = result->find("baseFeePerGas");
      if (found != result->end()) fees = &*found;
    }
  }
  // The order matters: front() may be called only on a non-empty array. The list runs from the
  // oldest block and ends with the next block's fee, so the front entry belongs to the requested
  // block.
  if (fees == nullptr || !fees->is_array() || fees->empty() || !fees->front().is_string())
    co_return fail("eth_feeHistory missing baseFeePerGas");
  co_return parse_hex_u256(fees->front().get_ref<const std::string&>());
}

Task<Result<eth::U256>> fetch_gas_price(const http::Client& client, std::string url) {
  // The URL is copied here because the fallback below still needs it.
  auto base_fee = co_await fetch_base_fee(client, url);
  if (base_fee) co_return base_fee;
  co_return co_await fetch_node_gas_price(client, std::move(url));
}

// The handles are taken by value so that the coroutine frame keeps the shared objects alive while
// it is suspended.
Task<void> poll_gas_price(GasPollState state, std::shared_ptr<desktop::GasTextQueue> texts, PollTiming timing) {
  using Clock = std::chrono::steady_clock;
  log::info(kGasLog, "Gas price polling started");
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto next_tick = Clock::now();
  auto last_fetch = next_tick;
  bool shown_before = state.tray->show_tray_gas_price.load();
  bool first_fetch_pending = true;
  while (true) {
    timer.expires_at(next_tick);
    co_await timer.async_wait(boost::asio::use_awaitable);
    // A tick missed while a fetch ran comes at once, then the rhythm resumes from there.
    next_tick = std::max(next_tick + timing.tick, Clock::now());

    // Clearing shown_before makes the next switch-on fetch at once, even if the last fetch is
    // younger than the refetch interval.
    if (!state.tray->show_tray_gas_price.load()) {
      shown_before = false;
      continue;
    }
    const auto now = Clock::now();
    if (!first_fetch_pending && shown_before && now - last_fetch < timing.refetch) continue;
    shown_before = true;
    first_fetch_pending = false;
    // Set before the requests, so the interval counts from the start of an attempt, and a failed
    // round also waits for the full interval.
    last_fetch = now;

    // Copied anew for each round: changed endpoints count from the next fetch, and the loop awaits
    // over a list of its own.
    const std::vector<std::string> urls = (co_await state.config->copy()).execution_rpcs;
    bool sent = false;
    for (const auto& url : urls) {
      auto amount = co_await fetch_gas_price(*state.http_client, url);
      if (!amount) {
        log::warn(kGasLog, "Failed to fetch gas price from {}: {}", http::redact_url(url), amount.error());
        continue;
      }
      texts->push(format_gas_price(*amount));
      sent = true;
      break;
    }
    // Also reached when no endpoint is configured, since the loop then never runs.
    if (!sent) log::warn(kGasLog, "Failed to fetch gas price from all available RPCs");
  }
}

}  // namespace tarvion::desktop
