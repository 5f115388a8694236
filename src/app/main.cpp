// Process entry: the command line, or the daemon when no argument is given.

#include "app/cli.hpp"
#include "app/daemon.hpp"
#include "desktop/tray.hpp"
#include "platform/report.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

// The daemon with the tray on the main thread: the executable alone links the tray (GTK).
tarvion::Status run_daemon_with_tray() {
  return tarvion::app::run_daemon([](std::shared_ptr<tarvion::desktop::GasTextQueue> gas_texts,
                                     std::shared_ptr<tarvion::desktop::TrayState> state,
                                     std::function<void(int)> exit_process) {
    tarvion::desktop::TrayOptions options;
    options.exit_process = std::move(exit_process);
    return tarvion::desktop::run_tray(std::move(gas_texts), std::move(state), std::move(options));
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  tarvion::Status result = args.empty() ? run_daemon_with_tray() : tarvion::app::run_command(args);
  if (!result) {
    std::fflush(stdout);
    fmt::print(stderr, "Error: {:?}\n", result.error());
    return 1;
  }
  return 0;
}
