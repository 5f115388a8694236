// Drives the built executable through its command line, with fake `id` and `pkexec`
// programs on PATH (the tests may run as root).

#include "platform/process.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using tarvion::test::TempDir;

namespace {

// FAKE_UID_SEQUENCE: the uids of the first calls in turn (counted in a file), then 1000.
const char* const kFakeId = R"(
[ -n "$FAKE_ID_STATUS" ] && exit "$FAKE_ID_STATUS"
[ "$1" = "-u" ] || exit 3
if [ -n "$FAKE_UID_SEQUENCE" ]; then
  n=$(cat "$PKEXEC_LOG.ids" 2>/dev/null || echo 0); echo $((n + 1)) > "$PKEXEC_LOG.ids"
  i=0; for u in $FAKE_UID_SEQUENCE; do [ $i -eq $n ] && { echo " $u "; exit 0; }; i=$((i + 1)); done
  echo " 1000 "; exit 0
fi
echo " ${FAKE_UID:-1000} ")";

// The arguments are logged before the mode is looked at, because `exec` and `kill -9` do not come
// back to the script. In `run` mode it starts the command it was given, with a uid sequence of its
// own: that process gets 0 from its first `id` call and 1000 from its second. An unset mode exits
// with 99.
const char* const kFakePkexec = R"(
printf '%s\n' "$@" > "$PKEXEC_LOG"
case "$PKEXEC_MODE" in
  deny) echo "  Error executing command as another user: Not authorized  " >&2; echo "not this"; exit 127;;
  silent) exit 126;;
  stdout) echo "  only on stdout "; exit 1;;
  ok) exit 0;;
  run) FAKE_UID_SEQUENCE="0 1000" exec "$@";;
  signal) kill -9 $$;;
esac
exit 99)";

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// GoogleTest builds a new fixture for each test, so the fakes, home and log start out fresh. Runs
// within one test share them, and the files of one run are seen by the next unless the test
// removes them.
class CommandLine : public ::testing::Test {
 protected:
  // The data directory is not made here, since tests check whether the program creates it.
  void SetUp() override {
    fs::create_directories(tmp_ / "bin");
    fs::create_directories(tmp_ / "home");
    tarvion::test::write_script(tmp_ / "bin" / "id", kFakeId);
    tarvion::test::write_script(tmp_ / "bin" / "pkexec", kFakePkexec);
  }

  fs::path data_dir() const { return tmp_ / "data"; }
  // Exists once the fake `pkexec` has run, so its absence shows that no approval was asked for.
  // The fake `id` keeps its call counter under the same name with `.ids` added.
  fs::path pkexec_log() const { return tmp_ / "pkexec.log"; }

  RunResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) const {
    tarvion::process::Command c;
    c.program = tarvion::test::tarvion_binary();
    c.args = std::move(args);
    // The fakes stand first on PATH and so hide the system's `id` and `pkexec`; the system
    // directories follow because the fake `id` calls `cat`.
    c.env_set = {{"PATH", (tmp_ / "bin").string() + ":/usr/bin:/bin"},
                 {"HOME", (tmp_ / "home").string()},
                 {"TARVION_DATA_DIR", data_dir().string()},
                 {"PKEXEC_LOG", pkexec_log().string()}};
    for (auto& [k, v] : env) c.env_set[k] = v;
    // Clears what the test runner's own environment may hold, such as SUDO_USER under sudo. A case
    // that sets FAKE_UID has the name both here and in `env_set`, and the tests depend on the set
    // value reaching the program.
    c.env_remove = {"SUDO_USER",   "FAKE_UID",    "FAKE_UID_SEQUENCE", "FAKE_ID_STATUS",
                    "PKEXEC_MODE", "TARVION_LOG", "TARVION_REAL_USER"};
    auto out = tarvion::process::run(c);
    EXPECT_TRUE(out) << out.error().debug();
    if (!out) return {};
    // A program ended by a signal gets -1, which matches neither 0 nor 1, the two codes the tests
    // expect.
    return RunResult{out->status.exited ? out->status.code : -1, out->stdout_text, out->stderr_text};
  }

  TempDir tmp_;
};

