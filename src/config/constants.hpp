#pragma once
// Program-wide constants: version, local host names, default endpoints, pinned downloads.

#include <array>
#include <string_view>

namespace tarvion {

inline constexpr std::string_view kVersion = TARVION_VERSION;  // "0.6.1"

/// Host of the dashboard, its JSON API, the browser JSON-RPC endpoint and the web3 gateway.
inline constexpr std::string_view kDashboardHost = "tarvion.localhost";
/// Host of the IPFS node's web UI; its one-label subdomains reach the node's subdomain gateway.
inline constexpr std::string_view kIpfsHost = "ipfs.localhost";
/// Third local host name, shown in the start-up and stop lines.
inline constexpr std::string_view kEthHost = "eth.localhost";
/// The ENS name-management application's own `.eth` site, linked from error pages.
inline constexpr std::string_view kEnsAppHost = "app.ens.eth";

inline constexpr std::string_view kDefaultConsensusRpc = "https://ethereum-beacon-api.publicnode.com";
inline constexpr std::string_view kDefaultExecutionRpc = "https://ethereum-rpc.publicnode.com";
/// Public mainnet checkpoint-sync services, each run by a different operator, that the
/// light client asks for the finalized checkpoint when it has nothing trusted to start
/// from (`GET /eth/v1/beacon/states/head/finality_checkpoints`).
inline constexpr std::array<std::string_view, 8> kDefaultCheckpointProviders = {
    "https://beaconstate.info",
    "https://sync.invis.tools",
    "https://beaconstate.ethstaker.cc",
    "https://checkpointz.pietjepuk.net",
    "https://mainnet-checkpoint-sync.stakely.io",
    "https://mainnet.checkpoint.sigp.io",
    "https://mainnet-checkpoint-sync.attestant.io",
    "https://sync-mainnet.beaconcha.in",
};

/// ENS name of the published app directory that the dashboard browses.
inline constexpr std::string_view kAppDirectoryName = "apps.tarvion.eth";
/// Public Delegated Routing V1 endpoint the dashboard asks for provider counts.
inline constexpr std::string_view kDelegatedRoutingBase = "https://delegated-ipfs.dev";
/// Beacon-chain explorer the dashboard links checkpoints to ("/slot/" + root).
inline constexpr std::string_view kBeaconExplorerBase = "https://beaconcha.in";

/// Environment variable holding the log filter ("info,tarvion::ens=debug").
inline constexpr const char* kLogFilterVariable = "TARVION_LOG";
/// Environment variable overriding the data directory.
inline constexpr const char* kDataDirVariable = "TARVION_DATA_DIR";

/// Address of the light client's local Ethereum JSON-RPC server.
inline constexpr std::string_view kHeliosRpcAddr = "127.0.0.1:8545";

/// The IPFS node's RPC API base: the adopted or managed node on 127.0.0.1:5001
/// (ipfs::kIpfsApiPort).
inline constexpr std::string_view kIpfsApiUrl = "http://127.0.0.1:5001";

/// Pinned release of the IPFS node program and where it is downloaded from.
inline constexpr std::string_view kKuboVersion = "v0.41.0";
inline constexpr std::string_view kKuboDistBaseUrl = "https://dist.ipfs.tech/kubo";

struct KuboChecksum {
  std::string_view os;      // "linux", "darwin"
  std::string_view arch;    // "amd64", "arm64"
  std::string_view sha512;  // 128 lower-case hex digits, as published with the release
};

/// Published SHA-512 digests of the kKuboVersion release archives. Only the targets whose
/// digest is known are listed; any other target has no digest and must not be installed.
inline constexpr std::array<KuboChecksum, 1> kKuboChecksums{{
    {"linux", "amd64",
     "5c0f3dba6d29d30e3f3cfdbf7f7b05c228167d21211207b9c17a106f5c846d33"
     "895cd42a618eed989073b48af4a870df7f1f6c86a052796b02ea79767b66e4ef"},
}};

}  // namespace tarvion
