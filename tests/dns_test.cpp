// The DNS port file and the systemd-resolved routing, with fake `systemctl` and
// `pkexec` programs on PATH and the system paths under a scratch root.

#include "dns/dns.hpp"
#include "support/temp_dir.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

namespace {

namespace stdfs = std::filesystem;
using namespace tarvion;
using test::read_text;
using test::ScopedEnv;
using test::TempDir;
using test::write_text;

// A UDP socket holding 127.0.0.1:port (0: any) for the test's lifetime.
class HeldPort {
 public:
  // A failed bind does not throw. It is only recorded, and bound() then returns false, so the same
  // class serves both to occupy a port and to probe whether one is free.
  explicit HeldPort(std::uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // No address-reuse option is set, so the bind fails while another socket holds the port. That
    // is what makes bound() a usable probe.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // The length goes in as the buffer size and comes back as the size filled. Reading the address
    // back is how port 0 turns into the number the kernel assigned.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // Closing the socket gives the port back, so the scope of the object is exactly the time the
  // port counts as taken.
  ~HeldPort() { ::close(fd_); }
  bool bound() const { return bound_; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::uint16_t port_ = 0;
};

// The socket closes on return, so the caller can bind the number again, but nothing reserves it
// from then on.
std::uint16_t free_port() {
  HeldPort p;
  return p.port();
}

// ---- the port file ----

TEST(DnsPortFile, ReadsTheStoredPort) {
  TempDir tmp;
  // The second member is the data directory, where the port file lives. The system root is never
  // created here because reading the port does not touch it.
  dns::Places places{tmp / "root", tmp.path()};
  const std::string path = (tmp / "dns-port").string();
  struct Case {
    const char* content;
    std::optional<std::uint16_t> port;
    std::string error;  // outermost message; empty: success
    // Port 0 is refused with one message and no cause (1 layer), while a parse failure wraps its
    // cause under the outer message (2 layers).
    std::size_t layers = 0;
  };
  const std::string parse_error = "Failed to parse DNS port from " + path;
  // Whitespace is trimmed at both ends and a single leading plus is accepted, so " +42 " gives 42.
  // Inner spaces, a minus sign, a second plus, a hex prefix and values above 65535 are parse
  // errors. Zero parses but is rejected by its own rule.
  const std::vector<Case> cases = {
      {"53535\n", 53535, ""},
      {" 53535 ", 53535, ""},
      {"+53535", 53535, ""},
      {" +42 ", 42, ""},
      {"\t1\r\n", 1, ""},
      {"65535", 65535, ""},
      {"0", std::nullopt, "DNS port file " + path + " contains port 0", 1},
      {"+0\n", std::nullopt, "DNS port file " + path + " contains port 0", 1},
      {"65536", std::nullopt, parse_error, 2},
      {"99999999999999999999", std::nullopt, parse_error, 2},
      {"-1", std::nullopt, parse_error, 2},
      {"abc", std::nullopt, parse_error, 2},
      {"", std::nullopt, parse_error, 2},
      {"+", std::nullopt, parse_error, 2},
      {"++1", std::nullopt, parse_error, 2},
      {"53 535", std::nullopt, parse_error, 2},
      {"0x10", std::nullopt, parse_error, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("content ") + c.content);
    write_text(tmp / "dns-port", c.content);
    auto got = dns::load_persisted_dns_port(places);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().alternate();
      // A successful load holds an optional port, so "no port stored" and "could not be read" stay
      // separate outcomes.
      EXPECT_EQ(*got, c.port);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_EQ(got.error().layers().size(), c.layers) << got.error().alternate();
    }
  }

  // A missing file is a success with no port, not an error.
  stdfs::remove(tmp / "dns-port");
  auto missing = dns::load_persisted_dns_port(places);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, std::nullopt);

  stdfs::create_symlink(tmp / "nowhere", tmp / "dns-port");  // no metadata: no file
  auto dangling = dns::load_persisted_dns_port(places);
  ASSERT_TRUE(dangling);
  EXPECT_EQ(*dangling, std::nullopt);
  stdfs::remove(tmp / "dns-port");

  // A directory has metadata, so it is not treated as missing. The failure comes from reading it,
  // and the system's reason is appended to the message.
  stdfs::create_directory(tmp / "dns-port");
  auto unreadable = dns::load_persisted_dns_port(places);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().alternate(), "Failed to read " + path + ": Is a directory (os error 21)");
}

