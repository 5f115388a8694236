#pragma once
// A private network namespace for tests that must bind fixed loopback ports (5001,
// 58080, ...): inside it those ports are free whatever else runs on the machine, and
// nothing the test starts can reach the outside network.

#include <string>

namespace tarvion::test {

/// Moves the calling thread (and every thread and child it starts later) into a new
/// network namespace whose loopback interface is up. Call it before any thread starts,
/// e.g. from a namespace-scope initializer. Needs root (CI runs as root) or unprivileged
/// user namespaces. Returns "" on success, else why it failed.
std::string enter_private_network();

}  // namespace tarvion::test
