/*
 * Drives HeliosRuntime through creation, restart and recovery waits, first with scripted clients
 * and then with the real light client on a fixture chain. The fakes record each build and bind
 * real loopback listeners, so the tests can tell by HTTP which client owns the address. A restart
 * stops the old server, shuts the old client down, builds a new one and starts its server on the
 * same address, and counts as recovered only when the new client's sync succeeds. Scripted syncs
 * stay pending until a test ends them, which lets the state in between be examined.
 */
#include "chain/helios_manager.hpp"

#include "app/state.hpp"
#include "chain/rpc_proxy.hpp"
#include "desktop/tray_state.hpp"
#include "eth/json_rpc.hpp"
#include "names/ens.hpp"
#include "platform/http_client.hpp"
#include "platform/http_message.hpp"
#include "platform/log.hpp"
#include "platform/server.hpp"
#include "support/chain_fixture_peers.hpp"
#include "support/rpc_call.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace tarvion;
using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using chain::HeliosRuntime;
using test::BeaconFixturePeer;
using test::ExecutionFixturePeer;
namespace lc = tarvion::light_client;

namespace {

// A light client whose first sync ends when the test says so.
class FakeClient : public light_client::Client {
 public:
  explicit FakeClient(int client_id) : id(client_id) {}

  // The epoch is read before the outcome is checked. If finish_sync runs between the check and the
  // wait, the epoch has already moved on and wait_past returns at once; read in the other order,
  // that wake-up could be lost. The lock is released before the coroutine suspends.
  Task<Status> wait_synced() override {
    while (true) {
      const auto seen = changed_.epoch();
      {
        std::lock_guard lock(mutex_);
        if (outcome_) co_return *outcome_;
      }
      co_await changed_.wait_past(seen);
    }
  }
  Task<void> shutdown() override {
    ++shutdowns;
    co_return;
  }
  // The outcome is stored before the waiters are woken, so they find it when they look again. It
  // stays set, so later waits end immediately.
  void finish_sync(Status outcome) {
    {
      std::lock_guard lock(mutex_);
      outcome_ = std::move(outcome);
    }
    changed_.notify_waiters();
  }

  // Equal to the client's index in the fakes' list, which is how "client-N" in a response
  // identifies it.
  const int id;
  std::atomic<int> shutdowns{0};

 private:
  std::mutex mutex_;
  // Empty while the sync is still pending.
  std::optional<Status> outcome_;
  rt::Notify changed_;
};

// A real listener on the requested address that answers GET / with its client's id.
class FakeServer : public light_client::RpcServer {
 public:
  FakeServer(std::shared_ptr<web::Listener> listener, tcp::endpoint at, bool fail_stop)
      : endpoint(at), listener_(std::move(listener)), fail_stop_(fail_stop) {}

  // The listener is really stopped even when a failure is scripted, so the address is freed and
  // stopped() can finish. The runtime can then carry on with the restart despite the error.
  Status stop() override {
    ++stops;
    auto stopped_now = listener_->stop();
    // A scripted failure: the server went away on its own before the request came.
    if (fail_stop_) return fail("server already stopped");
    return stopped_now;
  }
  Task<void> stopped() override { co_await listener_->stopped(); }
  // Used for clean-up. It leaves the stop counter alone, which counts requests made through the
  // interface.
  void stop_quietly() { (void)listener_->stop(); }

  const tcp::endpoint endpoint;
  std::atomic<int> stops{0};

 private:
  std::shared_ptr<web::Listener> listener_;
  bool fail_stop_;
};

// The parameter lives in the coroutine's frame and keeps the listener alive while it serves.
Task<void> serve_listener(std::shared_ptr<web::Listener> listener) { (void)co_await listener->serve(); }

// The scripted light-client module: every client built and server started, and the
// failures to inject into the next builds, starts and stops.
struct Fakes : std::enable_shared_from_this<Fakes> {
  // Guards the three lists, which grow on the runtime's threads while tests read them. The failure
  // switches are atomics and need no lock.
  std::mutex mutex;
  std::vector<light_client::Options> options;
  std::vector<std::shared_ptr<FakeClient>> clients;
  std::vector<std::shared_ptr<FakeServer>> servers;
  // Counts down once per failed build, so 1 makes just the next build fail.
  std::atomic<int> failing_builds{0};
  std::atomic<int> failing_starts{0};
  std::atomic<bool> next_stop_fails{false};

  // Null for an index that has not been built yet, so tests wait for the count before they use the
  // client.
  std::shared_ptr<FakeClient> client(std::size_t i) {
    std::lock_guard lock(mutex);
    return i < clients.size() ? clients[i] : nullptr;
  }
  std::shared_ptr<FakeServer> server(std::size_t i) {
    std::lock_guard lock(mutex);
    return i < servers.size() ? servers[i] : nullptr;
  }
  std::size_t client_count() {
    std::lock_guard lock(mutex);
    return clients.size();
  }
  std::size_t server_count() {
    std::lock_guard lock(mutex);
    return servers.size();
  }