TEST(DnsPortFile, WritesAndRemovesTheFile) {
  TempDir tmp;
  dns::Places places{tmp / "root", tmp / "data"};
  stdfs::create_directories(tmp / "data");
  const stdfs::path file = tmp / "data" / "dns-port";

  ASSERT_TRUE(dns::persist_dns_port(53535, places));
  EXPECT_EQ(read_text(file), "53535\n");
  // The second text is shorter than the first, so this also shows that the old content is dropped:
  // leftover bytes would give "7\n535\n".
  ASSERT_TRUE(dns::persist_dns_port(7, places));
  EXPECT_EQ(read_text(file), "7\n");
  auto back = dns::load_persisted_dns_port(places);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, 7);

  ASSERT_TRUE(dns::remove_persisted_dns_port(places));
  EXPECT_FALSE(stdfs::exists(file));
  EXPECT_TRUE(dns::remove_persisted_dns_port(places)) << "a missing file counts as removed";

  // A link planted at the path is not followed.
  write_text(tmp / "target", "keep");
  stdfs::create_symlink(tmp / "target", file);
  auto linked = dns::persist_dns_port(53535, places);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "Failed to write " + file.string());
  // The error alone would not be enough: opening the target could already have truncated it, so
  // its content is checked as well.
  EXPECT_EQ(read_text(tmp / "target"), "keep");
  stdfs::remove(file);

  stdfs::create_directory(file);
  // The child makes the directory non-empty, so a plain remove cannot delete it the way it could
  // an empty one.
  stdfs::create_directory(file / "inside");
  auto not_removed = dns::remove_persisted_dns_port(places);
  ASSERT_FALSE(not_removed);
  EXPECT_EQ(not_removed.error().message(), "Failed to remove " + file.string());
  EXPECT_TRUE(not_removed.error().os_error());
}

TEST(DnsPortFile, UsesTheProgramDataDirectory) {
  TempDir tmp;
  ScopedEnv env;
  // The calls below pass no places, so the data directory comes from this variable.
  env.set("TARVION_DATA_DIR", (tmp / "data").string());
  // Removal does not create the data directory; writing does.
  ASSERT_TRUE(dns::remove_persisted_dns_port());
  EXPECT_FALSE(stdfs::exists(tmp / "data"));
  ASSERT_TRUE(dns::persist_dns_port(40000));
  EXPECT_EQ(read_text(tmp / "data" / "dns-port"), "40000\n");
  auto back = dns::load_persisted_dns_port();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, 40000);

  // A regular file as the parent makes creating the data directory impossible. Loading reports
  // this too, so it is not mistaken for a missing port file.
  write_text(tmp / "file", "");
  env.set("TARVION_DATA_DIR", (tmp / "file" / "data").string());
  auto broken = dns::load_persisted_dns_port();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "Failed to create data directory");
}

// ---- port choice (uses the fixed port 53535: serialized by its resource lock) ----

TEST(DnsPortChoice, PrefersAStoredThenTheDefaultPort) {
  TempDir tmp;
  dns::Places places{tmp / "root", tmp.path()};

  auto picked = dns::pick_available_dns_port();
  ASSERT_TRUE(picked) << picked.error().alternate();
  EXPECT_NE(*picked, 0);
  // The temporary socket binds the picked port and releases it at the end of the statement,
  // proving the port was really available.
  EXPECT_TRUE(HeldPort(*picked).bound());

  const std::uint16_t stored = free_port();
  ASSERT_TRUE(dns::persist_dns_port(stored, places));
  // The stored port is bindable again here, so it wins over the default.
  EXPECT_EQ(dns::selected_dns_port_for_install(places), stored);
  {
    HeldPort held(stored);
    // With both the stored and the default port occupied, the choice has to be a third number.
    HeldPort held_default(dns::kDefaultDnsPort);
    auto other = dns::selected_dns_port_for_install(places);
    ASSERT_TRUE(other);
    EXPECT_NE(*other, stored);
    EXPECT_NE(*other, dns::kDefaultDnsPort);
  }
  {
    // A stored port that is taken is replaced by an assigned one, not by 53535.
    HeldPort held(stored);
    auto other = dns::selected_dns_port_for_install(places);
    ASSERT_TRUE(other);
    EXPECT_NE(*other, stored);
    EXPECT_NE(*other, dns::kDefaultDnsPort);
  }

  // The loader reports an error for each of these contents, but the selection does not pass it on:
  // it falls back to the default port.
  for (const char* unusable : {"", "0", "junk"}) {
    write_text(tmp / "dns-port", unusable);
    EXPECT_EQ(dns::selected_dns_port_for_install(places), dns::kDefaultDnsPort) << unusable;
  }
  stdfs::remove(tmp / "dns-port");
  EXPECT_EQ(dns::selected_dns_port_for_install(places), dns::kDefaultDnsPort);
  HeldPort held_default(dns::kDefaultDnsPort);
  // Confirms that this test holds the default port, so the different choice below is caused by
  // this socket.
  ASSERT_TRUE(held_default.bound());
  auto other = dns::selected_dns_port_for_install(places);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, dns::kDefaultDnsPort);
}

