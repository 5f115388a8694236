/*
 * Follows a checkpoint from a log line into a bounded, newest-first history and its JSON file. The
 * early tests take the steps one at a time: reading the root out of the message text, filtering
 * events by level and target, then loading and persisting the list. The later ones drive
 * CheckpointLayer, first by awaiting apply_update directly, then through on_event on a running
 * runtime, where updates land in the background and have to be polled for. Tests that touch the
 * disk work in their own TempDir.
 */
#include "chain/checkpoints.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

using namespace tarvion;
using namespace std::chrono_literals;
using chain::CheckpointList;
using test::TempDir;

namespace {

struct MessageCase {
  std::string message;
  std::optional<std::string> checkpoint;
};

using test::run;

}  // namespace

TEST(CheckpointMessage, RecognisesOnlyTheStoresExactText) {
  // 62 letters plus "09" make the 64 hex digits a root needs, with decimal digits among them.
  const std::string root = "0x" + std::string(62, 'a') + "09";
  // Refused rows stay close to the accepted form, so each pins one rule. The rows ending in 'A'
  // and 'g' still have 64 digits, which leaves the character itself as the reason for refusal,
  // while the "eth_x failed: " row shows that the text must start the message, not merely occur in
  // it.
  const MessageCase cases[] = {
      {"saved checkpoint to DB: " + root, root},
      {"saved checkpoint to DB: 0xabc", std::nullopt},
      {"saved checkpoint to DB: 0x", std::nullopt},
      {"saved checkpoint to DB:" + root, std::nullopt},
      {"saved checkpoint to DB:  " + root, std::nullopt},
      {"saved checkpoint to DB: " + root + " ", std::nullopt},
      {"saved checkpoint to DB: " + root + "0", std::nullopt},
      {"eth_x failed: saved checkpoint to DB: " + root, std::nullopt},
      {"saved checkpoint to DB: 0x" + std::string(63, 'a') + "A", std::nullopt},
      {"saved checkpoint to DB: 0x" + std::string(63, 'a') + "g", std::nullopt},
      {"saved checkpoint to DB: 0X" + std::string(64, 'a'), std::nullopt},
      {"Saved checkpoint to DB: " + root, std::nullopt},
      {"saved checkpoint to DB: 0x<img src=x onerror=alert(1)>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(chain::checkpoint_from_message(c.message), c.checkpoint) << c.message;
}

TEST(CheckpointMessage, TakesOnlyTheLightClientsOwnInfoEvent) {
  const std::string message = "saved checkpoint to DB: 0x" + std::string(64, 'b');
  // The message is valid in every row, so only level and target decide. Warn is refused as well as
  // debug, so the level is not a minimum, and "light_client::rpc" and "light_clientx" rule out
  // prefix matching on the target.
  const struct {
    log::Level level;
    const char* target;
    bool taken;
  } cases[] = {
      {log::Level::info, "tarvion::light_client", true},   {log::Level::debug, "tarvion::light_client", false},
      {log::Level::warn, "tarvion::light_client", false},  {log::Level::info, "tarvion::light_client::rpc", false},
      {log::Level::info, "tarvion::light_clientx", false}, {log::Level::info, "tarvion::ens", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(chain::checkpoint_from_event({c.level, c.target, message}).has_value(), c.taken) << c.target;
}

TEST(CheckpointHistoryFile, LoadsUpToTheBoundAndRefusesOtherShapes) {
  TempDir dir;
  struct FileCase {
    std::optional<std::string> contents;  // nullopt: no file
    CheckpointList expected;
    bool warns;
  };
  // With a bound of 5, the seven-entry array keeps its first five, a to e; the list is newest
  // first, so the oldest are dropped. A missing file is normal and stays silent, whereas an
  // existing but empty one warns.
  const FileCase cases[] = {
      {std::nullopt, {}, false},
      {R"(["a","b","c","d","e","f","g"])", {"a", "b", "c", "d", "e"}, false},
      {R"(["0x1"])", {"0x1"}, false},
      {"[1, 2]", {}, true},
      {R"({"a": "b"})", {}, true},
      {"", {}, true},
      {std::string("[\"\xff\"]"), {}, false},  // not UTF-8: silently empty
  };
  for (const auto& c : cases) {
    auto path = dir / "checkpoints.json";
    // The path is shared by all rows, so a row without contents must not find the file of an
    // earlier one.
    std::filesystem::remove(path);
    if (c.contents) test::write_text(path, *c.contents);
    log::Capture capture;
    EXPECT_EQ(chain::load_checkpoint_history(path, 5), c.expected) << c.contents.value_or("<none>");
    EXPECT_EQ(capture.contains("Failed to parse cached checkpoints: "), c.warns) << c.contents.value_or("<none>");
  }
}

TEST(CheckpointHistoryFile, PersistsCompactArrayAndCreatesParents) {
  TempDir dir;
  auto path = dir / "nested/dir/checkpoints.json";
  ASSERT_TRUE(chain::persist_checkpoints(path, {"0x2", "0x1"}));
  EXPECT_EQ(test::read_text(path), R"(["0x2","0x1"])");
  // Saving an empty list replaces the old contents with an empty array rather than leaving the
  // file alone.
  ASSERT_TRUE(chain::persist_checkpoints(path, {}));
  EXPECT_EQ(test::read_text(path), "[]");

  // A parent that is a file cannot be created.
  test::write_text(dir / "blocker", "x");
  // The failure comes back as an error value, and its text reappears inside the layer's warning in
  // the last checkpoint test.
  auto bad = chain::persist_checkpoints(dir / "blocker/checkpoints.json", {"0x1"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Failed to create checkpoint cache dir");
}

TEST(CheckpointLayer, KeepsFiveNewestFirstAndSkipsRepeatsOfTheNewest) {
  TempDir dir;
  auto path = dir / "checkpoints.json";
  auto history = std::make_shared<chain::CheckpointHistory>();
  // Only the newest entry is compared, so 0xa returns after 0xb but its immediate repeat is
  // skipped: [a,b,a], then [d,c,a,b,a] at the bound, then [e,d,c,a,b] and [f,e,d,c,a]. The lambda
  // is a temporary that the coroutine's captures depend on, so run has to finish the task within
  // this expression.
  auto result = run([&]() -> Task<CheckpointList> {
    for (const char* cp : {"0xa", "0xb", "0xa", "0xa", "0xc", "0xd", "0xe", "0xf"})
      co_await chain::CheckpointLayer::apply_update(history, path, 5, cp);
    co_return co_await history->copy();
  }());
  EXPECT_EQ(result, (CheckpointList{"0xf", "0xe", "0xd", "0xc", "0xa"}));
  EXPECT_EQ(test::read_text(path), R"(["0xf","0xe","0xd","0xc","0xa"])");

  // The same checkpoint again does not rewrite the file.
  test::write_text(path, "sentinel");
  run([&]() -> Task<int> {
    co_await chain::CheckpointLayer::apply_update(history, path, 5, "0xf");
    co_return 0;
  }());
  EXPECT_EQ(test::read_text(path), "sentinel");
}

TEST(CheckpointLayer, TakesEventsOnlyFromTheLightClientInOrder) {
  TempDir dir;
  auto path = dir / "checkpoints.json";
  auto history = std::make_shared<chain::CheckpointHistory>(CheckpointList{"0xold"});
  // The runtime outlives the layer attached to it.
  rt::Runtime runtime(4);
  runtime.start();
  chain::CheckpointLayer layer(history, path, 5);
  layer.attach(runtime.executor());

  // Zero-padded to 64 lowercase digits, the form the message parser accepts; root(19) ends in
  // "13".
  auto root = [](int i) { return fmt::format("0x{:064x}", i); };
  layer.on_event({log::Level::info, "tarvion::ens", "saved checkpoint to DB: " + root(99)});
  for (int i = 0; i < 20; ++i) {
    auto msg = "saved checkpoint to DB: " + root(i);
    layer.on_event({log::Level::info, "tarvion::light_client", msg});
  }
  // Wait for the last update to reach the file too.
  const CheckpointList expected{root(19), root(18), root(17), root(16), root(15)};
  const std::string expected_file = nlohmann::json(std::vector<std::string>(expected.begin(), expected.end())).dump();
  CheckpointList got;
  // Gives up after about two seconds of sleeping, so a lost update shows up as a failed comparison
  // below instead of a hang.
  for (int tries = 0; tries < 400; ++tries) {
    got = test::run(runtime, history->copy());
    // The file is read only once the last root heads the history.
    if (!got.empty() && got.front() == root(19) && test::read_text(path) == expected_file) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(test::read_text(path), expected_file);
}

TEST(CheckpointLayer, WarnsWhenTheFileCannotBeWritten) {
  TempDir dir;
  test::write_text(dir / "blocker", "x");
  auto history = std::make_shared<chain::CheckpointHistory>();
  log::Capture capture;
  auto list = run([&]() -> Task<CheckpointList> {
    co_await chain::CheckpointLayer::apply_update(history, dir / "blocker/checkpoints.json", 5, "0x1");
    co_return co_await history->copy();
  }());
  // The history keeps the new checkpoint even though saving it failed; the failure is only logged.
  EXPECT_EQ(list, CheckpointList{"0x1"});
  EXPECT_EQ(capture.messages(log::Level::warn),
            std::vector<std::string>{"Failed to persist checkpoints: Failed to create checkpoint cache dir"});
}
