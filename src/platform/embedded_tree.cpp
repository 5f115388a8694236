#include "platform/embedded_tree.hpp"

#include <vector>

namespace tarvion {
namespace {

/// The components of a path under the lookup rule: empty ones dropped, "." dropped
/// except as the first component.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  bool first = true;
  while (true) {
    const auto slash = path.find('/');
    const auto part = path.substr(0, slash);
    if (!part.empty() && !(part == "." && !first)) parts.push_back(part);
    if (!part.empty()) first = false;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

}  // namespace

const EmbeddedEntry* EmbeddedTree::find(std::string_view path) const {
  const auto wanted = components(path);
  for (const auto& entry : entries_) {
    if (components(entry.path) == wanted) return &entry;
  }
  return nullptr;
}

}  // namespace tarvion