  Result<chain::ClientHandle> build(light_client::Options o) {
    std::lock_guard lock(mutex);
    // Options are recorded before the scripted failure is considered, so a failed build is logged
    // here but adds no client.
    options.push_back(o);
    if (failing_builds.load() > 0) {
      --failing_builds;
      return fail("scripted build failure");
    }
    clients.push_back(std::make_shared<FakeClient>(static_cast<int>(clients.size())));
    return clients.back();
  }

  Result<chain::ServerHandle> start(rt::Executor ex, chain::ClientHandle client, tcp::endpoint endpoint) {
    if (failing_starts.load() > 0) {
      --failing_starts;
      return fail("scripted start failure");
    }
    // Only the id is passed on, not the client, so a running server adds no reference to it. The
    // use_count checks in the tests depend on this.
    const int id = dynamic_cast<FakeClient&>(*client).id;
    web::Router<> router;
    router.get("/", [id](const web::NoState&, web::Request) -> Task<web::Response> {
      co_return web::make_response(web::beast_http::status::ok, fmt::format("client-{}", id));
    });
    auto routes = std::make_shared<const web::Router<>>(std::move(router));
    auto listener = web::Listener::bind(ex, endpoint, web::make_service(routes));
    // The bind error stays in the chain, which lets a test look for "address already in use".
    if (!listener) return fail(std::move(listener).error());
    rt::spawn_detached(ex, serve_listener(*listener));
    // The flag is taken when a server starts and cleared at once, so it must be set before the
    // start of the server it is meant for and affects that one alone.
    auto server = std::make_shared<FakeServer>(*listener, endpoint, next_stop_fails.exchange(false));
    std::lock_guard lock(mutex);
    // Added after the bind has succeeded and serving has been scheduled. A test that sees the
    // count rise can therefore connect to the address.
    servers.push_back(server);
    return server;
  }

  chain::LightClientFactories factories(rt::Executor ex) {
    chain::LightClientFactories f;
    // The factories own the fakes jointly, so a runtime that holds them still works after the
    // fixture has moved on to a new set.
    auto self = shared_from_this();
    f.build = [self](rt::Executor, light_client::Options o) { return self->build(std::move(o)); };
    f.start_rpc_server = [self, ex](chain::ClientHandle client, tcp::endpoint endpoint) {
      // The start happens during this call, not when the returned task is awaited; the task just
      // delivers the finished result.
      return ready(self->start(ex, std::move(client), endpoint));
    };
    return f;
  }

  static Task<Result<chain::ServerHandle>> ready(Result<chain::ServerHandle> r) { co_return r; }
};

// A loopback port nobody listens on right now.
std::uint16_t free_port() {
  // The acceptor closes on return, which frees the port for the runtime to bind.
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is evaluated at least once, and a false result is accepted only after the
  // deadline has passed.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class HeliosManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_.start();
    http_ = std::make_shared<http::Client>(runtime_.executor());
    // Chosen once per test, as restarts must come back on the same address.
    addr_ = tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), free_port());
  }

  void TearDown() override {
    // End every pending sync wait and listener before the runtime goes.
    std::vector<std::shared_ptr<FakeClient>> clients;
    // The lists are copied under the lock and used after its release, because the waits below
    // block while the runtime's threads may need the same mutex.
    std::vector<std::shared_ptr<FakeServer>> servers;
    {
      std::lock_guard lock(fakes_->mutex);
      clients = fakes_->clients;
      servers = fakes_->servers;
    }
    // A failure ends waits that are still pending. For a client that has already finished, it just
    // replaces an outcome nobody is waiting for.
    for (auto& c : clients) c->finish_sync(fail("test over"));
    for (auto& s : servers) {
      s->stop_quietly();
      // Waits until the listener has really ended, so that the address can be bound again
      // afterwards.
      run(s->stopped());
    }
  }

  template <class T>
  T run(Task<T> task) {
    return tarvion::test::run(runtime_, std::move(task));
  }

  // Uses whichever fakes the fixture holds at this moment, which is why a test that swaps them
  // does so before calling this.
  Result<std::shared_ptr<HeliosRuntime>> create() {
    return run(HeliosRuntime::create(data_dir_, addr_, kProxyPort, fakes_->factories(runtime_.executor())));
  }

  // A runtime after its first sync, with the tray holding the first client (as start-up does).
  std::shared_ptr<HeliosRuntime> synced_runtime() {
    // The runtime handed out here has its recovery counter at 1 and is marked as synced, although
    // the fake client's own sync is still pending. Tests expect later values of the counter
    // relative to that 1.
    auto made = create();
    EXPECT_TRUE(made) << made.error().alternate();
    if (!made) return nullptr;
    tray_->set_helios_client((*made)->current_client());
    (*made)->mark_synced();
    return *made;
  }

  // What answers on the runtime's address: "client-N", or the transport error.
  std::string probe() {
    // A failed request is returned as text too, so one comparison covers both a running server and
    // a refused connection.
    auto res = run(http_->get(fmt::format("http://127.0.0.1:{}/", addr_.port())));
    if (!res) return res.error().alternate();
    return res->body;
  }

  // A lag of 0 stands for an unreachable client; other values are the number of seconds it is
  // behind.
  void trigger(const std::shared_ptr<HeliosRuntime>& runtime, std::uint64_t lag = 0) {
    HeliosRuntime::maybe_schedule_restart(runtime, tray_, "vitalik.eth", "contenthash", lag);
  }

  static std::size_t count_containing(const std::vector<std::string>& lines, std::string_view needle) {
    std::size_t n = 0;
    // Counts matching lines: a line that contains the text twice still adds one.
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }

  // Nothing listens here in the tests with fakes; the port appears just in the URLs handed to the
  // build.
  static constexpr std::uint16_t kProxyPort = 41234;
  // First among the members, so it outlives the HTTP client that is built on its executor.
  rt::Runtime runtime_{4};
  std::shared_ptr<http::Client> http_;
  std::shared_ptr<Fakes> fakes_ = std::make_shared<Fakes>();
  std::shared_ptr<desktop::TrayState> tray_ = std::make_shared<desktop::TrayState>();
  std::filesystem::path data_dir_ = "/nonexistent/tarvion-data";
  tcp::endpoint addr_;
};

