/*
 * Turns fixture files on disk into typed light-client values: open_spec_case gathers a case's
 * fork, network parameters and trusted root, and read_steps yields the updates to replay in file
 * order. YAML is searched as text by yaml_value instead of being parsed, so the readers rely on
 * the keys standing where the fixtures put them. A file that cannot be opened or a malformed root
 * fails the running test but does not end it, and reading goes on with empty or zero values.
 * Numbers that do not parse throw from std::stoul or std::stoull.
 */
#pragma once
// Readers for the light-client test data under the shared fixtures: the consensus test
// cases (config.yaml, meta.yaml, steps.yaml, ssz_snappy objects) and the mainnet beacon
// API replies.

#include "light_client/containers.hpp"
#include "light_client/network.hpp"
#include "light_client/snappy_block.hpp"
#include "support/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tarvion::light_client::fixtures {

inline std::filesystem::path lightclient_dir() {
  return std::filesystem::path(test::shared_dir()) / "fixtures" / "lightclient";
}

// A file that cannot be opened yields an empty string after the failed expectation, so callers
// must cope with empty text.
inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << p;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::uint8_t> read_ssz_snappy(const std::filesystem::path& p) {
  const std::string compressed = read_text(p);
  auto out =
      snappy_block_decompress(std::span(reinterpret_cast<const std::uint8_t*>(compressed.data()), compressed.size()));
  EXPECT_TRUE(out) << p << ": " << (out ? "" : out.error().alternate());
  // The expectation above is non-fatal, so a failed decompression still has to return something:
  // an empty vector.
  return out ? *out : std::vector<std::uint8_t>{};
}

// Takes the digits with or without 0x. Any length but 64 fails the test, yet the loop bound keeps
// each pair inside the text: "" gives an all-zero root, and "0xab" gives 0xab followed by zeros.
inline Bytes32 root_from_hex(std::string_view hex) {
  if (hex.starts_with("0x")) hex.remove_prefix(2);
  Bytes32 out{};
  EXPECT_EQ(hex.size(), 64u) << hex;
  for (std::size_t i = 0; i < 32 && 2 * i + 1 < hex.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return out;
}

inline std::string hex_of(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s = "0x";
  for (std::uint8_t b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 0xF];
  }
  return s;
}

/// The value after `key:` at or after `from` in YAML text written in block or flow
/// style (quotes stripped); npos-safe: nullopt when the key does not occur.
inline std::optional<std::string> yaml_value(std::string_view text, std::string_view key, std::size_t from = 0,
                                             std::size_t* found_at = nullptr) {
  const std::string needle = std::string(key) + ":";
  for (std::size_t at = text.find(needle, from); at != std::string_view::npos; at = text.find(needle, at + 1)) {
    // The key must begin a word: a search for "slot" also hits the tail of "current_slot:", where
    // the character before is an underscore, and has to move on.
    if (at > 0 && text[at - 1] != ' ' && text[at - 1] != '\n' && text[at - 1] != '{' && text[at - 1] != ',') continue;
    std::size_t i = at + needle.size();
    while (i < text.size() && text[i] == ' ') ++i;
    // The value runs to the first comma, closing brace or line end, even inside quotes. A key that
    // opens a mapping gives a fragment such as "{slot: 3", or "" in block style, which still
    // counts as found.
    std::size_t end = i;
    while (end < text.size() && text[end] != ',' && text[end] != '}' && text[end] != '\n') ++end;
    std::string value(text.substr(i, end - i));
    while (!value.empty() && value.back() == ' ') value.pop_back();
    if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"')) value = value.substr(1, value.size() - 2);
    // This is the offset of the key, not of its value, so a caller can continue searching from
    // there.
    if (found_at) *found_at = at;
    return value;
  }
  return std::nullopt;
}

