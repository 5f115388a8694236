// The gas-price poller: amounts and their texts, the hex reader, the two JSON-RPC calls
// against anvil and a scripted loopback endpoint, and the polling loop's schedule.

#include "desktop/gas.hpp"

#include "app/state.hpp"
#include "config/config.hpp"
#include "desktop/tray_state.hpp"
#include "platform/http_client.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/server.hpp"
#include "support/anvil.hpp"
#include "support/kubo_test_node.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tarvion::Result;
using tarvion::Task;
using tarvion::eth::U256;
namespace desktop = tarvion::desktop;
namespace rt = tarvion::rt;
namespace web = tarvion::web;
namespace bhttp = boost::beast::http;

U256 u256(const char* decimal) { return U256(decimal); }

// The unit is chosen before rounding: from 10^9 wei up the text is in Gwei, below that in whole
// Mwei. Ties go to the even digit, so 1500000 and 2500000 wei both become "2 Mwei".
TEST(GasFormat, AmountsBecomeTexts) {
  // 2^128 wei is 340282366920938463463374607431.768... Gwei, so rounding to nearest would end in
  // 432. The expected 431 shows that very large amounts are cut off instead.
  const U256 two_128 = U256(1) << 128;
  const struct {
    U256 wei;
    const char* text;
  } cases[] = {
      {u256("12345678910"), "12.3 Gwei"},
      {u256("1000000000"), "1.0 Gwei"},
      {u256("1250000000"), "1.2 Gwei"},  // a tie goes to the even digit
      {u256("1350000000"), "1.4 Gwei"},
      {u256("123456789"), "123 Mwei"},
      {u256("999999999"), "1000 Mwei"},  // rounds up but stays in Mwei
      {u256("1500000"), "2 Mwei"},
      {u256("2500000"), "2 Mwei"},
      {u256("0"), "0 Mwei"},
      {two_128, "340282366920938463463374607431 Gwei"},  // whole Gwei, rounded down
      {~U256(0), "115792089237316195423570985008687907853269984665640564039457584007913 Gwei"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::format_gas_price(c.wei), c.text) << c.wei;
}

TEST(GasHex, ReadsQuantitiesAndRefusesTheRest) {
  // With these zeros the text has 301 digits but the value 1, so a limit on the number of digits
  // would wrongly refuse it.
  const std::string zeros(300, '0');
  const struct {
    std::string text;
    std::optional<U256> value;  // nullopt: refused
  } cases[] = {
      {"0x1a", U256(26)},
      {"0x0x1a", U256(26)},  // every leading "0x" goes
      {"1A", U256(26)},
      {"0x" + zeros + "1", U256(1)},  // by value, not by length
      {"0x" + std::string(64, 'f'), ~U256(0)},
      {"0X1a", std::nullopt},
      {"0x", std::nullopt},
      {"", std::nullopt},
      {"0x1g", std::nullopt},
      {" 0x1", std::nullopt},
      {"0x1" + std::string(64, '0'), std::nullopt},  // 2^256
      {"0x" + std::string(300, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = desktop::parse_hex_u256(c.text);
    if (c.value) {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().alternate();
      EXPECT_EQ(*parsed, *c.value) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().message(), "Failed to parse hex U256") << c.text;
      // Two layers: the general message checked above and, beneath it, the specific cause.
      EXPECT_EQ(parsed.error().layers().size(), 2u) << c.text;
    }
  }
}

// A loopback JSON-RPC endpoint whose answers are scripted per method; it records the
// methods asked and the raw bodies and content types that reached it.
class ScriptedRpc {
 public:
  struct Answer {
    unsigned status = 200;
    std::string body;
  };

  // The state is shared with the service's handlers, which run on the runtime's threads and can
  // still be busy while this object is being destroyed.
  explicit ScriptedRpc(rt::Executor executor) : state_(std::make_shared<State>()) {
    auto state = state_;
    web::Service service = [state](const web::RequestHeader&) {
      return web::Endpoint{
          {}, [state](web::Request request) -> Task<web::Response> {
            // Exceptions are switched off, so a body that is not JSON gives a discarded value, an
            // empty method name and the default 404 answer.
            const auto body = nlohmann::json::parse(request.body(), nullptr, false);
            const std::string method = body.is_object() ? body.value("method", "") : "";
            Answer answer{404, "no script"};
            {
              // The request is recorded before its response is built, so a client that has its
              // answer is already included in seen(). The answer is copied under the lock, which
              // is released before the coroutine finishes.
              std::lock_guard lock(state->mutex);
              state->seen.push_back({method, request.body(), std::string(request[bhttp::field::content_type])});
              if (auto it = state->answers.find(method); it != state->answers.end()) answer = it->second;
            }
            auto response = web::make_response(static_cast<bhttp::status>(answer.status), answer.body);
            // The reply is labelled as JSON even when the scripted body is HTML or plain text.
            response.set(bhttp::field::content_type, "application/json");
            co_return response;
          }};
    };
    // Port 0 lets the system pick a free port, which url() then reads back from the listener.
    auto listener = web::Listener::bind(executor, {boost::asio::ip::make_address("127.0.0.1"), 0}, std::move(service));
    if (!listener) throw std::runtime_error(listener.error().alternate());
    listener_ = *listener;
    // The listener is passed as a parameter, not captured: parameters are kept in the coroutine's
    // frame, while the lambda object is gone at the end of this statement.
    rt::spawn_detached(executor,
                       [](std::shared_ptr<web::Listener> l) -> Task<void> { co_await l->serve(); }(listener_));
  }
  // This asks the listener to stop but does not wait for it, which is why the handlers own their
  // state jointly.
  ~ScriptedRpc() { (void)listener_->stop(); }

  // The path is arbitrary, as the service answers whatever target it is asked for.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_->port()) + "/v3/secret-key"; }
  // Answers and history change under one lock, so the next case starts with an empty record and
  // its own script.
  void script(std::map<std::string, Answer> answers) {
    std::lock_guard lock(state_->mutex);
    state_->answers = std::move(answers);
    state_->seen.clear();
  }
  struct Seen {
    std::string method, body, content_type;
  };
  std::vector<Seen> seen() const {
    std::lock_guard lock(state_->mutex);
    return state_->seen;
  }
  std::size_t count() const { return seen().size(); }

 private:
  // The mutex guards both members: handlers use them on the runtime's threads while the test
  // thread scripts and inspects them.
  struct State {
    std::mutex mutex;
    std::map<std::string, Answer> answers;
    std::vector<Seen> seen;
  };
  std::shared_ptr<State> state_;
  std::shared_ptr<web::Listener> listener_;
};

// A braced argument such as {26} becomes a one-element JSON array. The fetch takes the first entry
// of the list: in the "base fee" case the trailing "0x1" has no effect.
std::string fee_history(const nlohmann::json& base_fees) {
  return nlohmann::json{
      {"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"oldestBlock", "0x1"}, {"baseFeePerGas", base_fees}}}}
      .dump();
}
std::string result_of(const nlohmann::json& result) {
  return nlohmann::json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", result}}.dump();
}
// An error object sent with HTTP status 200, so the failure shows only in the missing "result".
const std::string kRpcError = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found"}})";

class GasFetch : public ::testing::Test {
 protected:
  void SetUp() override { runtime_.start(); }

  // Blocks the test thread until the coroutine has finished on the runtime; an exception thrown in
  // the coroutine is rethrown here.
  template <class T>
  T run(Task<T> task) {
    return boost::asio::co_spawn(runtime_.executor(), std::move(task), boost::asio::use_future).get();
  }
  Result<U256> fetch(const std::string& url) { return run(desktop::fetch_gas_price(*client_, url)); }

  // Declared before the client, which is built from its executor and must be destroyed before it.
  rt::Runtime runtime_{2};
  std::shared_ptr<tarvion::http::Client> client_ = std::make_shared<tarvion::http::Client>(runtime_.executor());
};

// Both entry points must agree on the amount given to anvil: the base-fee call alone, and the full
// fetch with its fallback.
TEST_F(GasFetch, AnvilBaseFee) {
  auto anvil = tarvion::test::Anvil::start({"--block-base-fee-per-gas", "12345678910"});
  auto base_fee = run(desktop::fetch_base_fee(*client_, anvil->url()));
  ASSERT_TRUE(base_fee) << base_fee.error().alternate();
  EXPECT_EQ(desktop::format_gas_price(*base_fee), "12.3 Gwei");
  auto amount = fetch(anvil->url());
  ASSERT_TRUE(amount) << amount.error().alternate();
  EXPECT_EQ(*amount, U256(12345678910ull));
}

TEST_F(GasFetch, EdgeReplies) {
  ScriptedRpc rpc(runtime_.executor());
  // 200 nested arrays, well past the limit of 128 levels named in the expected error.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // eth_gasPrice is asked only when the fee history yields no usable amount, and "asked" pins that
  // order. The HTTP status does not decide it: a 500 with a readable fee history still counts.
  // When both calls fail, the error reported is that of the second.
  const struct Case {
    const char* name;
    std::map<std::string, ScriptedRpc::Answer> answers;
    std::optional<U256> amount;
    std::vector<std::string> messages;  // the error's chain when it fails
    std::vector<std::string> asked;
  } cases[] = {
      {"base fee",
       {{"eth_feeHistory", {200, fee_history({"0x2dfdc1c3e", "0x1"})}}},
       U256(12345678910ull),
       {},
       {"eth_feeHistory"}},
      {"fee history error, then gas price",
       {{"eth_feeHistory", {200, kRpcError}}, {"eth_gasPrice", {200, result_of("0x3b9aca00")}}},
       U256(1000000000),
       {},
       {"eth_feeHistory", "eth_gasPrice"}},
      {"500 with a JSON body is read",
       {{"eth_feeHistory", {500, fee_history({"0x1a"})}}},
       U256(26),
       {},
       {"eth_feeHistory"}},
      {"doubled 0x", {{"eth_feeHistory", {200, fee_history({"0x0x1a"})}}}, U256(26), {}, {"eth_feeHistory"}},
      {"2^128",
       {{"eth_feeHistory", {200, fee_history({"0x100000000000000000000000000000000"})}}},
       U256(1) << 128,
       {},
       {"eth_feeHistory"}},
      {"empty list",
       {{"eth_feeHistory", {200, fee_history(nlohmann::json::array())}}, {"eth_gasPrice", {200, result_of("0x5")}}},
       U256(5),
       {},
       {"eth_feeHistory", "eth_gasPrice"}},
      {"upper-case X",
       {{"eth_feeHistory", {200, fee_history({"0X1a"})}}, {"eth_gasPrice", {200, result_of("0X1a")}}},
       std::nullopt,
       {"Failed to parse hex U256", "invalid hexadecimal digit"},
       {"eth_feeHistory", "eth_gasPrice"}},
      {"not JSON",
       {{"eth_feeHistory", {200, "<html>busy</html>"}}, {"eth_gasPrice", {502, "Bad gateway"}}},
       std::nullopt,
       {"Failed to decode eth_gasPrice response"},
       {"eth_feeHistory", "eth_gasPrice"}},
      {"non-string results",
       {{"eth_feeHistory", {200, fee_history({26})}}, {"eth_gasPrice", {200, result_of(26)}}},
       std::nullopt,
       {"eth_gasPrice missing result"},
       {"eth_feeHistory", "eth_gasPrice"}},
      {"error object only",
       {{"eth_feeHistory", {200, kRpcError}}, {"eth_gasPrice", {200, kRpcError}}},
       std::nullopt,
       {"eth_gasPrice missing result"},
       {"eth_feeHistory", "eth_gasPrice"}},
      {"deep nesting",
       {{"eth_feeHistory", {200, deep}}, {"eth_gasPrice", {200, deep}}},
       std::nullopt,
       {"Failed to decode eth_gasPrice response", "JSON nested deeper than 128 levels"},
       {"eth_feeHistory", "eth_gasPrice"}},
      {"300 hex digits",
       {{"eth_feeHistory", {200, fee_history({"0x" + std::string(300, '7')})}},
        {"eth_gasPrice", {200, result_of("0x" + std::string(300, '7'))}}},
       std::nullopt,
       {"Failed to parse hex U256", "number too large for 256 bits"},
       {"eth_feeHistory", "eth_gasPrice"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the record of the previous case too, so the list of methods compared below belongs to
    // this case alone.
    rpc.script(c.answers);
    auto amount = fetch(rpc.url());
    if (c.amount) {
      ASSERT_TRUE(amount) << amount.error().alternate();
      EXPECT_EQ(*amount, *c.amount);
    } else {
      ASSERT_FALSE(amount);
      const auto messages = amount.error().messages();
      // The length is asserted first because the next line builds a range of that many messages.
      // Further causes below the expected ones are allowed.
      ASSERT_GE(messages.size(), c.messages.size()) << amount.error().alternate();
      EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + static_cast<long>(c.messages.size())),
                c.messages);
    }
    std::vector<std::string> asked;
    for (const auto& s : rpc.seen()) asked.push_back(s.method);
    EXPECT_EQ(asked, c.asked);
  }
  // The two bodies go out as fixed text.
  rpc.script({{"eth_feeHistory", {200, kRpcError}}, {"eth_gasPrice", {200, kRpcError}}});
  (void)fetch(rpc.url());
  const auto seen = rpc.seen();
  ASSERT_EQ(seen.size(), 2u);
  // The bodies are compared as raw text, so a change in key order or spacing fails here as well.
  EXPECT_EQ(seen[0].body, R"({"id":1,"jsonrpc":"2.0","method":"eth_feeHistory","params":["0x1","latest",[]]})");
  EXPECT_EQ(seen[1].body, R"({"id":1,"jsonrpc":"2.0","method":"eth_gasPrice","params":[]})");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[1].content_type, "application/json");

  // Nothing accepts connections on this port, so both calls fail at the transport level, and the
  // error names the second one.
  const std::string refused = "http://127.0.0.1:" + std::to_string(tarvion::test::closed_port());
  auto amount = fetch(refused);
  ASSERT_FALSE(amount);
  EXPECT_EQ(amount.error().message(), "Failed to call eth_gasPrice");
}

// The polling loop on its own runtime with short periods: texts pushed, requests counted
// while the display is on and off, and the WARN lines.
class GasPoll : public GasFetch {
 protected:
  // The loop wakes every 20 ms to look at the display setting, and refetches after 600 ms while
  // the display is on. The waits in the tests below are chosen against these two numbers.
  static constexpr desktop::PollTiming kTiming{std::chrono::milliseconds(20), std::chrono::milliseconds(600)};

  // The loop shares the tray, the queue and the client with the fixture, so a test steers it
  // through the tray's flag. A flag that should hold from the first tick has to be set before this
  // call.
  void start(std::vector<std::string> urls) {
    tarvion::config::AppConfig config;
    config.execution_rpcs = std::move(urls);
    app_.config = std::make_shared<tarvion::config::ConfigLock>(config);
    app_.tray = tray_;
    app_.http_client = client_;
    rt::spawn_detached(runtime_.executor(), desktop::poll_gas_price(app_, texts_, kTiming));
  }
  // Waits until `done()` holds, up to `limit`.
  static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 3s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so it is tried at least once even with a tiny
    // limit. Conditions may have side effects, such as draining the queue.
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  std::vector<std::string> warnings() const { return capture_.messages(tarvion::log::Level::warn, "tarvion::gas"); }

  tarvion::log::Capture capture_;
  std::shared_ptr<tarvion::desktop::TrayState> tray_ = std::make_shared<tarvion::desktop::TrayState>();
  std::shared_ptr<tarvion::desktop::GasTextQueue> texts_ = std::make_shared<tarvion::desktop::GasTextQueue>();
  desktop::GasPollState app_;
};

TEST_F(GasPoll, FirstAnsweringEndpointFeedsTheQueueOnTheDisplaysSchedule) {
  ScriptedRpc rpc(runtime_.executor());
  rpc.script({{"eth_feeHistory", {200, fee_history({"0x2dfdc1c3e"})}}});
  // The first endpoint refuses connections, so the loop has to move on to the second within the
  // same round.
  const std::string port = std::to_string(tarvion::test::closed_port());
  start({"http://user:pw@127.0.0.1:" + port + "/key", rpc.url()});

  ASSERT_TRUE(eventually([&] { return rpc.count() == 1; }));
  ASSERT_TRUE(eventually([&] { return !warnings().empty(); }));
  // Draining takes the texts out of the queue. This first text is therefore gone when the texts
  // are added up at the end of the test.
  ASSERT_TRUE(eventually([&] { return texts_->drain() == std::vector<std::string>{"12.3 Gwei"}; }));
  // The refused endpoint is named without its user part or path.
  EXPECT_EQ(warnings(), std::vector<std::string>{"Failed to fetch gas price from http://127.0.0.1:" + port +
                                                 ": Failed to call eth_gasPrice"});
  EXPECT_EQ(capture_.messages(tarvion::log::Level::info, "tarvion::gas"),
            std::vector<std::string>{"Gas price polling started"});

  // Within the refetch period nothing more is asked; after it, one more fetch.
  std::this_thread::sleep_for(300ms);
  // 300 ms is half the refetch period, so the count must still be one.
  EXPECT_EQ(rpc.count(), 1u);
  ASSERT_TRUE(eventually([&] { return rpc.count() == 2; }, 1s));

  // Display off: nothing at all. On again: a fetch at the next tick, before the period ends.
  tray_->show_tray_gas_price.store(false);
  // Lets more than two ticks pass, so that a fetch already under way when the flag changed is
  // counted before the quiet stretch begins.
  std::this_thread::sleep_for(50ms);
  const auto before_off = rpc.count();
  // Longer than the 600 ms period, so a schedule that kept running while hidden would show up as
  // another request.
  std::this_thread::sleep_for(900ms);
  EXPECT_EQ(rpc.count(), before_off);
  tray_->show_tray_gas_price.store(true);
  // 200 ms covers ten ticks but is well short of the refetch period, so waiting out a full new
  // period would fail here.
  ASSERT_TRUE(eventually([&] { return rpc.count() == before_off + 1; }, 200ms));
  std::size_t texts = 0;
  // The sum grows across drains because each one empties the queue. One text was taken earlier, so
  // with three requests in total two more must arrive.
  EXPECT_TRUE(eventually([&] { return (texts += texts_->drain().size()) == rpc.count() - 1; }));
}

TEST_F(GasPoll, EmptyListWarnsOncePerPeriodAndSendsNothing) {
  start({});
  ASSERT_TRUE(eventually([&] { return warnings().size() == 1; }));
  // Half a period: a loop that warned on each 20 ms tick would have repeated the line many times
  // by now.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(warnings(), std::vector<std::string>{"Failed to fetch gas price from all available RPCs"});
  ASSERT_TRUE(eventually([&] { return warnings().size() == 2; }, 1s));
  EXPECT_TRUE(texts_->drain().empty());
}

TEST_F(GasPoll, OffAtStartAsksNothing) {
  ScriptedRpc rpc(runtime_.executor());
  rpc.script({{"eth_feeHistory", {200, fee_history({"0x1"})}}});
  // Set before the loop starts, so that not even its first tick sees the display switched on.
  tray_->show_tray_gas_price.store(false);
  start({rpc.url()});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rpc.count(), 0u);
  tray_->show_tray_gas_price.store(true);
  // Switching the display on must lead to a fetch within a few ticks, although none has been made
  // before.
  ASSERT_TRUE(eventually([&] { return rpc.count() == 1; }, 200ms));
  ASSERT_TRUE(eventually([&] { return !texts_->drain().empty(); }));
}

}  // namespace
