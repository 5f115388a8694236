#pragma once
// A directory tree compiled into the program (cmake/embed_tree.cmake writes the table)
// and its lookup by path components.

#include <span>
#include <string_view>

namespace tarvion {

/// One directory or file of a tree; `path` is relative to the root, '/'-separated,
/// without a leading '/'.
struct EmbeddedEntry {
  std::string_view path;
  bool directory = false;
  std::string_view contents;  // a file's bytes
};

/// The entries of a tree, depth first with names in bytewise order; the root itself is
/// not an entry. Immutable; safe from any thread.
class EmbeddedTree {
 public:
  constexpr explicit EmbeddedTree(std::span<const EmbeddedEntry> entries) : entries_(entries) {}

  std::span<const EmbeddedEntry> entries() const { return entries_; }

  /// The first entry whose path equals `path` component by component: repeated '/', a
  /// trailing '/' and "." components after the first are ignored; ".." is a name like
  /// any other; components compare exactly. nullptr when none does.
  const EmbeddedEntry* find(std::string_view path) const;

 private:
  std::span<const EmbeddedEntry> entries_;
};

}  // namespace tarvion
