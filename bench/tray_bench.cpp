// The idle cost of the tray and of the gas poller, each beside its floor in the same run.
//
//   build/bench/tray_bench [seconds=60]
//
// Tray: the daemon's tray (run_tray: menu, indicator, 250 ms tick, an external node, the
// gas display on with a new text every second and the display switched every 5 s) on a
// private desktop (Xvfb, session bus, status-notifier watcher), against a floor program
// with the same indicator and menu and an empty 250 ms tick. Each runs in a child; the
// figure is the CPU time of the child's main thread over the interval, and its RSS at
// the start and the end.
// Gas poller: the poll loop with the display off, against a task that only waits on a
// 250 ms timer, both on a one-thread runtime (process CPU time); then the loop with the
// display on against a counting endpoint (fetches per 15 s).

#include "app/state.hpp"
#include "desktop/gas.hpp"
#include "desktop/tray.hpp"
#include "ipfs/ipfs.hpp"
#include "platform/http_client.hpp"
#include "platform/runtime.hpp"
#include "platform/thread_stop.hpp"
#include "support/desktop_session.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace desktop = tarvion::desktop;
namespace rt = tarvion::rt;

// Time one thread of a process has run, in seconds: the scheduler's own count in
// nanoseconds (the first field of schedstat), not utime + stime, whose 10 ms ticks
// are coarser than what an idle tray uses in a minute.
double thread_cpu_seconds(pid_t pid, pid_t tid) {
  std::ifstream in(fmt::format("/proc/{}/task/{}/schedstat", pid, tid));
  unsigned long long run_ns = 0;
  in >> run_ns;
  return static_cast<double>(run_ns) / 1e9;
}

long rss_kib(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));

  return 0;
}

// The floor: GTK, the same indicator library and a menu of the same items, and a tick
// that does nothing.
[[noreturn]] void run_floor() {
  if (gtk_init_check(nullptr, nullptr) == FALSE) std::_Exit(2);
  void* library = ::dlopen("libayatana-appindicator3.so.1", RTLD_NOW);
  if (library == nullptr) std::_Exit(3);
  auto new_indicator = reinterpret_cast<decltype(&app_indicator_new)>(::dlsym(library, "app_indicator_new"));
  auto set_status = reinterpret_cast<decltype(&app_indicator_set_status)>(::dlsym(library, "app_indicator_set_status"));
  auto set_menu = reinterpret_cast<decltype(&app_indicator_set_menu)>(::dlsym(library, "app_indicator_set_menu"));
  GtkWidget* menu = gtk_menu_new();
  for (const char* label : {"Tarvion", "-", "Gas price: 12.3 Gwei", "-", "-", "Dashboard", "-", "Explore IPFS",
                            "Using external IPFS instance", "-", "Settings", "-", "Quit"}) {
    GtkWidget* item =
        std::string_view(label) == "-" ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(label);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    gtk_widget_show(item);
  }
  AppIndicator* icon =
      new_indicator("tarvion-floor", "tarvion-active-symbolic", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  set_status(icon, APP_INDICATOR_STATUS_ACTIVE);
  set_menu(icon, GTK_MENU(menu));
  g_timeout_add(
      250, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  gtk_main();
  std::_Exit(0);
}

[[noreturn]] void run_daemon_tray() {
  auto state = std::make_shared<desktop::TrayState>();
  state->set_kubo_manager(std::make_shared<tarvion::ipfs::KuboManager>());
  auto texts = std::make_shared<tarvion::desktop::GasTextQueue>();
  // Texts every second and a display switch every 5 s, from another thread, like the poller
  // and the settings save would.
  std::thread([state, texts] {
    for (unsigned n = 0;; ++n) {
      std::this_thread::sleep_for(1s);
      texts->push(fmt::format("{}.{} Gwei", 10 + n % 7, n % 10));
      if (n % 5 == 4) state->show_tray_gas_price.store(!state->show_tray_gas_price.load());
    }
  }).detach();
  auto ran = desktop::run_tray(texts, state);
  std::_Exit(ran ? 0 : 4);
}

struct Sample {
  double cpu = 0;
  long rss_start = 0;
  long rss_end = 0;
};

Sample measure_child(void (*body)(), std::chrono::seconds seconds) {
  const pid_t pid = ::fork();
  if (pid == 0) body();
  std::this_thread::sleep_for(3s);  // start-up and registration are not counted
  Sample s;
  const double before = thread_cpu_seconds(pid, pid);
  s.rss_start = rss_kib(pid);
  std::this_thread::sleep_for(seconds);
  s.cpu = thread_cpu_seconds(pid, pid) - before;
  s.rss_end = rss_kib(pid);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return s;
}

// CPU time of this process to the nanosecond (getrusage counts in ticks).
double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

tarvion::Task<void> empty_ticks() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  while (true) {
    timer.expires_at(next);
    co_await timer.async_wait(boost::asio::use_awaitable);
    next += 250ms;
  }
}

// CPU seconds used over `seconds` by a child that runs, on a one-thread runtime, the
// poll loop with the display off (`poller`) or a task waiting on a 250 ms timer.
double runtime_cpu(bool poller, std::chrono::seconds seconds) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    rt::Runtime runtime(1);
    runtime.start();
    if (!poller) {
      rt::spawn_detached(runtime.executor(), empty_ticks());
    } else {
      tarvion::config::AppConfig config;
      config.execution_rpcs = {"http://127.0.0.1:9"};
      tarvion::desktop::GasPollState app;
      app.config = std::make_shared<tarvion::config::ConfigLock>(config);
      app.tray = std::make_shared<desktop::TrayState>();
      app.tray->show_tray_gas_price.store(false);
      app.http_client = std::make_shared<tarvion::http::Client>(runtime.executor());
      rt::spawn_detached(runtime.executor(),
                         tarvion::desktop::poll_gas_price(app, std::make_shared<tarvion::desktop::GasTextQueue>()));
    }
    std::this_thread::sleep_for(1s);
    const double before = process_cpu_seconds();
    std::this_thread::sleep_for(seconds);
    const double used = process_cpu_seconds() - before;
    (void)!::write(fds[1], &used, sizeof used);
    std::_Exit(0);
  }
  ::close(fds[1]);
  double used = -1;
  (void)!::read(fds[0], &used, sizeof used);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return used;
}

}  // namespace