TEST_F(HeliosManagerTest, CreateBuildsOnTheProxyAndServesTheClient) {
  log::Capture capture;
  auto made = create();
  ASSERT_TRUE(made) << made.error().alternate();
  auto& runtime = **made;

  ASSERT_EQ(fakes_->options.size(), 1u);
  const auto& o = fakes_->options[0];
  EXPECT_EQ(o.consensus_url, "http://127.0.0.1:41234/consensus");
  EXPECT_EQ(o.execution_url, "http://127.0.0.1:41234/execution");
  EXPECT_EQ(o.data_dir, data_dir_);
  // None of the overrides is set by the runtime itself; the fixture-chain test further down adds
  // its own on top.
  EXPECT_FALSE(o.network || o.checkpoint || o.now_unix);

  EXPECT_EQ(capture.messages(log::Level::info, chain::kLogTarget),
            std::vector<std::string>{fmt::format("Starting Helios RPC server on 127.0.0.1:{}", addr_.port())});
  EXPECT_EQ(runtime.current_client(), fakes_->client(0));
  EXPECT_EQ(runtime.rpc_handle.copy(), fakes_->server(0));
  // Creating the runtime does not count as a sync: the counter and the flag wait for mark_synced.
  EXPECT_EQ(runtime.recovery_counter.load(), 0u);
  EXPECT_FALSE(runtime.synced.load());
  EXPECT_FALSE(runtime.restart_in_progress.load());
  EXPECT_EQ(runtime.rpc_addr, addr_);
  EXPECT_EQ(runtime.proxy_port, kProxyPort);
  EXPECT_EQ(probe(), "client-0");
}

TEST_F(HeliosManagerTest, EveryBuildTakesTheCheckpointSourcesOfTheLiveConfiguration) {
  // Shared with the callback below, so a change made here later is seen by the next build.
  auto live = std::make_shared<chain::TrustSettings>(
      chain::TrustSettings{{"http://127.0.0.1:5052"}, {"https://provider.example"}, ""});
  chain::TrustSettingsFn trust = [live]() -> Task<chain::TrustSettings> { co_return *live; };
  auto made = run(HeliosRuntime::create(data_dir_, addr_, kProxyPort, fakes_->factories(runtime_.executor()), trust));
  ASSERT_TRUE(made) << made.error().alternate();
  // Saved between the builds: the restart's client takes the new settings.
  live->trusted_source = "http://127.0.0.1:5052";
  // Returns although the second fake client never finishes its sync, so restart itself ends once
  // the new client is built and serving.
  ASSERT_TRUE(run(HeliosRuntime::restart(*made, tray_)));
  ASSERT_EQ(fakes_->options.size(), 2u);
  for (const auto& o : fakes_->options) {
    EXPECT_EQ(o.consensus_endpoints, std::vector<std::string>{"http://127.0.0.1:5052"});
    EXPECT_EQ(o.checkpoint_providers, std::vector<std::string>{"https://provider.example"});
    // A consensus endpoint on the loopback address in the configuration does not by itself permit
    // local checkpoint providers.
    EXPECT_FALSE(o.source_policy.allow_local_providers);
  }
  EXPECT_EQ(fakes_->options[0].trusted_source, "");
  EXPECT_EQ(fakes_->options[1].trusted_source, "http://127.0.0.1:5052");
}