// The message part of "Error: {:?}\n": everything before the location block, which must
// name a source position.
std::string error_message(const std::string& err) {
  // Fixes the form of the position but not its numbers, so code can move within a source file
  // without breaking the tests.
  static const std::regex location("\n\nLocation:\n    src/[a-z_/]+\\.cpp:[0-9]+:[0-9]+\n$");
  std::smatch m;
  // Text of another form comes back marked, which makes the caller's comparison fail and show what
  // was printed.
  if (!err.starts_with("Error: ") || !std::regex_search(err, m, location)) return "<malformed> " + err;
  // The match position counts from the start of `err`, so the 7 characters of `Error: ` come off
  // the length too. For a message `abc` the block starts at 10, and 10 - 7 = 3 characters are
  // taken.
  return err.substr(7, static_cast<std::size_t>(m.position(0)) - 7);
}

std::string lines(std::initializer_list<std::string_view> text) {
  std::string out;
  for (auto line : text) out.append(line).append("\n");
  return out;
}

// Each help text ends with its own line break, and printing adds one more.
const std::string kMainHelpOut =
    lines({"Tarvion", "", "Usage:", "  tarvion", "  tarvion system <install|uninstall> --yes", "  tarvion --help",
           "  tarvion --version", "",
           "Commands:", "  system            Manage Tarvion DNS, certificates, and CLI integration", "",
           "Options:", "  -h, --help  Print help", "  -V, --version  Print version", ""});
const std::string kSystemHelpOut =
    lines({"Manage Tarvion system integration", "", "Usage:", "  tarvion system install --yes",
           "  tarvion system uninstall --yes", "  tarvion system --help", "",
           "Subcommands:", "  install     Install Tarvion certificate trust, DNS resolvers, and CLI link.",
           "  uninstall   Remove DNS resolvers, Tarvion certificate trust, and generated certificate files.", ""});
const std::string kInstallHelpOut =
    lines({"Install Tarvion system integration", "", "Usage:", "  tarvion system install --yes", "",
           "Does:", "  prepares Tarvion certificate files if missing",
           "  installs Tarvion certificate trust when command can do so", "  installs DNS resolvers for .eth and .wei",
           "  links /usr/local/bin/tarvion", "",
           "Options:", "  --yes       Confirm certificate, DNS, and CLI installation", "  -h, --help  Print help", ""});
const std::string kUninstallHelpOut = lines(
    {"Uninstall Tarvion system integration", "", "Usage:", "  tarvion system uninstall --yes", "",
     "Does:", "  removes DNS resolvers", "  removes Tarvion certificate trust", "  deletes generated certificate files",
     "", "Options:", "  --yes       Confirm uninstall (may require sudo)", "  -h, --help  Print help", ""});

}  // namespace