/// Network parameters of a consensus test case: config.yaml's fork schedule and the
/// preset its PRESET_BASE names, with the case's genesis validators root.
inline NetworkConfig network_from_case(const std::filesystem::path& dir) {
  std::map<std::string, std::string> config;
  std::istringstream lines(read_text(dir / "config.yaml"));
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(':');
    if (line.empty() || line[0] == '#' || colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // For an empty or all-space value find_first_not_of returns npos, and erase then clears the
    // whole string.
    value.erase(0, value.find_first_not_of(' '));
    if (value.size() >= 2 && value.front() == '\'') value = value.substr(1, value.size() - 2);
    config[line.substr(0, colon)] = value;
  }
  NetworkConfig n;
  n.name = "test";
  // Any other preset keeps the NetworkConfig defaults. With the minimal values a sync committee
  // period is 8 * 8 = 64 slots.
  if (config["PRESET_BASE"] == "minimal") {
    n.slots_per_epoch = 8;
    n.epochs_per_sync_committee_period = 8;
    n.sync_committee_size = 32;
  }
  n.seconds_per_slot = std::stoull(config["SECONDS_PER_SLOT"]);
  // Reads "0x01000001" as the bytes 01 00 00 01, dropping the first two characters unchecked. A
  // key missing from the config reads as "", and substr(2) then throws std::out_of_range.
  const auto version = [&](const std::string& key) {
    Version v{};
    const std::string hex = config[key].substr(2);
    for (std::size_t i = 0; i < 4; ++i) v[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return v;
  };
  n.forks[0] = {version("GENESIS_FORK_VERSION"), 0};
  const char* names[] = {"ALTAIR", "BELLATRIX", "CAPELLA", "DENEB", "ELECTRA", "FULU"};
  // Entry 0 is genesis, so ALTAIR goes to entry 1 and FULU to entry 6. A fork without an epoch in
  // the config leaves its entry at the default; the later ones do not move down.
  for (std::size_t i = 0; i < 6; ++i) {
    const std::string name = names[i];
    if (config.count(name + "_FORK_EPOCH") == 0) continue;
    n.forks[i + 1] = {version(name + "_FORK_VERSION"), std::stoull(config[name + "_FORK_EPOCH"])};
  }
  const std::string meta = read_text(dir / "meta.yaml");
  n.genesis_validators_root = root_from_hex(yaml_value(meta, "genesis_validators_root").value_or(""));
  return n;
}

struct HeaderCheck {
  Slot slot = 0;
  Root beacon_root{};
  Root execution_root{};
};

struct Step {
  bool force = false;  // force_update, else process_update
  std::string update;  // file stem of the update
  Slot current_slot = 0;
  HeaderCheck finalized;
  // Stays nullopt when the step has no optimistic_header, whereas a missing finalized_header
  // becomes an all-zero HeaderCheck.
  std::optional<HeaderCheck> optimistic;
};

// The field searches start at the offset of `which`, so the optimistic header does not pick up the
// finalized one's values. They do not stop at the end of that header, so each header must carry
// all three fields itself.
inline std::optional<HeaderCheck> header_check(std::string_view step, std::string_view which) {
  std::size_t at = 0;
  if (!yaml_value(step, which, 0, &at)) return std::nullopt;
  HeaderCheck c;
  c.slot = std::stoull(yaml_value(step, "slot", at).value_or("0"));
  c.beacon_root = root_from_hex(yaml_value(step, "beacon_root", at).value_or(""));
  c.execution_root = root_from_hex(yaml_value(step, "execution_root", at).value_or(""));
  return c;
}

inline std::vector<Step> read_steps(const std::filesystem::path& dir) {
  const std::string text = read_text(dir / "steps.yaml");
  std::vector<std::size_t> starts;
  // Records the offset of each line that starts with "- " in column zero; indented list items do
  // not count. The break must come before the increment: without a further newline, find returns
  // npos, and npos + 1 wraps to 0 and would restart the scan.
  for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
    if (text.compare(at, 2, "- ") == 0) starts.push_back(at);
    if (text.find('\n', at) == std::string::npos) break;
  }
  std::vector<Step> steps;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    // A step's text reaches to the start of the next step, or to the end of the file for the last
    // one, so lookups in it cannot stray into another step.
    const std::string_view chunk =
        std::string_view(text).substr(starts[i], (i + 1 < starts.size() ? starts[i + 1] : text.size()) - starts[i]);
    Step s;
    s.force = chunk.starts_with("- force_update:");
    EXPECT_TRUE(s.force || chunk.starts_with("- process_update:")) << chunk;
    if (!s.force) s.update = yaml_value(chunk, "update").value_or("");
    s.current_slot = std::stoull(yaml_value(chunk, "current_slot").value_or("0"));
    s.finalized = header_check(chunk, "finalized_header").value_or(HeaderCheck{});
    s.optimistic = header_check(chunk, "optimistic_header");
    steps.push_back(std::move(s));
  }
  return steps;
}

/// The consensus test cases: {fork directory, case name}.
inline std::vector<std::pair<std::string, std::string>> spec_cases() {
  // Two forks times three names give six pairs, all of deneb before electra.
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* fork : {"deneb", "electra"}) {
    for (const char* name :
         {"light_client_sync", "advance_finality_without_sync_committee", "supply_sync_committee_from_past_update"}) {
      out.emplace_back(fork, name);
    }
  }
  return out;
}

inline std::filesystem::path spec_case_dir(const std::pair<std::string, std::string>& c) {
  return lightclient_dir() / "spec-minimal" / c.first / c.second;
}

/// One consensus test case, opened.
struct SpecCase {
  std::filesystem::path dir;
  Fork fork = Fork::Deneb;
  NetworkConfig net;
  std::string meta;  // meta.yaml text
  Root trusted_root{};
};

inline SpecCase open_spec_case(const std::pair<std::string, std::string>& c) {
  SpecCase s;
  s.dir = spec_case_dir(c);
  // The fork directory's name doubles as the fork name; one that fork_from_name does not know
  // makes value() throw.
  s.fork = fork_from_name(c.first).value();
  s.net = network_from_case(s.dir);
  s.meta = read_text(s.dir / "meta.yaml");
  s.trusted_root = root_from_hex(yaml_value(s.meta, "trusted_block_root").value_or(""));
  return s;
}

inline std::filesystem::path mainnet_dir() { return lightclient_dir() / "mainnet-capella"; }

}  // namespace tarvion::light_client::fixtures