TEST_F(HeliosManagerTest, CreateFailures) {
  // Build failure: no server is started.
  fakes_->failing_builds = 1;
  auto made = create();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().alternate(), "Failed to build Helios client: scripted build failure");
  EXPECT_EQ(fakes_->server_count(), 0u);

  // The address is taken: the error names it and the built client is dropped.
  boost::asio::io_context io;
  // A listening socket on the runtime's address makes the fake server's bind fail after the client
  // has been built.
  tcp::acceptor squatter(io, addr_);
  made = create();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "Failed to start Helios RPC server");
  EXPECT_TRUE(made.error().chain_contains_ci("address already in use")) << made.error().alternate();
  // One client from the two attempts: the first failed before a client was added to the list.
  ASSERT_EQ(fakes_->client_count(), 1u);
  EXPECT_EQ(fakes_->client(0).use_count(), 2);  // the fakes' list and this expression only
}

TEST_F(HeliosManagerTest, LagPicksTheWarnLine) {
  struct Case {
    std::uint64_t lag;
    std::string warn;
  };
  const Case cases[] = {
      {0, "Helios was unreachable during contenthash lookup for vitalik.eth; scheduling in-process Helios restart"},
      {4000, "Helios is 4000s behind during contenthash lookup for vitalik.eth; scheduling in-process Helios restart"},
  };
  auto runtime = synced_runtime();
  ASSERT_TRUE(runtime);
  std::size_t clients = 1;
  for (const auto& c : cases) {
    // Created anew for each case, so the comparison below sees the warning of this case alone.
    log::Capture capture;
    trigger(runtime, c.lag);
    // Checked without polling, as the trigger clears the flag before it returns and the restart
    // goes on in the background.
    EXPECT_FALSE(runtime->synced.load());
    ASSERT_TRUE(eventually([&] { return fakes_->client_count() == clients + 1; }));
    // An empty status means success. It ends the cycle, without which the next case's trigger
    // would be ignored.
    fakes_->client(clients)->finish_sync({});
    ASSERT_TRUE(eventually([&] { return !runtime->restart_in_progress.load(); }));
    ++clients;
    EXPECT_EQ(capture.messages(log::Level::warn, chain::kLogTarget), std::vector<std::string>{c.warn});
  }
}

