// Process entry: the command line, or the daemon when no argument is given.

#include "app/cli.hpp"
#include "app/daemon.hpp"
#include "platform/report.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  tarvion::Status result = args.empty() ? tarvion::run_daemon() : tarvion::cli::run_command(args);
  if (!result) {
    std::fflush(stdout);
    fmt::print(stderr, "Error: {:?}\n", result.error());
    return 1;
  }
  return 0;
}