// ---- the drop-in ----

TEST(ResolvedDropIn, RendersAndChecksTheText) {
  // The tilde marks routing-only domains: systemd-resolved sends lookups under eth and wei to this
  // server without using them as search suffixes.
  EXPECT_EQ(dns::resolved_dropin_content(53535), "[Resolve]\nDNS=127.0.0.1:53535\nDomains=~eth ~wei\n");
  EXPECT_EQ(dns::resolved_dropin_content(1), "[Resolve]\nDNS=127.0.0.1:1\nDomains=~eth ~wei\n");

  struct Case {
    std::string content;
    std::uint16_t port;
    bool valid;
  };
  const std::string plain = dns::resolved_dropin_content(53535);
  const std::vector<Case> cases = {
      {plain, 53535, true},
      {plain, 5353, true},  // substring test
      {plain, 53536, false},
      {"Domains=~eth ~wei\n# note\nDNS=127.0.0.1:53535\n", 53535, true},
      {"[Resolve]\nDNS=127.0.0.1:53535\n", 53535, false},
      {"[Resolve]\nDNS=127.0.0.1:53535\nDomains=~eth\n", 53535, false},
      {plain + "DNSStubListener=no\n", 53535, false},
      {plain + "\xff", 53535, false},
      {"", 53535, false},
  };
  for (const auto& c : cases) EXPECT_EQ(dns::resolved_dropin_valid(c.content, c.port), c.valid) << c.content;

  TempDir tmp;
  dns::Places places{tmp.path(), tmp / "data"};
  EXPECT_EQ(places.dropin_path(), tmp / "etc/systemd/resolved.conf.d/tarvion.conf");
  EXPECT_EQ(dns::Places{}.dropin_path(), "/etc/systemd/resolved.conf.d/tarvion.conf");
  // No drop-in exists yet, and that counts as not set up.
  EXPECT_FALSE(dns::systemd_resolver_ok(53535, places));
  stdfs::create_directories(places.dropin_dir());
  write_text(places.dropin_path(), plain);
  EXPECT_TRUE(dns::systemd_resolver_ok(53535, places));
  // The file on disk names 53535, so a resolver expected on 40000 is not configured.
  EXPECT_FALSE(dns::systemd_resolver_ok(40000, places));
}

TEST(ResolvedDropIn, InstallCommandLine) {
  // The doubled backslashes leave a literal \n in the shell text, which printf expands into line
  // breaks. The && chain restarts the service only after the file has been written.
  EXPECT_EQ(dns::resolver_install_command(53535),
            "mkdir -p /etc/systemd/resolved.conf.d && printf '[Resolve]\\nDNS=127.0.0.1:53535\\nDomains=~eth "
            "~wei\\n' > /etc/systemd/resolved.conf.d/tarvion.conf && systemctl restart systemd-resolved");
  // Single quotes keep $(dir) from being run as a command. The quote inside the path becomes '\'':
  // close, escaped quote, reopen. The plain path above needs no quoting and gets none.
  dns::Places odd{"/tmp/it's a $(dir)", std::nullopt};
  EXPECT_EQ(dns::resolver_install_command(80, odd),
            "mkdir -p '/tmp/it'\\''s a $(dir)/etc/systemd/resolved.conf.d' && printf "
            "'[Resolve]\\nDNS=127.0.0.1:80\\nDomains=~eth ~wei\\n' > "
            "'/tmp/it'\\''s a $(dir)/etc/systemd/resolved.conf.d/tarvion.conf' && systemctl restart "
            "systemd-resolved");
}