TEST_F(HeliosManagerTest, ConcurrentTriggersRestartOnceAndTheNewClientTakesOver) {
  auto runtime = synced_runtime();
  ASSERT_TRUE(runtime);
  // The value is 1 here. The waiter started below must be released by the restarted client's sync,
  // which raises it to 2.
  const std::uint64_t counter_before = runtime->recovery_counter.load();
  log::Capture capture;

  // A recovery waiter from before the restart is woken by the restarted client's sync.
  auto recovered = boost::asio::co_spawn(runtime_.executor(), runtime->wait_for_sync_after(counter_before, 20s),
                                         boost::asio::use_future);

  constexpr int kTriggers = 16;
  // Holds the threads back until all sixteen are ready, so their triggers compete for the single
  // restart.
  std::latch start(kTriggers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kTriggers; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Half of the threads report a lag and half an unreachable client, so either warning can
      // win, but just one may be logged.
      trigger(runtime, i % 2 ? 5000 : 0);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(runtime->restart_in_progress.load());
  EXPECT_FALSE(runtime->synced.load());

  // Waiting for the new client's sync: further failures schedule nothing.
  ASSERT_TRUE(eventually([&] { return fakes_->server_count() == 2; }));
  // A new server is up but its client has not synced, so the restart still counts as in progress
  // and these calls must be dropped.
  for (int i = 0; i < 5; ++i) trigger(runtime);
  EXPECT_EQ(fakes_->client_count(), 2u);
  // A timeout at zero seconds shows that the wait is still open: a serving client is not yet a
  // recovered one.
  EXPECT_EQ(recovered.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(probe(), "client-1");  // same address, new server
  EXPECT_EQ(fakes_->server(1)->endpoint, addr_);
  EXPECT_EQ(
      count_containing(capture.messages(log::Level::warn, chain::kLogTarget), "scheduling in-process Helios restart"),
      1u);

  // The old server was stopped and waited for, the old client shut down, in that order
  // with the build and the new server after them.
  EXPECT_EQ(fakes_->server(0)->stops.load(), 1);
  EXPECT_EQ(fakes_->client(0)->shutdowns.load(), 1);
  EXPECT_EQ(capture.messages(log::Level::info, chain::kLogTarget),
            (std::vector<std::string>{"Restarting embedded Helios client",
                                      fmt::format("Starting Helios RPC server on 127.0.0.1:{}", addr_.port())}));
  EXPECT_EQ(runtime->current_client(), fakes_->client(1));
  // The tray must be switched to the new client as well, or it would go on holding the one that
  // was shut down.
  EXPECT_EQ(tray_->helios_client(), std::optional<chain::ClientHandle>(fakes_->client(1)));
  EXPECT_EQ(runtime->recovery_counter.load(), counter_before);

  fakes_->client(1)->finish_sync({});
  ASSERT_EQ(recovered.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(recovered.get());
  // The two checks that follow do not poll, so they rely on both flags being settled before this
  // line is logged.
  ASSERT_TRUE(eventually([&] { return capture.contains("Helios restarted and synced"); }));
  EXPECT_FALSE(runtime->restart_in_progress.load());
  EXPECT_TRUE(runtime->synced.load());
  // A restart admitted by the triggers above would still be in progress (its client
  // never syncs) or would have built a third client, however slowly it ran.
  EXPECT_EQ(fakes_->client_count(), 2u);
  // One sync raises the counter by one, however many triggers asked for the restart.
  EXPECT_EQ(runtime->recovery_counter.load(), counter_before + 1);
  EXPECT_EQ(
      count_containing(capture.messages(log::Level::warn, chain::kLogTarget), "scheduling in-process Helios restart"),
      1u);

  // Back to running: the next failure is admitted again.
  trigger(runtime);
  // The third server shows that the cycle has fully ended and that a fresh failure is admitted.
  ASSERT_TRUE(eventually([&] { return fakes_->server_count() == 3; }));
  EXPECT_EQ(probe(), "client-2");
}

TEST_F(HeliosManagerTest, LookupFailuresAskForTheRestart) {
  auto runtime = synced_runtime();
  ASSERT_TRUE(runtime);
  names::ResolutionState app;
  // The lookup code knows the runtime just through this callback, so the test covers the whole
  // path from a failed lookup to a restart.
  app.request_light_client_restart = chain::restart_request(runtime, tray_);
  // The failures as the chain read reports them: a transport failure, the light client's lag.
  const Report refused = http::transport_failure(Report("Connection refused (os error 111)"), "http://127.0.0.1:8545",
                                                 http::TransportError::connect, false)
                             .context("Failed to resolve ENS resolver address");
  const Report behind = Report("out of sync: 5000 seconds behind", std::make_shared<const eth::ChainReadFailureDetail>(
                                                                       eth::ChainReadFailure::not_synced, 5000));
  // A restart is asked for when the first sync is done and the error is a transport failure or a
  // lag. Before the first sync even a refused connection asks for nothing, and an error without
  // such a cause is ignored.
  struct Case {
    bool first_sync_done;
    Report error;
    std::optional<std::string> warn;
  };
  const Case cases[] = {
      {false, refused, std::nullopt},
      {true, Report("Failed to resolve ENS contenthash"), std::nullopt},
      {true, refused, "Helios was unreachable during address lookup for a.eth; scheduling in-process Helios restart"},
      {true, behind, "Helios is 5000s behind during address lookup for a.eth; scheduling in-process Helios restart"},
  };
  std::size_t clients = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.alternate());
    log::Capture capture;
    // This flag belongs to the lookup state and is separate from the runtime's own synced flag,
    // which stays as the previous case left it.
    app.helios_synced->store(c.first_sync_done);
    names::maybe_schedule_helios_restart_for_error(app, "a.eth", names::kLookupKindAddress, c.error);
    if (!c.warn) {
      // No wait is needed to show that nothing happened, as an admitted restart would have set
      // this flag before the call returned.
      EXPECT_FALSE(runtime->restart_in_progress.load());
      EXPECT_TRUE(capture.messages(log::Level::warn, chain::kLogTarget).empty());
      continue;
    }
    EXPECT_EQ(capture.messages(log::Level::warn, chain::kLogTarget), std::vector<std::string>{*c.warn});
    ASSERT_TRUE(eventually([&] { return fakes_->server_count() == clients + 1; }));
    // The sync must end before the next case, or its trigger would be taken as part of this
    // restart. The index moves on to the client the next restart will build.
    fakes_->client(clients++)->finish_sync({});
    ASSERT_TRUE(eventually([&] { return !runtime->restart_in_progress.load(); }));
    EXPECT_EQ(tray_->helios_client(), std::optional<chain::ClientHandle>(runtime->current_client()));
  }
}

TEST_F(HeliosManagerTest, FailedRestartLeavesTheAddressFreeAndTheNextSkipsTheStop) {
  struct Case {
    int failing_builds;
    int failing_starts;
    std::string warn;
  };
  const Case cases[] = {
      {1, 0, "Failed to restart Helios in process: Failed to build Helios client: scripted build failure"},
      {0, 1, "Failed to restart Helios in process: Failed to start Helios RPC server: scripted start failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warn);
    // New fakes and a new tray for each case, so that index 0 is again the client and server of
    // this case's first start.
    fakes_ = std::make_shared<Fakes>();
    tray_ = std::make_shared<desktop::TrayState>();
    auto runtime = synced_runtime();
    ASSERT_TRUE(runtime);
    const std::uint64_t counter_before = runtime->recovery_counter.load();
    log::Capture capture;

    // Set after the runtime has been created, so the failure hits the restart and not the
    // creation.
    fakes_->failing_builds = c.failing_builds;
    fakes_->failing_starts = c.failing_starts;
    trigger(runtime);
    ASSERT_TRUE(eventually([&] { return capture.contains("Failed to restart Helios in process"); }));
    EXPECT_FALSE(runtime->restart_in_progress.load());
    EXPECT_FALSE(runtime->synced.load());
    // A failed restart must not look like a recovery to anyone waiting on the counter.
    EXPECT_EQ(runtime->recovery_counter.load(), counter_before);
    // The last warning is compared because the line that announces the restart comes before it.
    EXPECT_EQ(capture.messages(log::Level::warn, chain::kLogTarget).back(), c.warn);
    // The old server was stopped before the failure, so the handle is empty and the address
    // refuses connections.
    EXPECT_EQ(runtime->rpc_handle.copy(), nullptr);
    EXPECT_TRUE(probe().find("Connection refused") != std::string::npos) << probe();
    // The old, shut-down client stays; a client built without a server is dropped.
    EXPECT_EQ(runtime->current_client(), fakes_->client(0));
    EXPECT_EQ(tray_->helios_client(), std::optional<chain::ClientHandle>(fakes_->client(0)));
    if (c.failing_starts) {
      EXPECT_EQ(fakes_->client(1).use_count(), 2);  // the fakes' list and this expression only
    }

    // The next restart has no server to stop: it goes straight to the shutdown.
    const std::size_t new_client = fakes_->client_count();
    trigger(runtime);
    // Two in both cases, as neither kind of failure adds a server to the list.
    ASSERT_TRUE(eventually([&] { return fakes_->server_count() == 2; }));
    EXPECT_EQ(fakes_->server(0)->stops.load(), 1);
    // The old client was still the current one, so this restart shuts it down a second time. A
    // client's shutdown therefore has to tolerate being repeated.
    EXPECT_EQ(fakes_->client(0)->shutdowns.load(), 2);
    fakes_->client(new_client)->finish_sync({});
    ASSERT_TRUE(eventually([&] { return !runtime->restart_in_progress.load(); }));
    EXPECT_EQ(probe(), fmt::format("client-{}", new_client));
    EXPECT_EQ(runtime->recovery_counter.load(), counter_before + 1);
    EXPECT_TRUE(runtime->synced.load());
    // Called by hand because the fixture's own run sees just the last set of fakes. It also frees
    // the shared address for the next case.
    TearDown();
  }
}

TEST_F(HeliosManagerTest, FailedStopRequestStillWaitsAndRestarts) {
  // Set before the runtime is created, as the fake server takes the flag when it starts. The
  // second server starts with the flag cleared.
  fakes_->next_stop_fails = true;  // the first server goes away before its stop request
  auto runtime = synced_runtime();
  ASSERT_TRUE(runtime);
  log::Capture capture;
  trigger(runtime);
  ASSERT_TRUE(eventually([&] { return fakes_->server_count() == 2; }));
  EXPECT_EQ(capture.messages(log::Level::warn, chain::kLogTarget).back(),
            "Helios RPC server stop request failed: server already stopped");
  EXPECT_EQ(fakes_->client(0)->shutdowns.load(), 1);
  // The new server could bind because the old listener had closed in spite of the reported error.
  EXPECT_EQ(probe(), "client-1");
  fakes_->client(1)->finish_sync({});
  ASSERT_TRUE(eventually([&] { return !runtime->restart_in_progress.load(); }));
  EXPECT_TRUE(runtime->synced.load());
  // One from the first sync and one from the restart.
  EXPECT_EQ(runtime->recovery_counter.load(), 2u);
}

TEST_F(HeliosManagerTest, FailedSyncAfterRestartEndsTheCycleUnsynced) {
  auto runtime = synced_runtime();
  ASSERT_TRUE(runtime);
  log::Capture capture;
  trigger(runtime);
  ASSERT_TRUE(eventually([&] { return fakes_->server_count() == 2; }));
  // The error has two layers, and the warning below is expected to show the outer one, "scripted
  // sync failure", without the cause beneath it.
  fakes_->client(1)->finish_sync(fail(Report("light client store broken").context("scripted sync failure")));
  ASSERT_TRUE(eventually([&] { return !runtime->restart_in_progress.load(); }));
  // Polled separately from the flag, so the test does not depend on which of the two comes first.
  ASSERT_TRUE(eventually([&] { return capture.contains("Helios sync wait failed after restart"); }));
  EXPECT_EQ(capture.messages(log::Level::warn, chain::kLogTarget).back(),
            "Helios sync wait failed after restart: scripted sync failure");
  EXPECT_FALSE(runtime->synced.load());
  // Still the 1 from the first sync, so waiters for a recovery are not released.
  EXPECT_EQ(runtime->recovery_counter.load(), 1u);
  EXPECT_FALSE(capture.contains("Helios restarted and synced"));

  // Running again: a later failure schedules the next restart.
  trigger(runtime);
  // A restart is admitted although the runtime is not synced; what blocks one is a restart already
  // in progress.
  ASSERT_TRUE(eventually([&] { return fakes_->server_count() == 3; }));
}

TEST_F(HeliosManagerTest, WaitForSyncAfter) {
  auto made = create();
  ASSERT_TRUE(made);
  auto runtime = *made;
  runtime->mark_synced();  // counter 1, synced

  // A wait succeeds when both conditions hold: the runtime is synced and its counter is greater
  // than the value seen. The cases break one condition at a time and then repair it with
  // mark_synced.
  struct Case {
    bool synced;
    std::uint64_t seen;
    bool mark_while_waiting;
    bool met;
  };
  const Case cases[] = {
      {true, 0, false, true},    // already past seen: at once
      {true, 1, false, false},   // equal: waits out the limit
      {false, 0, false, false},  // counter past seen but not synced
      {true, 1, true, true},     // the next mark_synced ends the wait
      {false, 1, true, true},    // mark_synced also sets synced
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "synced " << c.synced << " seen " << c.seen);
    runtime->synced = c.synced;
    // Makes the table independent of earlier marks: seen 0 lies one below the counter and seen 1
    // equals it. In the last case the counter is 2, so base is 1 and the wait is for a value above
    // 2.
    const std::uint64_t base = runtime->recovery_counter.load() - 1;
    // A wait that should end early gets a limit far beyond what any delay could reach.
    const auto limit = c.met ? std::chrono::milliseconds(30s) : std::chrono::milliseconds(300ms);
    const auto started = std::chrono::steady_clock::now();
    auto waited = boost::asio::co_spawn(runtime_.executor(), runtime->wait_for_sync_after(base + c.seen, limit),
                                        boost::asio::use_future);
    if (c.mark_while_waiting) {
      // Gives the coroutine time to start waiting, so that mark_synced has to wake it rather than
      // be found on its first check.
      std::this_thread::sleep_for(50ms);
      runtime->mark_synced();
    }
    EXPECT_EQ(waited.get(), c.met);
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.met) {
      EXPECT_LT(took, limit);
    } else {
      // A wait that fails must use up its whole limit and not give up early.
      EXPECT_GE(took, limit);
    }
  }
}

