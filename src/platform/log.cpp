/*
 * Hands log events to the registered layers and, when the installed filter lets them through,
 * prints them to stdout as one line each. Both live in one process-wide Registry, whose mutex emit
 * takes shared and the install, add and remove calls take exclusively. A caller can ask wanted
 * first whether an event would reach anyone. Capture is itself a layer, keeping copies of events
 * for later queries.
 */
#include "platform/log.hpp"

#include "platform/text.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace tarvion::log {

namespace {

struct Registry {
  // Layers run while emit holds this, so a layer must not install a subscriber or add or remove
  // layers: the exclusive lock would wait on its own thread.
  std::shared_mutex mutex;
  std::optional<Filter> subscriber;
  std::map<std::size_t, LayerFn> layers;
  std::size_t next_id = 1;
  // Mirrors whether layers is non-empty, so that wanted can answer without the lock. Written only
  // under the exclusive lock.
  std::atomic<bool> any_layer{false};
  // Threads in emit share the other mutex and may print at the same time; this one keeps their
  // lines from mixing.
  std::mutex write_mutex;
};

Registry& registry() {
  // Never destroyed: worker threads may log while the process exits.
  static Registry* r = new Registry;
  return *r;
}

std::optional<Level> parse_level(std::string_view s) {
  const std::string lower = text::ascii_lower(s);
  if (lower == "trace") return Level::trace;
  if (lower == "debug") return Level::debug;
  if (lower == "info") return Level::info;
  if (lower == "warn" || lower == "warning") return Level::warn;
  if (lower == "error") return Level::error;
  return std::nullopt;
}

// Matches whole path segments: "net" covers "net" and "net::http" but not "network". An empty
// directive covers any target.
bool target_matches(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

bool valid_target(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-';
  });
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  return "INFO";
}

Filter Filter::with_default(Level level) {
  Filter f;
  f.directives_.push_back({"", level});
  return f;
}

// "warn,net=debug,db=off" gives three directives: a default with no target, then one each for net
// and db. Empty parts are skipped, but one malformed part, such as "net=" or "=info", refuses the
// whole text, as does a text with no directive at all.
std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  bool any = false;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view part = text::trim_ascii(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (part.empty()) continue;
    std::string_view target, level_text = part;
    if (auto eq = part.find('='); eq != std::string_view::npos) {
      target = text::trim_ascii(part.substr(0, eq));
      level_text = text::trim_ascii(part.substr(eq + 1));
      if (!valid_target(target)) return std::nullopt;
    }
    Directive d{std::string(target), std::nullopt};
    if (level_text == "off" || level_text == "OFF") {
      d.level = std::nullopt;
    } else if (auto lvl = parse_level(level_text)) {
      d.level = *lvl;
    } else if (target.empty() && valid_target(level_text)) {
      // A bare target enables everything for it.
      d.target = std::string(level_text);
      d.level = Level::trace;
    } else {
      return std::nullopt;
    }
    f.directives_.push_back(std::move(d));
    any = true;
  }
  if (!any) return std::nullopt;
  return f;
}

Filter Filter::from_env(const char* variable) {
  const char* value = std::getenv(variable);
  // An unset, empty or unparsable variable falls back to info without a message.
  if (value && *value) {
    if (auto f = parse(value)) return *f;
  }
  return with_default(Level::info);
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  bool have_default = false;
  for (const auto& d : directives_) {
    if (d.target.empty()) have_default = true;
    if (!target_matches(d.target, target)) continue;
    // The longest matching target wins, and the later one on a tie. Under
    // "info,net=debug,net::http=off", net::tcp logs from debug, net::http not at all and db from
    // info.
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  if (!best) {
    // Directives that name only targets leave others at ERROR, as env filters do.
    return !have_default && level >= Level::error;
  }
  // A directive without a level means off and refuses even errors.
  return best->level && level >= *best->level;
}

void install_subscriber(Filter filter) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  r.subscriber = std::move(filter);
}

std::size_t add_layer(LayerFn layer) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  auto id = r.next_id++;
  r.layers.emplace(id, std::move(layer));
  r.any_layer = true;
  return id;
}

void remove_layer(std::size_t id) {
  auto& r = registry();
  // The exclusive lock waits for emit calls in progress, so the layer is no longer running when
  // this returns. An unknown id changes nothing.
  std::unique_lock lock(r.mutex);
  r.layers.erase(id);
  r.any_layer = !r.layers.empty();
}

bool wanted(Level level, std::string_view target) {
  auto& r = registry();
  // Layers are not filtered, so a single one makes any event wanted. Relaxed order is enough
  // because emit looks at the layers again under the lock.
  if (r.any_layer.load(std::memory_order_relaxed)) return true;
  std::shared_lock lock(r.mutex);
  return r.subscriber && r.subscriber->enabled(level, target);
}

static std::string timestamp_now() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto secs = time_point_cast<seconds>(now);
  auto micros = duration_cast<microseconds>(now - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

void emit(Level level, std::string_view target, std::string message) {
  auto& r = registry();
  Event ev{level, target, message};
  std::shared_lock lock(r.mutex);
  for (auto& [id, layer] : r.layers) layer(ev);
  if (r.subscriber && r.subscriber->enabled(level, target)) {
    // Formatted before write_mutex is taken, so other threads wait only for the write and the
    // flush.
    std::string line = fmt::format("{} {:>5} {}: {}\n", timestamp_now(), level_name(level), target, message);
    std::lock_guard wl(r.write_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

void flush() {
  std::lock_guard wl(registry().write_mutex);
  std::fflush(stdout);
  std::fflush(stderr);
}

struct Capture::Impl {
  mutable std::mutex mutex;
  std::vector<Record> records;
};

Capture::Capture() : impl_(std::make_shared<Impl>()) {
  // The layer holds the shared Impl, not this, so the record store lives as long as either the
  // Capture or its layer does.
  auto impl = impl_;
  id_ = add_layer([impl](const Event& ev) {
    std::lock_guard lock(impl->mutex);
    impl->records.push_back({ev.level, std::string(ev.target), std::string(ev.message)});
  });
}

Capture::~Capture() { remove_layer(id_); }

// Returns a copy, so the caller can walk it while other threads go on logging.
std::vector<Capture::Record> Capture::records() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

std::vector<std::string> Capture::messages(Level level, std::string_view target) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> out;
  for (const auto& rec : impl_->records) {
    // Targets are compared whole, unlike in filters: "net" does not pick up "net::http". An empty
    // target accepts all.
    if (rec.level == level && (target.empty() || rec.target == target)) out.push_back(rec.message);
  }
  return out;
}

bool Capture::contains(std::string_view needle) const {
  std::lock_guard lock(impl_->mutex);
  return std::any_of(impl_->records.begin(), impl_->records.end(),
                     [&](const Record& rec) { return rec.message.find(needle) != std::string::npos; });
}

void Capture::clear() {
  std::lock_guard lock(impl_->mutex);
  impl_->records.clear();
}

}  // namespace tarvion::log