// ---- installation and removal with fake system tools ----

const char* const kFakeSystemctl = R"(
echo "$*" >> "$FAKE_TOOL_LOG"
case "$1" in
  show) printf '%s' "${FAKE_SHOW_OUTPUT-loaded
}"; exit "${FAKE_SHOW_STATUS:-0}";;
  restart) exit "${FAKE_RESTART_STATUS:-0}";;
esac
exit 64)";

// Each argument is logged on its own line, so tests can see the argument boundaries. The modes run
// the command without raising privileges, fail without running it, or report success without
// running it.
const char* const kFakePkexec = R"(
{ echo "pkexec"; printf '%s\n' "$@"; } >> "$FAKE_TOOL_LOG"
case "${FAKE_PKEXEC_MODE:-run}" in
  run) exec "$@";;
  refuse) exit 126;;
  pretend) exit 0;;
esac
exit 64)";

// Runs the setup code against scripts that log their calls and take their outcome from FAKE_
// variables. Tests steer a step by setting a variable and then compare the log, the drop-in and
// the port file.
class DnsSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(tmp_ / "bin");
    stdfs::create_directories(tmp_ / "data");
    test::write_script(tmp_ / "bin" / "systemctl", kFakeSystemctl);
    test::write_script(tmp_ / "bin" / "pkexec", kFakePkexec);
    // The fake directory comes first so that its scripts win, while the system directories still
    // supply the real mkdir and other tools the shell line needs.
    env_.set("PATH", (tmp_ / "bin").string() + ":/usr/bin:/bin");
    env_.set("FAKE_TOOL_LOG", log_path().string());
    // Clearing these keeps values inherited from the caller's environment from changing the
    // scripts' default behaviour.
    for (const char* v : {"FAKE_SHOW_OUTPUT", "FAKE_SHOW_STATUS", "FAKE_RESTART_STATUS", "FAKE_PKEXEC_MODE"})
      env_.set(v, std::nullopt);
    // The system root holds a space and a quote, so the shell line must quote it.
    places_ = {tmp_ / "sys root's", tmp_ / "data"};
    // Only the root itself is made, so an install has to create the directories below it.
    stdfs::create_directories(places_.system_root);
    port_ = free_port();
    // Storing a free port makes the install's port choice predictable: it should settle on port_.
    ASSERT_TRUE(dns::persist_dns_port(port_, places_));
  }

  stdfs::path log_path() const { return tmp_ / "tools.log"; }
  // RootRemoval deletes the log and then expects an empty string, so a log that was never written
  // must read as empty.
  std::string tool_log() const { return read_text(log_path()); }
  std::string port_file() const { return read_text(tmp_ / "data" / "dns-port"); }
  // The fake writes its arguments joined by spaces plus a newline, which is the form these
  // expected entries take.
  static constexpr const char* kShow = "show --property=LoadState --value systemd-resolved.service\n";
  static constexpr const char* kRestart = "restart systemd-resolved\n";

  // Members are destroyed in reverse order, so env_ ends before tmp_, whose directory PATH points
  // into.
  TempDir tmp_;
  ScopedEnv env_;
  dns::Places places_;
  std::uint16_t port_ = 0;
};

TEST_F(DnsSetup, DetectsSystemdResolved) {
  struct Case {
    // No value unsets the variable and the script prints its default, "loaded". An empty string is
    // different: the script's "-" expansion keeps it, so nothing is printed.
    std::optional<std::string> output;
    std::optional<std::string> status;
    bool detected;
  };
  // Detection needs exit status 0 and output that equals "loaded" after trimming, with case
  // respected.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, true},  // "loaded\n"
      {"  loaded \n\n", std::nullopt, true},
      {"not-found\n", std::nullopt, false},
      {"Loaded\n", std::nullopt, false},
      {"", std::nullopt, false},
      {"loaded\n", "1", false},
  };
  for (const auto& c : cases) {
    env_.set("FAKE_SHOW_OUTPUT", c.output);
    env_.set("FAKE_SHOW_STATUS", c.status);
    EXPECT_EQ(dns::systemd_resolved_detected(), c.detected) << c.output.value_or("(default)");
  }
  // The log grows with each case, so only its first entry is compared.
  EXPECT_EQ(tool_log().substr(0, std::string(kShow).size()), kShow);
  // When systemctl cannot be started at all, the answer is "not detected" rather than an error.
  env_.set("PATH", (tmp_ / "empty").string());
  EXPECT_FALSE(dns::systemd_resolved_detected());
}