TEST_F(HeliosManagerTest, WaitForSyncAfterLosesNoWakeUp) {
  auto made = create();
  ASSERT_TRUE(made);
  auto runtime = *made;
  constexpr int kRounds = 400;
  constexpr int kWaiters = 6;
  for (int round = 0; round < kRounds; ++round) {
    // Undoes the previous round's mark, so each round starts with neither condition met.
    runtime->synced = false;
    // Equal to the round's number, as each round adds one mark: round 0 waits for a value above 0.
    const std::uint64_t seen = runtime->recovery_counter.load();
    std::vector<std::future<bool>> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      waiters.push_back(
          boost::asio::co_spawn(runtime_.executor(), runtime->wait_for_sync_after(seen, 5s), boost::asio::use_future));
    }
    // The mark races the waiters' checks and registrations on the runtime's threads.
    boost::asio::post(runtime_.executor(), [runtime] { runtime->mark_synced(); });
    for (auto& w : waiters) {
      // A lost wake-up would leave a waiter sitting until its own limit runs out. The result is
      // checked as well, since a wait that timed out also makes the future ready.
      ASSERT_EQ(w.wait_for(5s), std::future_status::ready) << "round " << round;
      ASSERT_TRUE(w.get()) << "round " << round;
    }
  }
  EXPECT_EQ(runtime->recovery_counter.load(), static_cast<std::uint64_t>(kRounds));
}

