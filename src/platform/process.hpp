#pragma once
// Running outside programs with fixed argument lists (never through a shell).

#include "platform/report.hpp"

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvion::process {

/// Why a program could not be started.
struct SpawnErrorDetail final : ReportDetail {
  explicit SpawnErrorDetail(int os_code) : code(os_code) {}
  int code;  // errno of the start; ENOENT means "not installed"
  bool not_found() const;
};

struct Command {
  std::string program;  // a path, or a name looked up on PATH
  std::vector<std::string> args;
  std::map<std::string, std::string> env_set;  // added to (or replacing in) the inherited environment
  std::vector<std::string> env_remove;
  std::optional<std::string> cwd;
  bool inherit_stdin = false;  // else /dev/null
  bool capture_output = true;  // else stdout and stderr are inherited
};

struct ExitStatus {
  bool exited = false;  // ended by exit(); else killed by a signal
  int code = 0;         // exit code, or the signal number
  bool success() const { return exited && code == 0; }
  std::string describe() const;  // "exit status: 1", "signal: 9 (SIGKILL)"
};

struct Output {
  ExitStatus status;
  std::string stdout_text;
  std::string stderr_text;
};

/// Runs to completion. Start failures are a report with a SpawnErrorDetail whose
/// message is the OS text; a non-zero exit is not an error here.
Result<Output> run(const Command& command);

/// Runs a program with a plain argument list and stdout and stderr inherited, to
/// completion; errors as for run().
Result<ExitStatus> run_inherited(std::string program, std::vector<std::string> args);

/// A started child that is not waited for until asked.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // does not kill or wait: the child lives on

  pid_t pid() const { return pid_; }
  bool valid() const { return pid_ > 0; }
  Result<ExitStatus> wait();
  /// Sends SIGKILL (no error when it has already ended).
  Status kill();
  /// Releases the pid without waiting.
  pid_t release();

 private:
  pid_t pid_ = -1;
};

/// Starts a child whose output is inherited (or /dev/null when capture_output is true).
Result<Child> spawn(const Command& command);

/// Raises the soft limit of open descriptors to the hard limit (a daemon holding many
/// connections must not stop at the usual 1,024). Returns the new soft limit.
Result<std::uint64_t> raise_descriptor_limit();

/// Path of the running executable.
Result<std::string> current_exe();

}  // namespace tarvion::process