TEST_F(DnsSetup, InteractiveInstallRunsTheLineThroughPkexec) {
  auto done = dns::ensure_dns_setup(places_);
  ASSERT_TRUE(done) << done.error().alternate();
  EXPECT_TRUE(*done);
  // The whole install line must arrive as one argument after -c. The restart entry comes last
  // because the shell started by the fake pkexec runs it.
  EXPECT_EQ(tool_log(), std::string(kShow) + "pkexec\n/bin/sh\n-c\n" + dns::resolver_install_command(port_, places_) +
                            "\n" + kRestart);
  EXPECT_EQ(read_text(places_.dropin_path()), dns::resolved_dropin_content(port_));
  EXPECT_EQ(port_file(), std::to_string(port_) + "\n");

  // Already valid: nothing is run.
  stdfs::remove(log_path());
  done = dns::ensure_dns_setup(places_);
  ASSERT_TRUE(done);
  // The single entry shows that detection happens even when the drop-in is already valid.
  EXPECT_EQ(tool_log(), kShow);
}

TEST_F(DnsSetup, InteractiveInstallFailures) {
  struct Case {
    std::string what;
    std::map<std::string, std::optional<std::string>> env;
    std::string error;
    bool ran_pkexec;
  };
  // A refusal and a failed restart give the same message because both reach the caller as a
  // non-zero exit of pkexec. A zero exit is not enough either: the drop-in is checked afterwards,
  // which catches "nothing written".
  const std::vector<Case> cases = {
      {"not detected", {{"FAKE_SHOW_OUTPUT", "not-found\n"}}, "systemd-resolved not detected", false},
      {"refused", {{"FAKE_PKEXEC_MODE", "refuse"}}, "Resolver install failed", true},
      {"restart fails", {{"FAKE_RESTART_STATUS", "1"}}, "Resolver install failed", true},
      {"nothing written", {{"FAKE_PKEXEC_MODE", "pretend"}}, "Resolver install did not create valid config", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The failed restart leaves a valid drop-in behind. Without this cleanup the next case would
    // find it and succeed without running pkexec.
    stdfs::remove_all(places_.system_root / "etc");
    stdfs::remove(log_path());
    ASSERT_TRUE(dns::persist_dns_port(port_, places_));
    // Scoped to one iteration, so a case's variables do not carry over to the next.
    ScopedEnv local;
    for (const auto& [k, v] : c.env) local.set(k, v);
    auto done = dns::ensure_dns_setup(places_);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().alternate(), c.error);
    EXPECT_EQ(tool_log().find("pkexec") != std::string::npos, c.ran_pkexec);
  }
  // The restart failed after the file was written: the file stays.
  stdfs::remove_all(places_.system_root / "etc");
  {
    ScopedEnv local;
    local.set("FAKE_RESTART_STATUS", "1");
    ASSERT_FALSE(dns::ensure_dns_setup(places_));
    EXPECT_EQ(read_text(places_.dropin_path()), dns::resolved_dropin_content(port_));
  }

  stdfs::remove(tmp_ / "bin" / "pkexec");
  stdfs::remove_all(places_.system_root / "etc");
  auto no_pkexec = dns::ensure_dns_setup(places_);
  ASSERT_FALSE(no_pkexec);
  // Failing to start the program has its own message with the system's reason, apart from a
  // program that ran and failed.
  EXPECT_EQ(no_pkexec.error().alternate(), "Failed to run resolver installer: No such file or directory (os error 2)");
}

