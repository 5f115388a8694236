// The start-up set-up: the login autostart entry (read back by desktop-file-validate, gio
// and systemd's autostart generator), the approval flow with fake dialogs, `id` and
// `pkexec`, and the privileged installer with the real setcap, getcap and chown.

#include "desktop/app_setup.hpp"
#include "certs/certs.hpp"
#include "config/config.hpp"
#include "dns/dns.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

namespace stdfs = std::filesystem;
using namespace tarvion;
using test::read_text;
using test::ScopedEnv;
using test::TempDir;
using test::write_text;

process::Output run(std::vector<std::string> argv, std::map<std::string, std::string> env = {}) {
  process::Command c;
  c.program = argv.front();
  c.args.assign(argv.begin() + 1, argv.end());
  c.env_set = std::move(env);
  auto out = process::run(c);
  if (!out) throw std::runtime_error(out.error().alternate());
  return *out;
}

TEST(Autostart, EntryTextAndExecQuoting) {
  EXPECT_EQ(desktop::autostart_entry_content("/usr/bin/tarvion"),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Tarvion\nComment=Launch Tarvion at login\n"
            "Exec=\"/usr/bin/tarvion\"\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/my apps/tarvion", R"("/opt/my apps/tarvion")"},
      {"/opt/100%/t", R"("/opt/100%%/t")"},
      {"/opt/$HOME/t", R"("/opt/\\$HOME/t")"},
      {"/opt/`id`/t", R"("/opt/\\`id\\`/t")"},
      {"/opt/a\"b/t", R"("/opt/a\\"b/t")"},
      {"/opt/a\\b/t", R"("/opt/a\\\\b/t")"},
      {"/opt/a\nExec=x/t", R"("/opt/a\nExec=x/t")"},
      {"/opt/a\tb\rc/t", R"("/opt/a\tb\rc/t")"},
      {"/opt/\xff/t", "\"/opt/\xef\xbf\xbd/t\""},
  };
  for (const auto& [path, exec] : cases) EXPECT_EQ(desktop::autostart_exec_value(path), exec) << path;
}

