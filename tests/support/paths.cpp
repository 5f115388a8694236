/*
 * Looks up paths by key in a text file that is parsed once, on first use, into a static map. The
 * accessors return references into that map, and a missing file or key throws.
 */
#include "support/paths.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

namespace tarvion::test {
namespace {

// key=value lines, written by tests/CMakeLists.txt and bench/CMakeLists.txt.
const std::map<std::string, std::string>& paths() {
  static const std::map<std::string, std::string> loaded = [] {
    // Resolving the program's own link makes the lookup independent of the working directory.
    const auto dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    const auto file = dir / "tarvion-paths.txt";
    std::ifstream in(file);
    if (!in) {
      throw std::runtime_error("cannot read " + file.string() + " (the build writes it beside the program)");
    }
    std::map<std::string, std::string> out;
    for (std::string line; std::getline(in, line);) {
      // Only the first '=' splits, so "a=b=c" gives the value "b=c"; a repeated key keeps its last
      // value.
      const auto eq = line.find('=');
      if (eq != std::string::npos) {
        out[line.substr(0, eq)] = line.substr(eq + 1);
      }
    }
    return out;
  }();
  return loaded;
}

const std::string& path_of(const std::string& key) {
  const auto& all = paths();
  const auto it = all.find(key);
  // An empty value counts as missing, so callers never get an empty path.
  if (it == all.end() || it->second.empty()) {
    throw std::runtime_error("tarvion-paths.txt has no " + key);
  }
  return it->second;
}

}  // namespace

const std::string& source_dir() { return path_of("source_dir"); }
const std::string& shared_dir() { return path_of("shared_dir"); }
const std::string& peers_dir() { return path_of("peers_dir"); }
const std::string& tarvion_binary() { return path_of("tarvion_binary"); }

}  // namespace tarvion::test