TEST_F(DnsSetup, RootInstallWritesTheDropInItself) {
  // A stale drop-in (stub listener off) is replaced by the plain text.
  stdfs::create_directories(places_.dropin_dir());
  // Every required line is present and only the extra one makes the text invalid, so this forces a
  // full rewrite.
  write_text(places_.dropin_path(), dns::resolved_dropin_content(port_) + "DNSStubListener=no\n");
  ASSERT_TRUE(dns::ensure_dns_setup_noninteractive(places_));
  EXPECT_EQ(read_text(places_.dropin_path()), dns::resolved_dropin_content(port_));
  // No pkexec entry appears: this path writes the file in the process itself and calls only
  // systemctl.
  EXPECT_EQ(tool_log(), std::string(kShow) + kRestart);
  EXPECT_EQ(port_file(), std::to_string(port_) + "\n");

  stdfs::remove(log_path());
  ASSERT_TRUE(dns::ensure_dns_setup_noninteractive(places_));
  EXPECT_EQ(tool_log(), kShow) << "valid already: no restart";

  stdfs::remove_all(places_.system_root / "etc");
  {
    ScopedEnv local;
    local.set("FAKE_RESTART_STATUS", "3");
    auto failed = dns::ensure_dns_setup_noninteractive(places_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().messages(), std::vector<std::string>{"Failed to restart systemd-resolved"});
    EXPECT_TRUE(stdfs::exists(places_.dropin_path()));
  }
  {
    ScopedEnv local;
    // The drop-in left by the failed restart is valid, yet the call still fails, so detection is
    // decided before the file is looked at.
    local.set("FAKE_SHOW_STATUS", "1");
    EXPECT_EQ(dns::ensure_dns_setup_noninteractive(places_).error().message(), "systemd-resolved not detected");
  }

  stdfs::remove_all(places_.system_root / "etc");
  // A regular file named etc blocks creation of the directories below it, which separates this
  // error from the write error further down.
  write_text(places_.system_root / "etc", "a file where the directory should be");
  auto no_dir = dns::ensure_dns_setup_noninteractive(places_);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().alternate(),
            "Failed to create systemd-resolved config directory: Not a directory (os error 20)");
  stdfs::remove(places_.system_root / "etc");

  stdfs::create_directories(places_.dropin_path());  // a directory in the file's place
  auto no_file = dns::ensure_dns_setup_noninteractive(places_);
  ASSERT_FALSE(no_file);
  EXPECT_EQ(no_file.error().alternate(), "Failed to write systemd-resolved config: Is a directory (os error 21)");
}

TEST_F(DnsSetup, RootRemoval) {
  stdfs::create_directories(places_.dropin_dir());
  write_text(places_.dropin_path(), dns::resolved_dropin_content(port_));
  // The steps run in a fixed order: delete the drop-in, restart the service, then delete the port
  // file.
  ASSERT_TRUE(dns::uninstall_dns_setup_noninteractive(places_));
  EXPECT_FALSE(stdfs::exists(places_.dropin_path()));
  EXPECT_FALSE(stdfs::exists(tmp_ / "data" / "dns-port"));
  // Removal does not ask whether systemd-resolved is present, so no show entry is logged.
  EXPECT_EQ(tool_log(), kRestart);

  // Nothing to remove: still success, still a restart.
  stdfs::remove(log_path());
  ASSERT_TRUE(dns::uninstall_dns_setup_noninteractive(places_));
  EXPECT_EQ(tool_log(), kRestart);

  // A failing restart keeps the port file.
  ASSERT_TRUE(dns::persist_dns_port(port_, places_));
  {
    ScopedEnv local;
    local.set("FAKE_RESTART_STATUS", "1");
    // The drop-in is already gone here, so the restart is the only step that can fail before the
    // port file would be deleted.
    auto failed = dns::uninstall_dns_setup_noninteractive(places_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().alternate(), "Failed to restart systemd-resolved");
    EXPECT_TRUE(stdfs::exists(tmp_ / "data" / "dns-port"));
  }

  // A drop-in that cannot be deleted stops the removal before the restart.
  stdfs::create_directories(places_.dropin_path() / "inside");
  stdfs::remove(log_path());
  auto stuck = dns::uninstall_dns_setup_noninteractive(places_);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().message(), "Failed to remove " + places_.dropin_path().string());
  EXPECT_EQ(tool_log(), "");
  // The first failing step ends the removal, so the port file is not reached.
  EXPECT_TRUE(stdfs::exists(tmp_ / "data" / "dns-port"));
}

}  // namespace