TEST(Autostart, SwitchingOnAndOff) {
  TempDir tmp;
  const desktop::AutostartPlaces places{tmp / "config", "/usr/bin/tarvion"};
  const auto entry = tmp / "config" / "autostart" / "tarvion.desktop";
  ASSERT_TRUE(desktop::sync_start_on_login(false, places));  // nothing there: fine
  ASSERT_TRUE(desktop::sync_start_on_login(true, places));   // creates autostart/
  EXPECT_EQ(read_text(entry), desktop::autostart_entry_content("/usr/bin/tarvion"));
  EXPECT_EQ(std::distance(stdfs::directory_iterator(entry.parent_path()), stdfs::directory_iterator{}), 1);

  // An entry of an earlier copy elsewhere is rewritten; a link at the entry is replaced,
  // its target left alone.
  write_text(tmp / "target", "keep");
  stdfs::remove(entry);
  stdfs::create_symlink(tmp / "target", entry);
  ASSERT_TRUE(desktop::sync_start_on_login(true, {tmp / "config", "/elsewhere/tarvion"}));
  EXPECT_FALSE(stdfs::is_symlink(entry));
  EXPECT_EQ(read_text(tmp / "target"), "keep");
  EXPECT_NE(read_text(entry).find("Exec=\"/elsewhere/tarvion\"\n"), std::string::npos);
  ASSERT_TRUE(desktop::sync_start_on_login(false, places));
  EXPECT_FALSE(stdfs::exists(entry));

  // Failures name their paths.
  write_text(tmp / "file", "");
  auto r = desktop::sync_start_on_login(true, {tmp / "file", "/usr/bin/tarvion"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to create " + (tmp / "file" / "autostart").string());
  stdfs::create_directories(tmp / "c2" / "autostart" / "tarvion.desktop" / "x");
  r = desktop::sync_start_on_login(true, {tmp / "c2", "/usr/bin/tarvion"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Failed to write Linux autostart entry at " + (tmp / "c2" / "autostart" / "tarvion.desktop").string());
  r = desktop::sync_start_on_login(false, {tmp / "c2", "/usr/bin/tarvion"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to remove " + (tmp / "c2" / "autostart" / "tarvion.desktop").string());
}

// systemd's ExecStart=:"..." value back to the path it names.
std::string unquote_exec_start(const std::string& unit) {
  const auto at = unit.find("ExecStart=:\"");
  if (at == std::string::npos) return "<no ExecStart>";
  std::string out;
  for (std::size_t i = at + 12; i < unit.size() && unit[i] != '"'; ++i) {
    if (unit[i] == '\\' && i + 1 < unit.size()) ++i;
    out += unit[i];
  }
  return out;
}

TEST(Autostart, DesktopToolsStartTheExactPath) {
  for (const std::string name : {"with space", "dollar$HOME", "back`quote", "double\"quote", "back\\slash"}) {
    SCOPED_TRACE(name);
    TempDir tmp;
    const auto exe = tmp / name / "tarvion";
    const auto marker = tmp / "started";
    test::write_script(exe, "echo started > '" + marker.string() + "'");
    ASSERT_TRUE(desktop::sync_start_on_login(true, {tmp / "config", exe}));
    const auto entry = tmp / "config" / "autostart" / "tarvion.desktop";

    const auto valid = run({"desktop-file-validate", entry.string()});
    EXPECT_TRUE(valid.status.success() && valid.stdout_text.empty()) << valid.stdout_text << valid.stderr_text;

    const auto launched = run({"gio", "launch", entry.string()});
    EXPECT_TRUE(launched.status.success()) << launched.stderr_text;
    for (int i = 0; i < 200 && !stdfs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(stdfs::exists(marker));

    stdfs::create_directory(tmp / "units");
    const auto generated =
        run({"/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator", (tmp / "units").string(),
             (tmp / "units").string(), (tmp / "units").string()},
            {{"XDG_CONFIG_HOME", (tmp / "config").string()}, {"XDG_CONFIG_DIRS", (tmp / "none").string()}});
    EXPECT_TRUE(generated.status.success()) << generated.stderr_text;
    const std::string unit = read_text(tmp / "units" / "app-tarvion@autostart.service");
    if (name.find('\\') == std::string::npos) {
      EXPECT_EQ(unquote_exec_start(unit), exe.string()) << unit;
    } else {
      // The generator undoes the string level once more than the format asks and so
      // looks for another file ("\\s" read as a space); it then writes no unit.
      EXPECT_EQ(unit, "") << generated.stderr_text;
    }
  }
}

// ---- the approval flow ----

// Each fake logs its arguments (one per line, then "--") and answers from the environment.
const char* const kFakeId = R"(case "$1" in
  -u) echo "${FAKE_UID:-1000}";;
  -un) echo alice;;
  *) exit 3;;
esac)";
const char* const kFakeDialog = R"(printf '%s\n' "$@" -- >> "$LOGS/$(basename "$0").log"
exit "${DIALOG_STATUS:-0}")";
// The installer run is logged and answered; other command lines (the DNS routing) run.
const char* const kFakePkexec = R"(printf '%s\n' "$@" -- >> "$LOGS/pkexec.log"
[ "$PKEXEC_MODE" = deny ] && { echo "  Error executing command as another user: Not authorized " >&2; exit 127; }
[ "$1" = /usr/bin/env ] && exit "${INSTALLER_STATUS:-0}"
exec "$@")";
const char* const kFakeSystemctl = R"(printf '%s\n' "$@" -- >> "$LOGS/systemctl.log"
[ "$1" = show ] && echo loaded
exit 0)";

class SetUpFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"bin", "logs", "root", "data", "tmp"}) stdfs::create_directories(tmp / d);
    test::write_script(tmp / "bin" / "id", kFakeId);
    test::write_script(tmp / "bin" / "kdialog", kFakeDialog);
    test::write_script(tmp / "bin" / "zenity", kFakeDialog);
    test::write_script(tmp / "bin" / "pkexec", kFakePkexec);
    test::write_script(tmp / "bin" / "systemctl", kFakeSystemctl);
    test::write_script(tmp / "bin" / "update-ca-certificates", "exit 0");
    env.set("PATH", (tmp / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin")
        .set("LOGS", (tmp / "logs").string())
        .set("USER", std::nullopt)
        .set("FAKE_UID", std::nullopt)
        .set("DIALOG_STATUS", std::nullopt)
        .set("PKEXEC_MODE", std::nullopt)
        .set("INSTALLER_STATUS", std::nullopt)
        .set("TARVION_REAL_USER", std::nullopt)
        .set("SUDO_USER", std::nullopt)
        .set("TARVION_DATA_DIR", data_dir().string());
    // The executable: a copy the test may give the capability to.
    stdfs::copy_file("/bin/true", exe());
    places.dns = dns::Places{tmp / "root", data_dir()};
    places.trust = certs::TrustPlaces{tmp / "root", tmp / "tmp", tmp / "user", tmp / "user" / ".local" / "share"};
    places.exe_path = exe();
    places.relaunch = [this](const stdfs::path& p) { relaunched.push_back(p); };
  }

  stdfs::path exe() const { return tmp / "tarvion"; }
  stdfs::path data_dir() const { return tmp / "data"; }
  stdfs::path config_path() const { return tmp / "config.json"; }
  std::string log(const std::string& name) const { return read_text(tmp / "logs" / (name + ".log")); }
  void clear_logs() const {
    stdfs::remove_all(tmp / "logs");
    stdfs::create_directories(tmp / "logs");
  }

  void grant_capability() const {
    ASSERT_TRUE(run({"setcap", "cap_net_bind_service=+ep", exe().string()}).status.success());
  }
  void route_dns() const { write_text(places.dns.dropin_path(), dns::resolved_dropin_content(dns::kDefaultDnsPort)); }
  void trust_root() {
    ASSERT_TRUE(desktop::ensure_local_cert_files(data_dir()));
    ScopedEnv as_root;
    as_root.set("FAKE_UID", "0");
    ASSERT_TRUE(certs::install_root_linux(certs::CertManager(data_dir()).root_cert_path, places.trust));
  }

  Result<config::AppConfig> prepare(config::AppConfig config = {}) {
    return desktop::prepare_runtime_setup(std::move(config), config_path(), data_dir(), places);
  }

  std::string installer_argv() const {
    return "/usr/bin/env\nTARVION_DATA_DIR=" + data_dir().string() + "\nTARVION_REAL_USER=alice\n" + exe().string() +
           "\nsystem\ninstall\n--yes\n--\n";
  }

  TempDir tmp;
  ScopedEnv env;
  desktop::SetupPlaces places;
  std::vector<stdfs::path> relaunched;
};

const std::string kIntro = "Tarvion needs administrator approval for:\n\n- ";
const std::string kRestart =
    "\n\nAfter setup completes, fully restart your browser so the DNS and certificate changes take effect.";
const std::string kNext = "\n\nTarvion will ask for administrator approval next.";

TEST_F(SetUpFlow, NothingMissingAsksNothingAndRecordsTheRouting) {
  grant_capability();
  route_dns();
  trust_root();
  auto config = prepare();
  ASSERT_TRUE(config) << config.error().alternate();
  EXPECT_TRUE(config->dns_setup_installed);
  EXPECT_FALSE(config->dns_setup_attempted);
  EXPECT_TRUE(stdfs::exists(config_path()));
  stdfs::remove(config_path());
  config = prepare(*config);
  ASSERT_TRUE(config);
  EXPECT_FALSE(stdfs::exists(config_path())) << "already recorded: nothing saved";
  EXPECT_EQ(log("kdialog") + log("zenity") + log("pkexec"), "");
  EXPECT_TRUE(relaunched.empty());
}

TEST_F(SetUpFlow, MissingCapabilityIsInstalledThenTheProgramRestarts) {
  route_dns();
  trust_root();
  auto config = prepare();
  ASSERT_TRUE(config) << config.error().alternate();
  EXPECT_EQ(log("kdialog"), "--title\nTarvion Needs Administrator Approval\n--warningcontinuecancel\n" + kIntro +
                                "allow Tarvion to bind local HTTPS on port 443" + kNext + "\n--\n");
  EXPECT_EQ(log("pkexec"), installer_argv());
  EXPECT_EQ(relaunched, std::vector<stdfs::path>{exe()});
}

