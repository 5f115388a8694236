#pragma once
// The anvil dev chain (npm @foundry-rs/anvil) as a test peer on 127.0.0.1, and solc-js
// compilation of the test contracts under tests/peers/contracts.

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tarvion::test {

class Anvil {
 public:
  /// Starts anvil on a free loopback port and waits for its "Listening on" line.
  /// Throws std::runtime_error when it cannot be started.
  static std::unique_ptr<Anvil> start(const std::vector<std::string>& extra_args = {});
  ~Anvil();  // kills and reaps the process
  Anvil(const Anvil&) = delete;
  Anvil& operator=(const Anvil&) = delete;

  std::uint16_t port() const { return port_; }
  /// "http://127.0.0.1:PORT"
  std::string url() const;

 private:
  Anvil() = default;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread drain_;  // keeps reading the log so anvil never blocks on a full pipe
};

/// Compiles tests/peers/contracts/<file> with solc-js: {"<Contract>": {"abi": [...],
/// "runtime": "<hex>"}}. Throws std::runtime_error on failure.
nlohmann::json compile_test_contract(const std::string& file);

}  // namespace tarvion::test