// The real light client and its real server, built on the internal proxy in front of
// the loopback peers that serve the mainnet Capella fixtures.

// The options of every client the runtime builds, as the runtime made them.
struct BuildLog {
  // Needed because clients are built on the runtime's threads while the test reads the log from
  // its own.
  std::mutex mutex;
  std::vector<lc::Options> options;

  std::vector<lc::Options> copy() {
    std::lock_guard lock(mutex);
    return options;
  }
};

// The real light client, given the fixtures' trusted root and clock on top of the
// options the runtime builds; everything else is the shipped factories.
chain::LightClientFactories fixture_factories(std::shared_ptr<BuildLog> log) {
  // The server factory keeps its default, so the real server is used.
  chain::LightClientFactories factories;
  factories.build = [log](rt::Executor executor, lc::Options options) {
    {
      std::lock_guard lock(log->mutex);
      // Recorded before the fixture's values are added, so the log shows what the runtime itself
      // asked for.
      log->options.push_back(options);
    }
    options.checkpoint = BeaconFixturePeer::bootstrap_root();
    // The clock stands still at the fixtures' time, so the age of their head does not depend on
    // when the test runs.
    options.now_unix = [now = BeaconFixturePeer::fixture_now()] { return now; };
    return lc::build(std::move(executor), std::move(options));
  };
  return factories;
}