TEST_F(SetUpFlow, DialogChoicesAndRefusals) {
  route_dns();  // capability and trust missing
  const std::string message = kIntro +
                              "allow Tarvion to bind local HTTPS on port 443\n- trust Tarvion local HTTPS "
                              "certificate for the system and Firefox" +
                              kRestart + kNext;
  // No kdialog: zenity asks; its refusal is shown by zenity and ends the set-up.
  stdfs::remove(tmp / "bin" / "kdialog");
  env.set("DIALOG_STATUS", "1");
  auto config = prepare();
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(), "Tarvion system setup canceled by user");
  EXPECT_EQ(log("zenity"),
            "--question\n--ok-label=Continue\n--cancel-label=Cancel\n--title\nTarvion Needs "
            "Administrator Approval\n--text\n" +
                message +
                "\n--\n--info\n--title\nTarvion Setup "
                "Incomplete\n--text\nTarvion could not finish Linux system setup.\n\nTarvion system setup "
                "canceled by user\n--\n");
  EXPECT_EQ(log("pkexec"), "");

  // No dialog program at all: straight to pkexec, whose refusal carries its own words.
  clear_logs();
  stdfs::remove(tmp / "bin" / "zenity");
  env.set("PKEXEC_MODE", "deny");
  config = prepare();
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(),
            "Administrator approval required to finish Tarvion setup: Error executing command as another user: Not "
            "authorized");
  EXPECT_EQ(log("pkexec"), installer_argv());
  EXPECT_TRUE(relaunched.empty());

  // kdialog refuses; its failure box is kdialog's too.
  clear_logs();
  test::write_script(tmp / "bin" / "kdialog", kFakeDialog);
  config = prepare();
  ASSERT_FALSE(config);
  EXPECT_EQ(log("kdialog"), "--title\nTarvion Needs Administrator Approval\n--warningcontinuecancel\n" + message +
                                "\n--\n--title\nTarvion Setup Incomplete\n--msgbox\nTarvion could not finish Linux "
                                "system setup.\n\nTarvion system setup canceled by user\n--\n");
}

TEST_F(SetUpFlow, AsRootTheCapabilityCountsAndTheTrustIsInstalledAfterTheInstaller) {
  env.set("FAKE_UID", "0");
  route_dns();
  auto config = prepare();
  ASSERT_TRUE(config) << config.error().alternate();
  EXPECT_EQ(log("kdialog"), "--title\nTarvion Needs Administrator Approval\n--warningcontinuecancel\n" + kIntro +
                                "trust Tarvion local HTTPS certificate for the system and Firefox" + kRestart + kNext +
                                "\n--\n");
  EXPECT_EQ(log("pkexec"), installer_argv());
  EXPECT_TRUE(relaunched.empty());
  // The installer here did nothing; the user-level phase installed the trust as root.
  EXPECT_TRUE(*certs::CertManager(data_dir()).is_root_installed(places.trust));
}

TEST_F(SetUpFlow, SecondPhaseInstallsTheRoutingAndRecordsIt) {
  grant_capability();
  trust_root();
  auto config = prepare();
  ASSERT_TRUE(config) << config.error().alternate();
  EXPECT_TRUE(config->dns_setup_attempted);
  EXPECT_TRUE(config->dns_setup_installed);
  EXPECT_TRUE(dns::systemd_resolver_ok(dns::kDefaultDnsPort, places.dns));
  auto saved = config::load_or_create(config_path());
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->dns_setup_installed && saved->dns_setup_attempted);
  EXPECT_TRUE(relaunched.empty());
}

TEST_F(SetUpFlow, SetOfAnEarlierProfileIsReplacedAndOnlyItsNewRootStaysTrusted) {
  grant_capability();
  route_dns();
  trust_root();
  const certs::CertManager manager(data_dir());
  const auto installed = [&] {
    return places.trust.installed_root_path(*certs::cert_fingerprint_sha1(manager.root_cert_path));
  };
  const auto old_copy = installed();
  ASSERT_TRUE(stdfs::exists(old_copy));
  write_text(manager.schema_version_path, "2");
  auto config = prepare();
  ASSERT_TRUE(config) << config.error().alternate();
  EXPECT_EQ(read_text(manager.schema_version_path), "3");
  const auto new_copy = installed();
  ASSERT_NE(new_copy, old_copy);
  EXPECT_EQ(read_text(new_copy), read_text(manager.root_cert_path));
  EXPECT_FALSE(stdfs::exists(old_copy)) << "the old root is no longer trusted by the system store";
  const auto policy = nlohmann::json::parse(read_text(places.trust.policy_path()));
  EXPECT_EQ(policy["policies"]["Certificates"]["Install"], nlohmann::json::array({new_copy.string()}));
  EXPECT_TRUE(*manager.is_root_installed(places.trust));
  // No approval dialog (the old root still counted as trusted then); the trust step itself
  // asked for administrator rights.
  EXPECT_EQ(log("kdialog"), "");
  EXPECT_EQ(log("pkexec").rfind("/bin/sh\n-c\n", 0), 0u) << log("pkexec");
}

