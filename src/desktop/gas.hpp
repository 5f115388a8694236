#pragma once
// The tray's gas-price display: the base fee (else the gas price) of the configured
// execution endpoints, turned into a short text such as "12.3 Gwei".

#include "config/live_config.hpp"
#include "desktop/tray_state.hpp"
#include "eth/u256.hpp"
#include "platform/report.hpp"
#include "platform/task.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace tarvion {

namespace http {
class Client;
}

namespace desktop {

/// Every leading "0x" (lower-case x) is removed, the rest read as eth::parse_quantity
/// reads its digits (base 16, either case, up to 2^256 - 1). Another character, an empty
/// rest or a larger value: "Failed to parse hex U256" over the reason.
Result<eth::U256> parse_hex_u256(std::string_view text);

/// "{} Gwei" (whole Gwei, rounded down) from 2^128 wei on; below that the amount as a
/// double: under 1 Gwei "{:.0f} Mwei", else "{:.1f} Gwei" (ties to even).
std::string format_gas_price(const eth::U256& wei);

/// The latest block's base fee from eth_feeHistory. Errors: "Failed to call
/// eth_feeHistory", "Failed to decode eth_feeHistory response", "eth_feeHistory missing
/// baseFeePerGas", "Failed to parse hex U256".
Task<Result<eth::U256>> fetch_base_fee(const http::Client& client, std::string url);

/// The base fee, else (any failure of that) eth_gasPrice, whose error is then the
/// result: "Failed to call eth_gasPrice", "Failed to decode eth_gasPrice response",
/// "eth_gasPrice missing result", "Failed to parse hex U256".
Task<Result<eth::U256>> fetch_gas_price(const http::Client& client, std::string url);

struct PollTiming {
  /// How often the display flag is looked at.
  std::chrono::milliseconds tick{250};
  /// A shown display is fetched again after this long.
  std::chrono::milliseconds refetch{15'000};
};

/// What the poller reads: the endpoints from the live configuration, the client it asks
/// them with, and the tray's display flag. Copies share every handle.
struct GasPollState {
  std::shared_ptr<config::ConfigLock> config;
  std::shared_ptr<http::Client> http_client;
  std::shared_ptr<desktop::TrayState> tray;
};

/// Runs for the life of the process: while the tray's display flag is on, fetches at
/// once (at start and whenever the display is switched on) and then every `refetch`,
/// asking the configured execution endpoints in order until one answers, and pushes
/// the text onto `texts`. Nothing is asked while the display is off.
Task<void> poll_gas_price(GasPollState state, std::shared_ptr<desktop::GasTextQueue> texts, PollTiming timing = {});

}  // namespace desktop
}  // namespace tarvion
