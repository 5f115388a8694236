#pragma once
// Chained error reports: each layer adds a fixed context sentence on top of its cause.
//
// Renderings, as fmt format specs:
//   "{}"   the outermost message only
//   "{:#}" every message, outermost first, joined by ": "
//   "{:?}" the outermost message, then "Caused by:" with each inner message on its
//          own indented line (numbered when there are two or more), then "Location:"
//          with the source position where the report was created.

#include <fmt/format.h>
#include <tl/expected.hpp>

#include <memory>
#include <optional>
#if __has_include(<source_location>)
#include <source_location>
#endif
#include <string>
#include <string_view>
#include <system_error>
#include <typeinfo>
#include <utility>
#include <vector>

namespace tarvion {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
/// The part of std::source_location reports use, for a standard library that lacks it
/// under the compiler at hand (libstdc++ 12 with clang 14, in the fuzz build).
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          const char* function = __builtin_FUNCTION(),
                                          unsigned line = __builtin_LINE()) noexcept {
    SourceLocation where;
    where.file_ = file;
    where.function_ = function;
    where.line_ = line;
    return where;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr unsigned column() const noexcept { return 0; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  unsigned line_ = 0;
};
#endif

/// Structured detail carried by one layer of a report (an OS error number, a
/// JSON-RPC error object, ...). Layers are found again with Report::find<T>().
struct ReportDetail {
  virtual ~ReportDetail() = default;
};

/// The OS error behind a layer (errno value).
struct OsErrorDetail final : ReportDetail {
  explicit OsErrorDetail(int os_code) : code(os_code) {}
  int code;
};

class Report {
 public:
  struct Layer {
    std::string message;
    std::shared_ptr<const ReportDetail> detail;
  };

  /// A new report with one message.
  explicit Report(std::string message, SourceLocation where = SourceLocation::current());
  /// A new report with one message and a structured detail.
  Report(std::string message, std::shared_ptr<const ReportDetail> detail,
         SourceLocation where = SourceLocation::current());

  /// A report for an OS error: "No such file or directory (os error 2)".
  static Report from_errno(int code, SourceLocation where = SourceLocation::current());
  /// The OS text of an errno value, as from_errno writes it.
  static std::string errno_text(int code);
  /// A report for an error code (Boost's convert): as from_errno for a system or
  /// generic error, the code's own message otherwise.
  static Report from_error_code(const std::error_code& error, SourceLocation where = SourceLocation::current());

  /// Adds an outer layer.
  Report context(std::string message) &&;
  Report context(std::string message) const&;
  Report context(std::string message, std::shared_ptr<const ReportDetail> detail) &&;

  /// Outermost message.
  const std::string& message() const { return layers_.front().message; }
  /// Every layer, outermost first.
  const std::vector<Layer>& layers() const { return layers_; }
  std::vector<std::string> messages() const;
  const SourceLocation& location() const { return where_; }

  /// Innermost-first search for a layer's detail of type T.
  template <class T>
  const T* find() const {
    for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
      if (auto* d = dynamic_cast<const T*>(it->detail.get())) return d;
    }
    return nullptr;
  }
  /// The errno of the innermost OS-error layer, when there is one.
  std::optional<int> os_error() const;

  std::string to_string() const { return message(); }  // "{}"
  std::string alternate() const;                       // "{:#}"
  std::string debug() const;                           // "{:?}"

  /// Case-insensitive substring search over every message of the chain.
  bool chain_contains_ci(std::string_view needle) const;

 private:
  std::vector<Layer> layers_;  // outermost first, never empty
  SourceLocation where_;
};

template <class T>
using Result = tl::expected<T, Report>;
using Status = tl::expected<void, Report>;

/// Shorthand for returning a failure: `return fail("Failed to ...");`
inline tl::unexpected<Report> fail(std::string message, SourceLocation where = SourceLocation::current()) {
  return tl::unexpected<Report>(Report(std::move(message), where));
}
inline tl::unexpected<Report> fail(Report report) { return tl::unexpected<Report>(std::move(report)); }
inline tl::unexpected<Report> fail_errno(int code, std::string context,
                                         SourceLocation where = SourceLocation::current()) {
  return tl::unexpected<Report>(Report::from_errno(code, where).context(std::move(context)));
}

/// Adds a context layer to the error of a result, leaving a value untouched.
template <class T>
Result<T> with_context(Result<T> r, std::string message) {
  if (!r) return tl::unexpected<Report>(std::move(r).error().context(std::move(message)));
  return r;
}

}  // namespace tarvion

// Propagates the error of an expression yielding tl::expected.
//   TRY(auto v, parse(x));   TRY_VOID(write(x));
#define TARVION_CAT_(a, b) a##b
#define TARVION_CAT(a, b) TARVION_CAT_(a, b)
#define TRY_IMPL_(tmp, decl, expr, ret)                                      \
  auto tmp = (expr);                                                         \
  if (!tmp) ret ::tl::unexpected<::tarvion::Report>(std::move(tmp).error()); \
  decl = std::move(*tmp)
#define TRY(decl, expr) TRY_IMPL_(TARVION_CAT(try_tmp_, __LINE__), decl, expr, return )
#define CO_TRY(decl, expr) TRY_IMPL_(TARVION_CAT(try_tmp_, __LINE__), decl, expr, co_return )
#define TRY_VOID(expr)                                                                          \
  do {                                                                                          \
    auto try_tmp_v_ = (expr);                                                                   \
    if (!try_tmp_v_) return ::tl::unexpected<::tarvion::Report>(std::move(try_tmp_v_).error()); \
  } while (0)
#define CO_TRY_VOID(expr)                                                                          \
  do {                                                                                             \
    auto try_tmp_v_ = (expr);                                                                      \
    if (!try_tmp_v_) co_return ::tl::unexpected<::tarvion::Report>(std::move(try_tmp_v_).error()); \
  } while (0)

template <>
struct fmt::formatter<tarvion::Report> {
  char mode = 0;  // 0, '#', '?'
  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && (*it == '#' || *it == '?')) mode = *it++;
    if (it != ctx.end() && *it != '}') throw format_error("invalid Report format");
    return it;
  }
  template <class Ctx>
  auto format(const tarvion::Report& r, Ctx& ctx) const {
    const std::string text = mode == '#' ? r.alternate() : mode == '?' ? r.debug() : r.message();
    return fmt::format_to(ctx.out(), "{}", text);
  }
};