// The browsers' database is the user's own: filled at start without any approval, set up
// again when our entry has gone, and a failure ends the start with a clear line.
TEST_F(SetUpFlow, BrowserDatabaseGetsTheRootAtStartWithoutApproval) {
  grant_capability();
  route_dns();
  trust_root();
  const auto db = tmp / "user" / ".local" / "share" / "pki" / "nssdb";
  const auto root = certs::CertManager(data_dir()).root_cert_path;
  const auto nickname = certs::browser_db_nickname(*certs::cert_fingerprint_sha1(root));
  const auto listing = [&] { return run({"certutil", "-L", "-d", "sql:" + db.string()}).stdout_text; };
  {
    log::Capture logs;
    auto config = prepare();
    ASSERT_TRUE(config) << config.error().alternate();
    EXPECT_NE(listing().find(nickname + " C,,"), std::string::npos) << listing();
    EXPECT_EQ(logs.messages(log::Level::info, "tarvion::app_setup"),
              (std::vector<std::string>{"DNS resolver setup check", "Certificate setup check",
                                        "Root certificate added to the browser certificate database " + db.string() +
                                            "; restart a running Chromium or Chrome to use it"}));
    config = prepare(*config);
    ASSERT_TRUE(config);
    EXPECT_EQ(logs.messages(log::Level::info, "tarvion::app_setup").size(), 5u) << "present: nothing added";
  }
  ASSERT_TRUE(run({"certutil", "-D", "-d", "sql:" + db.string(), "-n", nickname}).status.success());
  ASSERT_TRUE(prepare());
  EXPECT_NE(listing().find(nickname + " C,,"), std::string::npos) << listing();
  EXPECT_EQ(log("kdialog") + log("pkexec"), "");

  stdfs::remove_all(tmp / "user");
  test::write_script(tmp / "bin" / "certutil", "echo 'SEC_ERROR_BAD_DATABASE: Problem with the database' >&2; exit 1");
  auto config = prepare();
  ASSERT_FALSE(config);
  EXPECT_EQ(
      config.error().messages(),
      (std::vector<std::string>{"Failed to install root certificate",
                                "Failed to add the root certificate to the browser certificate database " + db.string(),
                                "certutil failed: SEC_ERROR_BAD_DATABASE: Problem with the database"}));
  EXPECT_FALSE(stdfs::exists(tmp / "user")) << "nothing half-made";
}

TEST_F(SetUpFlow, GlobalResolvedServerOfTheUsersGetsAWarning) {
  grant_capability();
  route_dns();
  trust_root();
  write_text(tmp / "root/etc/systemd/resolved.conf", "[Resolve]\n#DNS=192.0.2.1\nDNS=192.0.2.53 2001:db8::53\n");
  write_text(tmp / "root/etc/systemd/resolved.conf.d/50-other.conf", "[Resolve]\nDNSSEC=no\nDomains=~lan\n");
  log::Capture logs;
  ASSERT_TRUE(prepare());
  EXPECT_EQ(logs.messages(log::Level::warn, "tarvion::app_setup"),
            std::vector<std::string>{
                "systemd-resolved has a global DNS server of its own (192.0.2.53 2001:db8::53 in " +
                (tmp / "root/etc/systemd/resolved.conf").string() +
                "): it may answer .eth and .wei names instead of Tarvion. Fix: remove that DNS= line (set the server "
                "on the network connection instead, or use FallbackDNS=), then run: sudo systemctl restart "
                "systemd-resolved"});
  // An empty assignment in a later file clears the list: no warning.
  write_text(tmp / "root/etc/systemd/resolved.conf.d/60-reset.conf", "[Resolve]\nDNS=\n");
  logs.clear();
  ASSERT_TRUE(prepare());
  EXPECT_TRUE(logs.messages(log::Level::warn, "tarvion::app_setup").empty());
}

TEST_F(SetUpFlow, CapabilityCheckFailures) {
  route_dns();
  trust_root();
  places.getcap = tmp / "no-getcap";
  auto config = prepare();
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(), "Failed to inspect Linux file capabilities");
  EXPECT_NE(log("kdialog").find("Tarvion Setup Incomplete"), std::string::npos);
}

