/*
 * Turns matching log events into a bounded, newest-first list of checkpoint roots and mirrors that
 * list to disk. An event enters through on_event, which filters it by level, target and exact text
 * and then spawns apply_update on a strand. That task changes the shared history under its write
 * lock and writes out a snapshot taken there. Loading gives an empty list for input it can't use,
 * so a bad cache file costs the history and nothing more.
 */
#include "chain/checkpoints.hpp"

#include "platform/fs.hpp"
#include "platform/json_record.hpp"
#include "platform/text.hpp"

#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include <mutex>

namespace tarvion::chain {

namespace {

constexpr std::string_view kCheckpointsLog = "tarvion::checkpoints";

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::optional<std::string> checkpoint_from_message(std::string_view message) {
  if (!message.starts_with(kCheckpointMarker)) return std::nullopt;
  auto rest = message.substr(kCheckpointMarker.size());
  // The length is tested before the digits: 1 space + 2 for "0x" + 64 digits = 67 characters, so a
  // good root followed by more text is refused.
  if (rest.size() != 1 + 2 + 64 || !rest.starts_with(" 0x")) return std::nullopt;
  auto root = rest.substr(1);
  // Skips "0x", since the x would fail the digit test.
  for (char c : root.substr(2))
    if (!is_lower_hex(c)) return std::nullopt;
  return std::string(root);
}

std::optional<std::string> checkpoint_from_event(const log::Event& event) {
  if (event.level != log::Level::info || event.target != kLightClientTarget) return std::nullopt;
  return checkpoint_from_message(event.message);
}

CheckpointList load_checkpoint_history(const std::filesystem::path& path, std::size_t max_entries) {
  auto contents = fs::read_file(path);
  if (!contents || !text::is_utf8(*contents)) return {};
  auto read = json_record::parse_tree(*contents);
  if (!read) {
    log::warn(kCheckpointsLog, "Failed to parse cached checkpoints: {}", read.error().message());
    return {};
  }
  const nlohmann::json& parsed = *read;
  if (!parsed.is_array()) {
    log::warn(kCheckpointsLog, "Failed to parse cached checkpoints: {}",
              json_record::invalid_type(json_record::describe(parsed), "a sequence"));
    return {};
  }
  CheckpointList out;
  // Items are all checked before the first is copied, so one non-string entry discards the whole
  // list, even when it lies past max_entries.
  for (const auto& item : parsed) {
    if (!item.is_string()) {
      log::warn(kCheckpointsLog, "Failed to parse cached checkpoints: {}",
                json_record::invalid_type(json_record::describe(item), "a string"));
      return {};
    }
  }
  for (const auto& item : parsed) {
    if (out.size() >= max_entries) break;
    out.push_back(item.get<std::string>());
  }
  return out;
}

Status persist_checkpoints(const std::filesystem::path& path, const CheckpointList& checkpoints) {
  if (path.has_parent_path()) {
    if (auto made = fs::create_dir_all(path.parent_path()); !made)
      return fail(std::move(made).error().context("Failed to create checkpoint cache dir"));
  }
  std::string encoded;
  // dump() throws on a string that isn't valid UTF-8; the catch turns that into a failed Status.
  try {
    encoded = nlohmann::json(std::vector<std::string>(checkpoints.begin(), checkpoints.end())).dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(Report(e.what()).context("Failed to encode checkpoints"));
  }
  if (auto written = fs::write_file_atomic(path, encoded); !written)
    return fail(std::move(written).error().context("Failed to write checkpoint cache"));
  return {};
}

// Update tasks start in event order on one strand, and the history lock is FIFO,
// so checkpoints land in the order the light client logged them.
struct CheckpointLayer::Dispatch {
  std::mutex mutex;
  std::optional<boost::asio::strand<rt::Executor>> strand;
};

CheckpointLayer::CheckpointLayer(std::shared_ptr<CheckpointHistory> history, std::filesystem::path path,
                                 std::size_t max_entries)
    : history_(std::move(history)),
      path_(std::move(path)),
      max_entries_(max_entries),
      dispatch_(std::make_shared<Dispatch>()) {}

void CheckpointLayer::attach(rt::Executor executor) const {
  std::lock_guard lock(dispatch_->mutex);
  // emplace replaces a strand that is already there, including the fallback made in on_event.
  // Later events use the new one, while tasks already spawned stay where they are.
  dispatch_->strand.emplace(boost::asio::make_strand(std::move(executor)));
}

void CheckpointLayer::on_event(const log::Event& event) const {
  auto checkpoint = checkpoint_from_event(event);
  if (!checkpoint) return;
  std::optional<boost::asio::strand<rt::Executor>> strand;
  {
    std::lock_guard lock(dispatch_->mutex);
    if (!dispatch_->strand) {
      // Events before the runtime exists run on the blocking pool.
      dispatch_->strand.emplace(boost::asio::make_strand(rt::Executor(rt::detail::blocking_pool().get_executor())));
    }
    // Copied out so that the mutex is released before the task is spawned.
    strand = dispatch_->strand;
  }
  rt::spawn_detached(*strand, apply_update(history_, path_, max_entries_, std::move(*checkpoint)));
}

Task<void> CheckpointLayer::apply_update(std::shared_ptr<CheckpointHistory> history, std::filesystem::path path,
                                         std::size_t max_entries, std::string checkpoint) {
  CheckpointList snapshot;
  {
    auto list = co_await history->write();
    // Only the newest entry is compared: with [B, A], another B changes nothing and skips the
    // write, while A gives [A, B, A].
    if (!list->empty() && list->front() == checkpoint) co_return;
    list->push_front(std::move(checkpoint));
    while (list->size() > max_entries) list->pop_back();
    // The copy lets the write lock go before the file is written, so readers of the history don't
    // wait on the disk.
    snapshot = *list;
  }
  // A few hundred bytes, a few times an hour: written in place rather than handed to
  // the blocking pool, so the file follows the history in order.
  auto persisted = persist_checkpoints(path, snapshot);
  // The history keeps the new entry even if the write fails, and the next update writes the full
  // list again.
  if (!persisted) log::warn(kCheckpointsLog, "Failed to persist checkpoints: {}", persisted.error());
}

}  // namespace tarvion::chain
