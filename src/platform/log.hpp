#pragma once
// Structured logging: events with a level and a target ("tarvion", "tarvion::ens", ...),
// written as text lines to standard output once a subscriber is installed, filtered
// by per-target directives. Layers added with add_layer() see every event unfiltered.

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvion::log {

enum class Level { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

std::string_view level_name(Level level);  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
};

/// Level filter of "target=level" directives, comma separated; a bare level sets the
/// default. The most specific target prefix (module-path aware) wins.
class Filter {
 public:
  /// "info" when the text is absent, empty or cannot be parsed.
  static Filter from_env(const char* variable = "TARVION_LOG");
  /// Parses directives; nullopt when any directive is malformed.
  static std::optional<Filter> parse(std::string_view text);
  static Filter with_default(Level level);

  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;          // empty: the default
    std::optional<Level> level;  // nullopt: "off"
  };
  std::vector<Directive> directives_;
};

/// Starts writing events that pass `filter` to standard output, one flushed line each.
void install_subscriber(Filter filter);

using LayerFn = std::function<void(const Event&)>;
/// Registers a layer that sees every event, whatever the filter. Returns its id.
std::size_t add_layer(LayerFn layer);
void remove_layer(std::size_t id);

/// Whether an event of this level and target would reach anything.
bool wanted(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string message);
/// Writes every buffered line out (used before _exit).
void flush();

template <class... A>
void write(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (!wanted(level, target)) return;
  emit(level, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  write(Level::trace, target, f, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  write(Level::debug, target, f, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  write(Level::info, target, f, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  write(Level::warn, target, f, std::forward<A>(args)...);
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  write(Level::error, target, f, std::forward<A>(args)...);
}

/// Records every event while alive (tests).
class Capture {
 public:
  struct Record {
    Level level;
    std::string target;
    std::string message;
  };
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  /// Messages of the given level (and target, when not empty), in order.
  std::vector<std::string> messages(Level level, std::string_view target = {}) const;
  bool contains(std::string_view needle) const;
  void clear();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  std::size_t id_;
};

}  // namespace tarvion::log