TEST(Relaunch, StartsTheProgramAgainWithTheSameArgumentsAndExitsZero) {
  TempDir tmp;
  const auto script = tmp / "again";
  test::write_script(script, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + (tmp / "args.new").string() +
                                 "'; mv '" + (tmp / "args.new").string() + "' '" + (tmp / "args").string() + "'");
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto r = desktop::relaunch_current_process(script);
    ::_exit(r.message() == "Failed to relaunch Tarvion after Linux HTTPS setup" ? 3 : 4);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string expected;
  const std::string cmdline = read_text("/proc/self/cmdline");
  for (std::size_t start = cmdline.find('\0') + 1; start < cmdline.size();) {
    const auto end = cmdline.find('\0', start);
    expected += cmdline.substr(start, end - start) + "\n";
    start = end + 1;
  }
  for (int i = 0; i < 500 && !stdfs::exists(tmp / "args"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(read_text(tmp / "args"), expected);

  const pid_t missing = ::fork();
  if (missing == 0) {
    auto r = desktop::relaunch_current_process(tmp / "none");
    ::_exit(r.message() == "Failed to relaunch Tarvion after Linux HTTPS setup" ? 3 : 4);
  }
  ::waitpid(missing, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
}

// ---- the privileged installer ----

class Installer : public SetUpFlow {
 protected:
  void SetUp() override {
    SetUpFlow::SetUp();
    env.set("FAKE_UID", "0");
    // nobody's user database entry, with a home under this test.
    test::write_script(tmp / "bin" / "getent",
                       "[ \"$1 $2\" = \"passwd nobody\" ] || exit 2\necho 'nobody:x:65534:65534:nobody:" +
                           home().string() + ":/usr/sbin/nologin'");
    stdfs::create_directories(home());
  }
  stdfs::path home() const { return tmp / "home"; }
  static uid_t owner(const stdfs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  }
};

TEST_F(Installer, InstallsEverythingAndHandsTheTreeBack) {
  const auto data = home() / ".local" / "share" / "tarvion";
  env.set("TARVION_DATA_DIR", data.string()).set("TARVION_REAL_USER", "nobody");
  places.dns.data_dir = data;
  ASSERT_TRUE(desktop::install_system_for_current_exe(places)) << "";
  const auto getcap = run({"getcap", exe().string()});
  EXPECT_NE(getcap.stdout_text.find("cap_net_bind_service"), std::string::npos) << getcap.stdout_text;
  EXPECT_TRUE(*certs::CertManager(data).is_root_installed(places.trust));
  EXPECT_TRUE(dns::systemd_resolver_ok(dns::kDefaultDnsPort, places.dns));
  // Every file the run made in the data directory, dns-port included, is nobody's; so are
  // its parents inside the home; the home itself is not touched.
  ASSERT_TRUE(stdfs::exists(data / "dns-port"));
  EXPECT_EQ(owner(data), 65534u);
  for (const auto& e : stdfs::recursive_directory_iterator(data)) EXPECT_EQ(owner(e.path()), 65534u) << e.path();
  EXPECT_EQ(owner(home() / ".local"), 65534u);
  EXPECT_EQ(owner(home() / ".local" / "share"), 65534u);
  EXPECT_EQ(owner(home()), 0u);
}

TEST_F(Installer, OwnershipIsRestoredAfterAFailureToo) {
  const auto data = home() / "tarvion-data";
  env.set("TARVION_DATA_DIR", data.string()).set("TARVION_REAL_USER", "nobody");
  test::write_script(tmp / "bin" / "setcap", "exit 1");
  auto r = desktop::install_system_for_current_exe(places);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to grant local HTTPS access to port 443");
  EXPECT_EQ(owner(data / "certs" / "server-key.pem"), 65534u);
}

TEST_F(Installer, RefusesADataDirectoryThatIsNotTheUsers) {
  env.set("TARVION_REAL_USER", "nobody");
  const std::vector<stdfs::path> refused = {
      tmp / "data",                           // outside the home, not created by this run
      home() / "owned-by-root",               // inside, but another owner
      home() / "link" / "share" / "tarvion",  // inside only through a link
  };
  stdfs::create_directories(home() / "owned-by-root");
  stdfs::create_directories(tmp / "outside" / "share" / "tarvion");
  stdfs::create_directory_symlink(tmp / "outside", home() / "link");
  for (const auto& data : refused) {
    SCOPED_TRACE(data);
    env.set("TARVION_DATA_DIR", data.string());
    auto r = desktop::install_system_for_current_exe(places);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to update ownership for " + data.string());
    EXPECT_FALSE(stdfs::exists(data / "certs")) << "nothing is changed";
    EXPECT_EQ(owner(data), 0u);
  }
  EXPECT_EQ(run({"getcap", exe().string()}).stdout_text, "");

  // Without a real user (or with root) nobody's ownership changes.
  env.set("TARVION_REAL_USER", "root").set("TARVION_DATA_DIR", (tmp / "data").string());
  ASSERT_TRUE(desktop::restore_sudo_user_data_dir_ownership(tmp / "data"));
  EXPECT_EQ(owner(tmp / "data"), 0u);
}

}  // namespace
