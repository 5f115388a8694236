// Process entry: the command line, or the daemon when no argument is given.

#include "platform/log.hpp"
#include "platform/report.hpp"

#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::fputs("Error: the daemon is not built yet\n", stderr);
  return 1;
}