// Arguments are judged from left to right and help ends the reading: `system install --help
// --bogus` prints help, while `system install --bogus --help` is refused in the next test. Help
// below `system` ignores what follows it; the top-level flags refuse a further argument.
TEST_F(CommandLine, PrintsHelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::string& main_help = kMainHelpOut;
  const std::string& system_help = kSystemHelpOut;
  const std::string& install_help = kInstallHelpOut;
  const std::string& uninstall_help = kUninstallHelpOut;
  const Case cases[] = {
      {{"--help"}, main_help},
      {{"-h"}, main_help},
      {{"help"}, main_help},
      {{"--version"}, "tarvion 0.6.1\n"},
      {{"-V"}, "tarvion 0.6.1\n"},
      {{"system", "--help"}, system_help},
      {{"system", "-h", "anything", "--yes"}, system_help},
      {{"system", "help", "install"}, system_help},
      {{"system", "install", "--help"}, install_help},
      {{"system", "install", "--yes", "--help"}, install_help},
      {{"system", "install", "--help", "--bogus"}, install_help},
      {{"system", "install", "--yes", "--yes", "-h"}, install_help},
      {{"system", "uninstall", "help"}, uninstall_help},
      {{"system", "uninstall", "--yes", "--help", "x"}, uninstall_help},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(CommandLine, RefusesWhatItDoesNotKnow) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Words are compared exactly, so `HELP` and `--ver` are unknown. An unknown option is reported
  // before a missing `--yes`, and a missing `--yes` before the root check, which fails here
  // because the fake `id` answers 1000. The byte FF is not valid UTF-8 and is shown as the
  // replacement character, bytes EF BF BD.
  const Case cases[] = {
      {{"--help", "x"}, "Unexpected argument after help flag: `x`\nRun `tarvion --help` for usage."},
      {{"help", "--version"}, "Unexpected argument after help flag: `--version`\nRun `tarvion --help` for usage."},
      {{"-V", "-V"}, "Unexpected argument after version flag: `-V`\nRun `tarvion --help` for usage."},
      {{"--version", ""}, "Unexpected argument after version flag: ``\nRun `tarvion --help` for usage."},
      {{"--Help"}, "Unknown command or option: `--Help`\nRun `tarvion --help` for usage."},
      {{"HELP"}, "Unknown command or option: `HELP`\nRun `tarvion --help` for usage."},
      {{""}, "Unknown command or option: ``\nRun `tarvion --help` for usage."},
      {{"--ver"}, "Unknown command or option: `--ver`\nRun `tarvion --help` for usage."},
      {{"\xFF"
        "x"},
       "Unknown command or option: `\xEF\xBF\xBDx`\nRun `tarvion --help` for usage."},
      {{"system"}, "System command requires subcommand.\nRun `tarvion system --help` for usage."},
      {{"system", "Install"}, "Unknown system subcommand: `Install`\nRun `tarvion system --help` for usage."},
      {{"system", "-V"}, "Unknown system subcommand: `-V`\nRun `tarvion system --help` for usage."},
      {{"system", "install"}, "System install requires --yes"},
      {{"system", "uninstall"}, "System uninstall requires --yes"},
      {{"system", "install", "--bogus", "--help"},
       "Unknown option for system install: `--bogus`\nRun `tarvion system install --help` for usage."},
      {{"system", "install", "-V"},
       "Unknown option for system install: `-V`\nRun `tarvion system install --help` for usage."},
      {{"system", "uninstall", "--yes", "-y"},
       "Unknown option for system uninstall: `-y`\nRun `tarvion system uninstall --help` for usage."},
      {{"system", "install", "--yes"}, "system install requires root privileges. Run it with sudo."},
      {{"system", "install", "--yes", "--yes"}, "system install requires root privileges. Run it with sudo."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(error_message(r.err), c.message);
  }
  // Install only tells an ordinary user to use sudo; it does not ask for approval as uninstall
  // does.
  EXPECT_FALSE(fs::exists(pkexec_log()));
}

// An `id` that runs and fails gives the plain message; one that cannot be found adds the system
// error as cause.
TEST_F(CommandLine, RootCheckFailuresAndMissingOperations) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string message;  // prefix when ending in "..."
  };
  // With the sequence `0 1000` the first `id` call sends the program down the root path and the
  // second stops it there. The call counter stays on disk between cases, so a second case with a
  // sequence would first have to remove the `.ids` file.
  const Case cases[] = {
      {{"system", "install", "--yes"}, {{"FAKE_ID_STATUS", "1"}}, "Failed to determine current user"},
      {{"system", "uninstall", "--yes"}, {{"FAKE_ID_STATUS", "2"}}, "Failed to determine current user"},
      {{"system", "install", "--yes"},
       {{"PATH", "/nonexistent"}},
       "Failed to determine current user\n\nCaused by:\n    No such file or directory (os error 2)"},
      // The root side checks again before it removes anything.
      {{"system", "uninstall", "--yes"},
       {{"FAKE_UID_SEQUENCE", "0 1000"}},
       "system uninstall requires root privileges. Run it with sudo."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = run(c.args, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    std::string message = error_message(r.err);
    if (c.message.ends_with("..."))
      EXPECT_TRUE(message.starts_with(c.message.substr(0, c.message.size() - 3))) << message;
    else
      EXPECT_EQ(message, c.message);
  }
  EXPECT_FALSE(fs::exists(pkexec_log()));
  EXPECT_FALSE(fs::exists(data_dir())) << "uninstall as root must not create the data directory";
}

TEST_F(CommandLine, InstallAsRootRunsTheInstaller) {
  // Stopped at the capability step by a failing setcap: nothing outside the data
  // directory changes, and the certificate set is there.
  tarvion::test::write_script(tmp_ / "bin" / "setcap", "exit 1");
  // FAKE_UID answers each `id` call with 0, so unlike with a sequence the result does not depend
  // on how many checks are made.
  RunResult r = run({"system", "install", "--yes"}, {{"FAKE_UID", "0"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(error_message(r.err), "Failed to grant local HTTPS access to port 443");
  EXPECT_TRUE(fs::exists(data_dir() / "certs" / "root-ca-cert.pem"));
}

// The fake `id` answers 1000, so the program has to start itself again through `pkexec`. The
// reason in the message is the child's trimmed standard error, else its trimmed standard output,
// else `unknown error`: in `deny` mode standard error wins over `not this`, and a killed child has
// left neither.
TEST_F(CommandLine, UninstallAsUserGoesThroughPkexec) {
  struct Case {
    std::string mode;
    int status;
    std::string message;  // prefix when ending in "..."
  };
  const std::string refused = "Administrator approval required to uninstall Tarvion system integration: ";
  const Case cases[] = {
      {"ok", 0, ""},
      {"deny", 1, refused + "Error executing command as another user: Not authorized"},
      {"silent", 1, refused + "unknown error"},
      {"stdout", 1, refused + "only on stdout"},
      {"signal", 1, refused + "unknown error"},
      // The privileged copy runs the root side, whose own root check fails here.
      {"run", 1, refused + "Error: system uninstall requires root privileges. Run it with sudo.\n..."},
  };
  // The log holds one argument per line. `pkexec` gives the new process a minimal environment, so
  // the data directory has to travel as an argument of `env`. The program names itself by its
  // resolved path, hence `canonical`.
  const std::string expected_argv = "/usr/bin/env\nTARVION_DATA_DIR=" + data_dir().string() + "\n" +
                                    fs::canonical(tarvion::test::tarvion_binary()).string() +
                                    "\nsystem\nuninstall\n--yes\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Each case must stand alone: the directory and the log checked below have to come from this
    // run, and the uid counter must start over for `run` mode to answer 0 first.
    fs::remove_all(data_dir());
    fs::remove(pkexec_log());
    fs::remove(pkexec_log().string() + ".ids");
    RunResult r = run({"system", "uninstall", "--yes"}, {{"PKEXEC_MODE", c.mode}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "") << "nothing of the child reaches the terminal";
    if (c.status == 0) {
      EXPECT_EQ(r.err, "");
    } else if (c.message.ends_with("...")) {
      // The child's report brings its own location block into the message, so only the part before
      // it is compared.
      EXPECT_TRUE(error_message(r.err).starts_with(c.message.substr(0, c.message.size() - 3))) << r.err;
    } else {
      EXPECT_EQ(error_message(r.err), c.message);
    }
    EXPECT_EQ(tarvion::test::read_text(pkexec_log()), expected_argv);
    // The ordinary user's side makes the data directory, so it is there even after a refusal.
    EXPECT_TRUE(fs::is_directory(data_dir()));
  }

  fs::remove(tmp_ / "bin" / "pkexec");
  // PATH is cut down to the fakes, or a `pkexec` in `/usr/bin` could be found. The fake `id` still
  // works, since without a uid sequence it needs only shell built-ins.
  RunResult missing = run({"system", "uninstall", "--yes"}, {{"PATH", (tmp_ / "bin").string()}});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(error_message(missing.err),
            "Failed to prompt for administrator access\n\nCaused by:\n    No such file or directory (os error 2)");
}