TEST(HeliosRuntimeOnTheFixtureChain, ServesTheVerifiedHeadAndRestartsIntoANewSyncedClient) {
  rt::Runtime runtime{4};
  runtime.start();
  // Held by pointers so that both peers can be destroyed at a chosen moment, before the runtime
  // they run on.
  auto beacon = std::make_unique<BeaconFixturePeer>(runtime.executor());
  auto execution = std::make_unique<ExecutionFixturePeer>(runtime.executor());
  // A real directory this time, since the second client has to find the store the first one saves.
  test::TempDir data_dir;

  config::AppConfig config;
  config.consensus_rpcs = {beacon->url()};
  config.execution_rpcs = {execution->url()};
  auto config_lock = std::make_shared<config::ConfigLock>(config);
  auto http_client = std::make_shared<http::Client>(runtime.executor());
  // The proxy picks its own port, which then goes into the URLs of each build.
  auto proxy_port = test::run(runtime, chain::run_internal_proxy(config_lock, http_client));
  ASSERT_TRUE(proxy_port) << proxy_port.error().alternate();

  const tcp::endpoint rpc_addr(boost::asio::ip::make_address("127.0.0.1"), free_port());
  const std::string rpc_url = fmt::format("http://127.0.0.1:{}", rpc_addr.port());
  // Written as the hexadecimal text that eth_blockNumber returns.
  const std::string head = fmt::format("0x{:x}", BeaconFixturePeer::kHeadBlockNumber);
  auto builds = std::make_shared<BuildLog>();
  auto tray = std::make_shared<desktop::TrayState>();

  auto made =
      test::run(runtime, HeliosRuntime::create(data_dir.path(), rpc_addr, *proxy_port, fixture_factories(builds)));
  ASSERT_TRUE(made) << made.error().alternate();
  auto helios = *made;
  // Keeping the first client alive also makes the later pointer comparison meaningful, as its
  // address cannot be reused for the second.
  const chain::ClientHandle first = helios->current_client();
  tray->set_helios_client(first);

  // The first sync, as start-up waits for it.
  auto synced = test::run(runtime, rt::with_timeout(first->wait_synced(), 120s));
  // Two levels to check: the outer value is missing on a timeout, and the inner one is the result
  // of the sync.
  ASSERT_TRUE(synced && *synced) << (synced ? synced->error().alternate() : "first sync timed out");
  EXPECT_EQ(test::call_rpc(runtime, rpc_url, "eth_blockNumber")["result"], head);
  // The runtime does not notice the first sync by itself; whoever waited for it has to say so.
  helios->mark_synced();
  const std::uint64_t counter_before = helios->recovery_counter.load();

  log::Capture capture;
  HeliosRuntime::maybe_schedule_restart(helios, tray, "vitalik.eth", "contenthash", 120);
  EXPECT_FALSE(helios->synced.load());
  // The wait is tied to the counter from before the restart, so the first client's sync cannot
  // satisfy it.
  ASSERT_TRUE(test::run(runtime, helios->wait_for_sync_after(counter_before, 120s))) << "no sync after the restart";
  // Polled, because the waiter may be released before the restart has cleared this flag.
  ASSERT_TRUE(eventually([&] { return !helios->restart_in_progress.load(); }));

  EXPECT_EQ(capture.messages(log::Level::warn, chain::kLogTarget),
            std::vector<std::string>{"Helios is 120s behind during contenthash lookup for vitalik.eth; "
                                     "scheduling in-process Helios restart"});
  EXPECT_TRUE(capture.contains("Helios restarted and synced"));
  EXPECT_EQ(helios->recovery_counter.load(), counter_before + 1);
  EXPECT_TRUE(helios->synced.load());
  const chain::ClientHandle second = helios->current_client();
  EXPECT_NE(second, first);
  EXPECT_EQ(tray->helios_client(), std::optional<chain::ClientHandle>(second));
  // The same URL now reaches the second client, which must report the same head.
  EXPECT_EQ(test::call_rpc(runtime, rpc_url, "eth_blockNumber")["result"], head);

  // Both clients were built on the proxy; the first bootstrapped through it from the
  // fixtures' root, the second resumed from the store the first saved.
  const auto options = builds->copy();
  ASSERT_EQ(options.size(), 2u);
  for (const auto& o : options) {
    EXPECT_EQ(o.consensus_url, fmt::format("http://127.0.0.1:{}/consensus", *proxy_port));
    EXPECT_EQ(o.execution_url, fmt::format("http://127.0.0.1:{}/execution", *proxy_port));
    EXPECT_EQ(o.data_dir, data_dir.path());
  }
  std::size_t bootstraps = 0;
  for (const auto& target : beacon->requests()) {
    // Matched by the end of the request target, so whatever comes before the path does not matter.
    bootstraps += target.ends_with("/light_client/bootstrap/" + BeaconFixturePeer::bootstrap_root());
  }
  EXPECT_EQ(bootstraps, 1u);

  // Stop what the runtime serves before the peers and the runtime go.
  if (auto server = helios->rpc_handle.copy()) {
    // The server is stopped and waited for before its client is shut down, the same order as in a
    // restart.
    ASSERT_TRUE(server->stop());
    test::run(runtime, server->stopped());
  }
  test::run(runtime, second->shutdown());
  beacon.reset();
  execution.reset();
}

}  // namespace
