#pragma once
// Where the tests and benchmarks find the checkout, the shared fixtures and the built
// program. The build writes them into tarvion-paths.txt beside every test and benchmark
// program; they are read from there when first asked for, not compiled in, so that the
// objects of one checkout are the same bytes as another's and a fresh clone's build finds
// them in the compiler cache.

#include <string>

namespace tarvion::test {

/// The checkout's root.
const std::string& source_dir();
/// The shared test data beside the checkout (its fixtures/ folder holds the public data).
const std::string& shared_dir();
/// The test peers: <checkout>/tests/peers.
const std::string& peers_dir();
/// The built daemon.
const std::string& tarvion_binary();

}  // namespace tarvion::test
