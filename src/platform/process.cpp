/*
 * Launches child programs and turns what the kernel reports into an ExitStatus, an Output or a
 * Report. Every launch goes through start(): run() adds pipes when capturing and waits for the
 * end, run_inherited() is run() without capture, and spawn() hands the pid to a Child at once. A
 * capturing run must keep its order: make the pipes, start, close the parent's write ends, drain,
 * then reap. Child uses -1 for holding no process, which its methods test before touching the pid.
 * Two separate helpers handle the descriptor limit and the executable's path.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

extern char** environ;

namespace tarvion::process {

bool SpawnErrorDetail::not_found() const { return code == ENOENT; }

std::string ExitStatus::describe() const {
  if (exited) return fmt::format("exit status: {}", code);
  // sigabbrev_np() returns the name without "SIG", and null for a number it does not know; 15
  // gives "signal: 15 (SIGTERM)".
  const char* name = sigabbrev_np(code);
  return name ? fmt::format("signal: {} (SIG{})", code, name) : fmt::format("signal: {}", code);
}

namespace {

ExitStatus decode_status(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) {
    s.exited = true;
    s.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    s.code = WTERMSIG(raw);
  }
  return s;
}

Report spawn_error(int code) { return Report(Report::errno_text(code), std::make_shared<SpawnErrorDetail>(code)); }

// Inherited entries named in env_set are dropped before the new ones are appended, so the child
// does not see two values for one name. A name in both env_set and env_remove ends up set.
std::vector<std::string> build_env(const Command& c) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto name = entry.substr(0, entry.find('='));
    bool drop = c.env_set.count(std::string(name)) > 0;
    for (const auto& r : c.env_remove) drop = drop || r == name;
    if (!drop) env.emplace_back(entry);
  }
  for (const auto& [k, v] : c.env_set) env.push_back(k + "=" + v);
  return env;
}

// Owns both ends of a pipe, so an early return leaks no descriptor. The value -1 marks an end as
// closed; without it the destructor could close a number that has since been reused.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

// Starts the child; out/err are the pipes to capture into, or null to inherit.
Result<pid_t> start(const Command& c, Pipe* out, Pipe* err, bool quiet) {
  // The child performs these actions in the order they are added. The pipe ends must be copied
  // onto 1 and 2 before everything from 3 up is closed.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!c.inherit_stdin) posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out) {
    posix_spawn_file_actions_adddup2(&fa, out->fd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err->fd[1], 2);
  } else if (quiet) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  if (c.cwd) posix_spawn_file_actions_addchdir_np(&fa, c.cwd->c_str());
  // Nothing but the three standard streams reaches the child: descriptors opened without
  // O_CLOEXEC (listening sockets, library files) would otherwise outlive us in a daemon.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals survive exec, so without this a child would start with whatever
  // this process blocks or ignores, such as an ignored SIGPIPE. Both settings take effect only
  // through the flags set below.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_s;
  argv_s.push_back(c.program);
  argv_s.insert(argv_s.end(), c.args.begin(), c.args.end());
  // The pointers refer into argv_s, and likewise envp into env_s. They are collected only once the
  // strings are complete, since growing a vector can move them, and both vectors must live until
  // the spawn returns.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_s = build_env(c);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // The error comes back as the return value, not in errno. A name without a slash is looked up on
  // this process's PATH, not on one given in env_set.
  int rc = posix_spawnp(&pid, c.program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return tl::unexpected(spawn_error(rc));
  return pid;
}

Result<ExitStatus> wait_pid(pid_t pid) {
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) return tl::unexpected(Report::from_errno(errno));
  }
  return decode_status(raw);
}

}  // namespace

Result<Output> run(const Command& c) {
  if (!c.capture_output) {
    TRY(pid_t pid, start(c, nullptr, nullptr, false));
    TRY(ExitStatus st, wait_pid(pid));
    return Output{st, {}, {}};
  }
  Pipe out, err;
  // O_CLOEXEC keeps the pipes out of children that other threads may start meanwhile; the copies
  // on 1 and 2 do not carry the flag.
  if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0) return tl::unexpected(spawn_error(errno));
  TRY(pid_t pid, start(c, &out, &err, false));
  // While the parent holds a write end, its reads would never reach end of file and the loop below
  // would not finish.
  out.close_end(1);
  err.close_end(1);

  // Drain both pipes together so a child that fills one never blocks.
  Output result;
  std::array<pollfd, 2> fds{pollfd{out.fd[0], POLLIN, 0}, pollfd{err.fd[0], POLLIN, 0}};
  std::array<std::string*, 2> sinks{&result.stdout_text, &result.stderr_text};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // POLLHUP alone also leads to a read, since end of file may be reported that way. poll()
      // ignores entries whose fd is negative, so a finished pipe can stay in the array.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // This only retires the poll entry; the Pipe still owns the descriptor and closes it on
        // return.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  TRY(result.status, wait_pid(pid));
  return result;
}

Result<ExitStatus> run_inherited(std::string program, std::vector<std::string> args) {
  Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  c.capture_output = false;
  TRY(auto out, run(c));
  return out.status;
}

Result<Child> spawn(const Command& c) {
  // No pipes are made, because a Child has nowhere to collect output; the capture flag is passed
  // as start()'s quiet argument instead.
  TRY(pid_t pid, start(c, nullptr, nullptr, c.capture_output));
  return Child(pid);
}

Child& Child::operator=(Child&& other) noexcept {
  pid_ = other.pid_;
  other.pid_ = -1;
  return *this;
}

Child::~Child() = default;

Result<ExitStatus> Child::wait() {
  if (pid_ <= 0) return fail("child already reaped");
  auto st = wait_pid(pid_);
  // Once reaped, the pid may be given to another process, so it is forgotten here. After a failed
  // wait it is kept.
  if (st) pid_ = -1;
  return st;
}

Status Child::kill() {
  // This guard matters beyond tidiness: kill(-1, ...) signals every process the caller may signal.
  // The child still has to be reaped by wait() afterwards.
  if (pid_ <= 0) return {};
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return tl::unexpected(Report::from_errno(errno));
  return {};
}

pid_t Child::release() {
  pid_t p = pid_;
  pid_ = -1;
  return p;
}

Result<std::uint64_t> raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return fail(Report::from_errno(errno).context("Failed to read the descriptor limit"));
  // An unprivileged process may raise its soft limit up to the hard one. With 1024 and 4096 this
  // sets and returns 4096.
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
      return fail(Report::from_errno(errno).context("Failed to raise the descriptor limit"));
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

Result<std::string> current_exe() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return tl::unexpected(Report::from_errno(errno));
  // readlink() writes no terminating NUL and returns the length, so the buffer is cut to it.
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

}  // namespace tarvion::process
