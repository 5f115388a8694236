#pragma once
// Stand-in checkpoint-sync providers: tests/peers/checkpoint_provider.py serving HTTPS on
// loopback with a certificate of a throwaway CA. Building one points SSL_CERT_FILE at
// that CA for the rest of the test program, so HTTP clients made afterwards trust it.

#include "support/peer_process.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarvion::test {

class StandInProviders {
 public:
  StandInProviders();
  ~StandInProviders();

  /// https://127.0.0.1:PORT/NAME, the base URL of provider NAME.
  std::string url(const std::string& name) const;
  /// Provider NAME names this finalized checkpoint from now on.
  void answer(const std::string& name, std::uint64_t epoch, const std::string& root);
  /// Provider NAME answers this HTTP status from now on.
  void fail_with(const std::string& name, int status);
  /// Paths of the requests seen, in order.
  std::vector<std::string> requests() const;
  /// The CA file the providers' certificate chains to.
  static std::filesystem::path ca_file();

 private:
  void write_answers();
  TempDir dir_;
  nlohmann::json answers_ = nlohmann::json::object();
  std::unique_ptr<PeerProcess> peer_;
};

}  // namespace tarvion::test