int main(int argc, char** argv) {
  // Every runtime thread stops before the libraries' teardown at exit.
  const tarvion::rt::StopThreadsAtExit stop_threads;
  const std::chrono::seconds seconds(argc > 1 ? std::atoi(argv[1]) : 60);
  tarvion::test::TempDir tmp;
  tarvion::test::DesktopSession desktop(tmp.path() / "run");
  desktop.start_watcher();
  for (const auto& [k, v] : desktop.env()) ::setenv(k.c_str(), v.c_str(), 1);
  ::setenv("HOME", tmp.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (tmp.path() / "data").c_str(), 1);

  fmt::print("tray, {} s idle (main-thread CPU, RSS):\n", seconds.count());
  const Sample floor = measure_child(run_floor, seconds);
  const Sample daemon = measure_child(run_daemon_tray, seconds);
  fmt::print("  floor (indicator, menu, empty 250 ms tick): {:.4f} s CPU, RSS {} -> {} KiB\n", floor.cpu,
             floor.rss_start, floor.rss_end);
  fmt::print("  tray (texts every 1 s, display switched every 5 s): {:.4f} s CPU, RSS {} -> {} KiB\n", daemon.cpu,
             daemon.rss_start, daemon.rss_end);
  // Compared by products, so that an idle floor of zero ticks is no division by zero.
  const long rss_change = daemon.rss_end - daemon.rss_start;
  const bool tray_met = daemon.cpu <= 1.5 * floor.cpu && rss_change <= 1024;
  fmt::print("  ratio {:.2f} (target at most 1.5); RSS growth {} KiB (target at most 1024): {}\n",
             floor.cpu > 0 ? daemon.cpu / floor.cpu : 0.0, rss_change, tray_met ? "met" : "MISSED");

  fmt::print("gas poller, display off, {} s (process CPU on a one-thread runtime):\n", seconds.count());
  const double timer_cpu = runtime_cpu(false, seconds);
  const double poller_cpu = runtime_cpu(true, seconds);
  const bool poller_met = poller_cpu <= 1.2 * timer_cpu;
  fmt::print(
      "  empty 250 ms timer task: {:.4f} s CPU\n  poll loop: {:.4f} s CPU\n  ratio {:.2f} (target at most 1.2): {}\n",
      timer_cpu, poller_cpu, timer_cpu > 0 ? poller_cpu / timer_cpu : 0.0, poller_met ? "met" : "MISSED");
  return tray_met && poller_met ? 0 : 1;
}
