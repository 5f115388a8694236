/*
 * Builds and prints errors made of message layers, kept from the outermost context to the root
 * cause. The constructors create the first layer, and each context() call puts another in front of
 * it. A layer may carry a typed detail beside its text, which is how os_error() recovers an errno
 * after context has been added. alternate() and debug() render the same layers on one line or as a
 * block with the source location.
 */
#include "platform/report.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace tarvion {

Report::Report(std::string message, SourceLocation where)
    : layers_{Layer{std::move(message), nullptr}}, where_(where) {}

Report::Report(std::string message, std::shared_ptr<const ReportDetail> detail, SourceLocation where)
    : layers_{Layer{std::move(message), std::move(detail)}}, where_(where) {}

// For ENOENT this gives "No such file or directory (os error 2)".
std::string Report::errno_text(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, code);
}

Report Report::from_errno(int code, SourceLocation where) {
  return Report(errno_text(code), std::make_shared<OsErrorDetail>(code), where);
}

Report Report::from_error_code(const std::error_code& error, SourceLocation where) {
  const auto& category = error.category();
  // On POSIX systems both categories hold errno values, so these errors keep a detail that
  // os_error() can find. Other categories keep only their text, as their numbers mean something
  // else.
  if (category == std::system_category() || category == std::generic_category()) {
    return from_errno(error.value(), where);
  }
  return Report(error.message(), where);
}

Report Report::context(std::string message) && {
  layers_.insert(layers_.begin(), Layer{std::move(message), nullptr});
  return std::move(*this);
}

Report Report::context(std::string message) const& {
  // The copy leaves this report unchanged; moving it selects the overload that edits in place.
  Report copy = *this;
  return std::move(copy).context(std::move(message));
}

Report Report::context(std::string message, std::shared_ptr<const ReportDetail> detail) && {
  layers_.insert(layers_.begin(), Layer{std::move(message), std::move(detail)});
  return std::move(*this);
}

std::vector<std::string> Report::messages() const {
  std::vector<std::string> out;
  out.reserve(layers_.size());
  for (const auto& l : layers_) out.push_back(l.message);
  return out;
}

std::optional<int> Report::os_error() const {
  if (const auto* d = find<OsErrorDetail>()) return d->code;
  return std::nullopt;
}

std::string Report::alternate() const {
  std::string out;
  for (std::size_t i = 0; i < layers_.size(); ++i) {
    if (i) out += ": ";
    out += layers_[i].message;
  }
  return out;
}

std::string Report::debug() const {
  std::string out = layers_.front().message;
  if (layers_.size() > 1) {
    out += "\n\nCaused by:";
    // Causes are numbered from 0 only when there are at least two. Layers A, B, C list "0: B" and
    // "1: C", while A, B list a plain "B".
    const bool numbered = layers_.size() > 2;
    for (std::size_t i = 1; i < layers_.size(); ++i) {
      out += numbered ? fmt::format("\n    {}: {}", i - 1, layers_[i].message)
                      : fmt::format("\n    {}", layers_[i].message);
    }
  }
  std::string_view file = where_.file_name();
  out += fmt::format("\n\nLocation:\n    {}:{}:{}", file, where_.line(), where_.column());
  return out;
}

static bool contains_ci(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return true;
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
    // tolower() is undefined for negative values, which a plain char can hold for non-ASCII bytes,
    // hence the casts.
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it != hay.end();
}

bool Report::chain_contains_ci(std::string_view needle) const {
  // Layers are searched one at a time, so text that spans the ": " joint of alternate() is not
  // found.
  return std::any_of(layers_.begin(), layers_.end(), [&](const Layer& l) { return contains_ci(l.message, needle); });
}

}  // namespace tarvion
