/*
 * Checks that a value published in one place is seen correctly by its other holders. The slot
 * tests replace a shared_ptr inside a Slot and look at it through copies, first on one thread and
 * then with readers racing a writer. The state tests copy an AppState and change it through one
 * copy, expecting the other to follow, because the copies point to the same flag, tray and
 * configuration. The configuration is read and replaced through coroutines, so that test has to
 * run an io_context before it can check the outcome.
 */
#include "app/state.hpp"
#include "desktop/tray_state.hpp"
#include "platform/guarded.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using tarvion::guarded::Slot;

TEST(GuardedSlot, EmptyUntilFilledAndReplacingKeepsOldReferencesValid) {
  Slot<std::shared_ptr<int>> slot;
  EXPECT_FALSE(slot.copy().has_value());

  slot.set(std::make_shared<int>(1));
  std::shared_ptr<int> first = *slot.copy();
  std::weak_ptr<int> watch = first;
  // The old int now lives only through first, as watch does not count as an owner; resetting first
  // below therefore expires watch only if the slot dropped its own handle here.
  slot.set(std::make_shared<int>(2));
  EXPECT_EQ(*first, 1) << "a reader keeps the handle it copied";
  EXPECT_EQ(**slot.copy(), 2);
  first.reset();
  EXPECT_TRUE(watch.expired()) << "the slot released the replaced handle";
}

TEST(GuardedSlot, ConcurrentReadersAlwaysSeeAWholeValue) {
  Slot<std::shared_ptr<std::vector<int>>> slot;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  // Value i holds i in every element. A reader must see whole values, and never an
  // older value after a newer one: a value read after a store is that store's or a
  // later one's.
  for (int r = 0; r < 3; ++r) {
    // Readers capture the locals by reference, so they must be joined before the test returns.
    readers.emplace_back([&] {
      int newest = -1;
      while (!stop.load()) {
        auto v = slot.copy();
        // The slot stays empty until the writer's first store, so an early reader just tries
        // again.
        if (!v) continue;
        const std::vector<int>& seen = **v;
        if (seen.size() != 64 || seen.front() != seen.back() || seen.front() < newest) ++bad;
        newest = std::max(newest, seen.front());
      }
    });
  }
  for (int i = 0; i < 20000; ++i) slot.set(std::make_shared<std::vector<int>>(64, i));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  ASSERT_TRUE(slot.copy());
  EXPECT_EQ((**slot.copy())[0], 19999) << "the last store is the value";
}

TEST(TrayState, StartsEmptyWithGasPriceShown) {
  auto tray = std::make_shared<tarvion::desktop::TrayState>();
  EXPECT_FALSE(tray->executor());
  EXPECT_FALSE(tray->kubo_manager());
  EXPECT_FALSE(tray->helios_client());
  EXPECT_TRUE(tray->show_tray_gas_price.load());

  boost::asio::io_context io;
  tray->set_executor(io.get_executor());
  ASSERT_TRUE(tray->executor());
  EXPECT_TRUE(*tray->executor() == tarvion::rt::Executor(io.get_executor()));

  tarvion::app::AppState state;
  state.tray = tray;
  EXPECT_EQ(state.ipfs_api_url, "http://127.0.0.1:5001");
  EXPECT_FALSE(state.helios_runtime);
  tarvion::app::AppState copy = state;
  copy.helios_synced->store(true);
  EXPECT_TRUE(state.helios_synced->load()) << "copies share the first-sync flag";
  EXPECT_EQ(copy.tray, state.tray);
}

TEST(AppState, CopiesSeeAConfigurationReplacedThroughAnyCopy) {
  tarvion::app::AppState state;
  state.config = std::make_shared<tarvion::config::ConfigLock>(tarvion::config::AppConfig{});
  tarvion::app::AppState copy = state;

  boost::asio::io_context io;
  std::optional<tarvion::config::AppConfig> seen;
  // The coroutine only runs inside io.run(), while the locals it captures by reference are still
  // alive.
  boost::asio::co_spawn(
      io,
      [&]() -> tarvion::Task<void> {
        tarvion::config::AppConfig changed;
        changed.following_check_interval_mins = 0;
        co_await copy.config->replace(changed);
        seen = co_await state.config->copy();
      },
      boost::asio::detached);
  io.run();
  // The detached token discards an exception from the coroutine; seen would then still be empty
  // and this assertion would fail.
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->following_check_interval_mins, 0u);
}
