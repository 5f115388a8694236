/*
 * Prepares a Linux desktop for local HTTPS and for .eth and .wei names, and keeps the login
 * autostart entry. prepare_runtime_setup checks the port capability, DNS routing and root trust;
 * if one is missing, it asks the user and runs the executable's system install command through
 * pkexec. A user-level phase then repairs DNS, creates certificates and checks trust again, now
 * including the browser database. install_system_for_current_exe holds the steps that need root
 * and hands the data directory back to the real user. A newly granted capability takes effect only
 * at exec, so the process then replaces itself with a fresh one.
 */
#include "desktop/app_setup.hpp"

#include "certs/certs.hpp"
#include "config/constants.hpp"
#include "platform/base_dirs.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace tarvion::desktop {
namespace {

Status create_cert_dir(const certs::CertManager& m) {
  return with_context(fs::create_dir_all(m.cert_dir), "Failed to create cert dir");
}

// Decides whether the certificates on disk can be kept. Only presence and the schema version are
// tested, not the contents or expiry. One missing entry makes the answer false, and
// check_or_create then rebuilds the whole set.
Result<bool> set_is_usable(const certs::CertManager& m) {
  // Any kind of entry counts, a link included: it is tested, never followed.
  for (const auto* path : {&m.intermediate_eth_key, &m.intermediate_eth_cert, &m.intermediate_wei_key,
                           &m.intermediate_wei_cert, &m.ethereum_cert_path, &m.server_key_path, &m.root_cert_path}) {
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0) return false;
  }
  // The directory itself must be a directory, not a link to one.
  struct stat st {};
  if (::lstat(m.cert_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return certs::cert_schema_matches(m.schema_version_path);
}

// Builds the set from nothing, in order of dependence: the root signs both intermediates and the
// leaf, and the leaf needs the server key to exist. The root lives in a local for the length of
// this call, and only a path for its certificate is passed on. The first failing step ends the
// build.
Status create_new_set(const std::filesystem::path& base_dir, const certs::CertManager& m) {
  TRY_VOID(certs::cleanup_cert_files(base_dir));
  TRY_VOID(create_cert_dir(m));
  TRY_VOID(with_context(certs::set_path_mode(m.cert_dir, 0700), "Failed to secure cert directory permissions"));
  TRY(auto root, certs::create_root_cert(m.root_cert_path));
  TRY_VOID(certs::create_intermediate(root, m.intermediate_eth_key, m.intermediate_eth_cert,
                                      "Tarvion Intermediate CA (ETH)", ".eth"));
  TRY_VOID(certs::create_intermediate(root, m.intermediate_wei_key, m.intermediate_wei_cert,
                                      "Tarvion Intermediate CA (WEI)", ".wei"));
  TRY_VOID(certs::ensure_server_key(m.server_key_path));
  // The wildcard covers one label below the IPFS host but not the host itself, which is why both
  // names are listed.
  TRY_VOID(certs::create_leaf_cert_with_signer(
      root, m.server_key_path, m.ethereum_cert_path, std::string(kDashboardHost),
      {std::string(kDashboardHost), std::string(kIpfsHost), fmt::format("*.{}", kIpfsHost)}));
  // Written after the keys and certificates, so a build that fails earlier does not record the
  // current version for an incomplete set.
  TRY_VOID(with_context(certs::write_pem_file(m.schema_version_path, certs::kCertSchemaVersion, 0644),
                        "Failed to write cert schema version"));
  return m.harden_permissions();
}

Status check_or_create(const std::filesystem::path& base_dir) {
  const certs::CertManager m(base_dir);
  TRY_VOID(create_cert_dir(m));
  TRY_VOID(with_context(certs::best_effort_set_existing_path_mode(m.cert_dir, 0700),
                        "Failed to secure cert directory permissions"));
  TRY(const bool usable, set_is_usable(m));
  // A set that is kept still has its permissions tightened on each call, as a new one does at the
  // end of its creation.
  if (usable) return m.harden_permissions();
  return create_new_set(base_dir, m);
}

// Writes a whole file through a temporary name in the same directory and a rename, with
// the default mode of a new file (0666 less the umask). No link is followed.
Status replace_file(const std::filesystem::path& path, std::string_view data) {
  const auto dir = path.parent_path();
  unsigned char random[8];
  if (RAND_bytes(random, sizeof random) != 1) return fail("no random bytes for a temporary name");
  // The temporary file sits in the target's own directory because rename is atomic only within one
  // file system. Eight random bytes give 16 hex digits, so tarvion.desktop becomes
  // .tarvion.desktop.tmp- followed by those digits.
  const auto tmp = dir / fmt::format(".{}.tmp-{}", path.filename().string(),
                                     text::to_hex(std::string_view(reinterpret_cast<char*>(random), sizeof random)));
  // O_EXCL makes the open fail if the name already exists, a link included, so no existing file is
  // written through.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fail(Report::from_errno(errno));
  // Takes the error number as an argument, because close and unlink may overwrite errno before the
  // report is built.
  auto give_up = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(Report::from_errno(err));
  };
  if (auto written = fs::write_all(fd, data); !written) return give_up(*written.error().os_error());
  // The data must reach the disk before the rename. Otherwise a crash could leave the final name
  // pointing at an empty or partial file.
  if (::fsync(fd) != 0) return give_up(errno);
  // A failed close does not go through give_up, since the descriptor must not be closed a second
  // time. errno is saved before unlink can change it.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(Report::from_errno(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(Report::from_errno(err));
  }
  return {};
}

}  // namespace

Status ensure_local_cert_files(const std::filesystem::path& base_dir) {
  return with_context(check_or_create(base_dir), "Failed to create certificates");
}

}  // namespace tarvion::desktop

namespace tarvion::desktop {

// Resolves links so that the capability tools get the real file. If that fails, the path as first
// reported is used, and no error is returned.
Result<std::filesystem::path> current_exe_path() {
  auto exe = process::current_exe();
  if (!exe) return fail(std::move(exe).error().context("Failed to resolve current executable"));
  std::error_code ec;
  auto canonical = std::filesystem::canonical(*exe, ec);
  if (ec) return std::filesystem::path(*exe);
  return canonical;
}

// Two layers of escaping are applied in turn, and their order matters: the second must also double
// the backslashes added by the first. The path /opt/a$b becomes "/opt/a\$b" with its quotes, and
// then "/opt/a\\$b" in the file.
std::string autostart_exec_value(const std::filesystem::path& exe) {
  // Argument quoting of the Exec key.
  std::string quoted = "\"";
  for (char c : text::to_utf8_lossy(exe.native())) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    // A percent sign starts a field code in an Exec value, so a literal one is written twice.
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The string escaping of a value, on top of it.
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string autostart_entry_content(const std::filesystem::path& exe) {
  return fmt::format(
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Tarvion\nComment=Launch Tarvion at login\nExec={}\n"
      "Terminal=false\nX-GNOME-Autostart-enabled=true\n",
      autostart_exec_value(exe));
}

// Makes the autostart entry match the setting. Turning it on writes the file anew at every call,
// so an executable that has moved gets its new path; turning it off needs neither the executable
// nor the directory to exist.
Status sync_start_on_login(bool enabled, const AutostartPlaces& places) {
  std::optional<std::filesystem::path> config_dir = places.config_dir;
  if (!config_dir) config_dir = base_dirs::config_dir();
  if (!config_dir) return fail("Failed to resolve base directories");
  const auto dir = *config_dir / "autostart";
  const auto path = dir / "tarvion.desktop";
  if (!enabled) {
    // A file that is already gone counts as removed, so disabling twice succeeds.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return fail(Report::from_errno(errno).context(fmt::format("Failed to remove {}", path.string())));
    }
    return {};
  }
  std::filesystem::path exe;
  if (places.exe_path) {
    exe = *places.exe_path;
  } else {
    TRY(exe, current_exe_path());
  }
  TRY_VOID(with_context(fs::create_dir_all(dir), fmt::format("Failed to create {}", dir.string())));
  return with_context(replace_file(path, autostart_entry_content(exe)),
                      fmt::format("Failed to write Linux autostart entry at {}", path.string()));
}

}  // namespace tarvion::desktop

namespace tarvion::desktop {
namespace {

constexpr std::string_view kSetupTarget = "tarvion::app_setup";
constexpr const char* kApprovalTitle = "Tarvion Needs Administrator Approval";
constexpr const char* kFailureTitle = "Tarvion Setup Incomplete";

// What the start-up check found. The capability counts as present for root, and the approval
// message lists whichever of the other three are false.
struct Conditions {
  bool root = false;
  bool capability = false;
  bool dns_valid = false;
  bool trusted = false;
};

// An error from here means that the program could not be run. A program that ran and failed comes
// back as an output with an unsuccessful status, so callers have to test both.
Result<process::Output> run_captured(std::string program, std::vector<std::string> args) {
  process::Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  return process::run(c);
}

// Separates a missing program from other failures to start it, so that the dialogs fall back only
// when the tool is absent.
bool not_installed(const Report& r) {
  const auto* spawn = r.find<process::SpawnErrorDetail>();
  return spawn != nullptr && spawn->not_found();
}

// Uses full paths because the sbin directories are often not in an ordinary user's PATH. The
// second path is returned untested, so a missing getcap shows up when it is run.
std::filesystem::path getcap_program(const SetupPlaces& places) {
  if (places.getcap) return *places.getcap;
  return ::access("/usr/sbin/getcap", X_OK) == 0 ? "/usr/sbin/getcap" : "/sbin/getcap";
}

Result<std::filesystem::path> exe_of(const SetupPlaces& places) {
  if (places.exe_path) return *places.exe_path;
  return current_exe_path();
}

// A stored port that cannot be read makes the routing invalid, which leads to the DNS set-up
// instead of an error. No stored port means the default one is checked.
bool dns_routing_valid(const SetupPlaces& places) {
  auto port = dns::load_persisted_dns_port(places.dns);
  if (!port) return false;
  return dns::systemd_resolver_ok(port->value_or(dns::kDefaultDnsPort), places.dns);
}

Result<bool> root_trusted(const certs::CertManager& manager, const SetupPlaces& places) {
  return with_context(manager.is_root_installed(places.trust), "Failed to verify root certificate");
}

// Chromium and Google Chrome read the user's NSS database, not the system store: the
// root goes there as the user, no administrator needed.
Status ensure_browser_db_trust(const certs::CertManager& manager, const SetupPlaces& places) {
  const auto in_db = [&] {
    return with_context(certs::is_root_in_browser_db(manager.root_cert_path, places.trust),
                        "Failed to verify root certificate");
  };
  // Looks before and after the installation: a root already there needs no work, and an install
  // command that reports success is still not believed until the root is found.
  TRY(const bool present, in_db());
  if (present) return {};
  TRY_VOID(with_context(certs::install_root_browser_db(manager.root_cert_path, places.trust),
                        "Failed to install root certificate"));
  TRY(const bool now_present, in_db());
  if (!now_present) return fail("Root certificate not installed");
  TRY(auto dir, certs::browser_db_dir(places.trust));
  log::info(kSetupTarget,
            "Root certificate added to the browser certificate database {}; restart a running Chromium or Chrome "
            "to use it",
            dir.string());
  return {};
}

// The [Resolve] DNS= values of resolved.conf and its drop-ins (ours left out): a global
// server of the user's own comes first in the global scope, which is where our ~eth and
// ~wei routing lives, so resolved asks it for .eth names instead of our responder.
std::vector<std::pair<std::filesystem::path, std::string>> global_resolved_servers(const dns::Places& places) {
  // Drop-ins are read in the order of their names, whichever directory holds them; a name
  // in an earlier directory hides the same name in a later one.
  std::map<std::string, std::filesystem::path> dropins;
  for (const char* dir : {"etc/systemd/resolved.conf.d", "run/systemd/resolved.conf.d",
                          "usr/local/lib/systemd/resolved.conf.d", "usr/lib/systemd/resolved.conf.d"}) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(places.system_root / dir, ec)) {
      // emplace keeps the first entry for a name, so the directories must be listed from highest
      // to lowest priority. The map then yields the names in sorted order.
      if (entry.path().extension() == ".conf") dropins.emplace(entry.path().filename().string(), entry.path());
    }
  }
  // The main file goes first because drop-ins are applied after it. An empty DNS= in a drop-in can
  // therefore clear the servers collected here.
  std::vector<std::filesystem::path> files = {places.system_root / "etc/systemd/resolved.conf"};
  for (const auto& [name, path] : dropins) {
    if (path != places.dropin_path()) files.push_back(path);
  }
  std::vector<std::pair<std::filesystem::path, std::string>> out;
  for (const auto& file : files) {
    auto content = fs::read_file(file);
    if (!content) continue;
    // Reset for each file, so a section opened in one file does not carry over into the next.
    bool in_resolve = false;
    std::string_view rest = *content;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      const std::string_view line = text::trim(rest.substr(0, end));
      // On a last line without a newline the whole rest is removed. Without that case the addition
      // would wrap to 0 and the loop would never end.
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      if (line.starts_with('[')) {
        in_resolve = line == "[Resolve]";
        continue;
      }
      if (!in_resolve || !line.starts_with("DNS")) continue;
      // The equals sign must follow DNS directly or after spaces. "DNS = a" is accepted with the
      // value a, while "DNSSEC=yes" leaves "SEC=yes" and is skipped.
      const std::string_view after = text::trim(line.substr(3));
      if (!after.starts_with('=')) continue;
      const std::string_view value = text::trim(after.substr(1));
      if (value.empty()) {
        out.clear();  // an empty assignment resets the list
      } else {
        out.emplace_back(file, std::string(value));
      }
    }
  }
  return out;
}

void warn_of_global_resolved_servers(const dns::Places& places) {
  for (const auto& [file, value] : global_resolved_servers(places)) {
    log::warn(kSetupTarget,
              "systemd-resolved has a global DNS server of its own ({} in {}): it may answer .eth and .wei names "
              "instead of Tarvion. Fix: remove that DNS= line (set the server on the network connection instead, "
              "or use FallbackDNS=), then run: sudo systemctl restart systemd-resolved",
              value, file.string());
  }
}

Result<Conditions> start_up_conditions(const std::filesystem::path& exe, const certs::CertManager& manager,
                                       const SetupPlaces& places) {
  Conditions c;
  TRY(c.root, certs::current_user_is_root());
  if (c.root) {
    // Root may bind low ports without a file capability, so getcap is not run at all.
    c.capability = true;
  } else {
    auto out = run_captured(getcap_program(places).string(), {exe.string()});
    // A getcap that cannot be run is an error and not a missing capability, since asking for
    // approval would not answer the question.
    if (!out) return fail(std::move(out).error().context("Failed to inspect Linux file capabilities"));
    c.capability = out->status.success() &&
                   text::to_utf8_lossy(out->stdout_text).find("cap_net_bind_service") != std::string::npos;
  }
  c.dns_valid = dns_routing_valid(places);
  TRY(c.trusted, root_trusted(manager, places));
  return c;
}

// Expects at least one unmet condition; system_phase returns before this when there is none. The
// first item follows the dash already in the text, and later ones bring their own. The browser
// advice is left out when only the port capability is missing.
std::string approval_message(const Conditions& c) {
  std::vector<std::string> items;
  if (!c.capability) items.emplace_back("allow Tarvion to bind local HTTPS on port 443");
  if (!c.dns_valid) items.emplace_back("install DNS routing for .eth and .wei");
  if (!c.trusted) items.emplace_back("trust Tarvion local HTTPS certificate for the system and Firefox");
  std::string message = "Tarvion needs administrator approval for:\n\n- ";
  for (std::size_t i = 0; i < items.size(); ++i) message += (i ? "\n- " : "") + items[i];
  if (!c.dns_valid || !c.trusted) {
    message += "\n\nAfter setup completes, fully restart your browser so the DNS and certificate changes take effect.";
  }
  return message + "\n\nTarvion will ask for administrator approval next.";
}

// kdialog, else zenity, else no dialog at all (approved).
bool ask_for_approval(const std::string& message) {
  auto kdialog = run_captured("kdialog", {"--title", kApprovalTitle, "--warningcontinuecancel", message});
  if (kdialog) return kdialog->status.success();
  // A kdialog that is installed but cannot be started counts as a refusal. Zenity is tried only
  // when kdialog is missing.
  if (!not_installed(kdialog.error())) return false;
  auto zenity = run_captured("zenity", {"--question", "--ok-label=Continue", "--cancel-label=Cancel", "--title",
                                        kApprovalTitle, "--text", message});
  if (zenity) return zenity->status.success();
  return not_installed(zenity.error());
}

void show_failure(const Report& error) {
  const std::string message = fmt::format("Tarvion could not finish Linux system setup.\n\n{}", error.message());
  auto kdialog = run_captured("kdialog", {"--title", kFailureTitle, "--msgbox", message});
  // Zenity is tried after any kdialog failure here, and its own result is ignored: the caller
  // returns the original error whether or not a dialog was shown.
  if (kdialog && kdialog->status.success()) return;
  (void)run_captured("zenity", {"--info", "--title", kFailureTitle, "--text", message});
}

// The name is passed to the installer, which runs as root and could not find it from its own
// identity. An empty USER is treated like an unset one.
Result<std::string> real_user_name() {
  const char* user = std::getenv("USER");
  if (user != nullptr && *user != '\0') return std::string(user);
  auto out = run_captured("id", {"-un"});
  if (!out) return fail(std::move(out).error().context("Failed to determine current user name"));
  if (!out->status.success()) return fail("Failed to determine current user name");
  return std::string(text::trim(text::to_utf8_lossy(out->stdout_text)));
}

std::string output_detail(const process::Output& out) {
  // Both decoded strings need names of their own, because detail is only a view into one of them
  // until it is copied at the end.
  const std::string err = text::to_utf8_lossy(out.stderr_text);
  const std::string std_out = text::to_utf8_lossy(out.stdout_text);
  std::string_view detail = text::trim(err);
  if (detail.empty()) detail = text::trim(std_out);
  if (detail.empty()) detail = "unknown error";
  return std::string(detail);
}

// The system-level phase; true when the process is to continue with the user-level
// phase (false: a test caught the relaunch).
Result<bool> system_phase(const std::filesystem::path& data_dir, const SetupPlaces& places) {
  TRY(auto exe, exe_of(places));
  const certs::CertManager manager(data_dir);
  TRY(auto c, start_up_conditions(exe, manager, places));
  if (c.capability && c.dns_valid && c.trusted) return true;
  if (!ask_for_approval(approval_message(c))) return fail("Tarvion system setup canceled by user");
  // Resolved again because the dialog can stay open for a long time and the executable may have
  // moved since the first check.
  TRY(exe, exe_of(places));
  TRY(auto user, real_user_name());
  process::Command installer;
  installer.program = "pkexec";
  // pkexec starts programs with a cleaned environment, so env sets the data directory and the user
  // name again on the other side. Without them the installer would have to work these out as root.
  installer.args = {"/usr/bin/env",
                    fmt::format("{}={}", kDataDirVariable, text::to_utf8_lossy(data_dir.native())),
                    fmt::format("TARVION_REAL_USER={}", user),
                    exe.string(),
                    "system",
                    "install",
                    "--yes"};
  auto out = process::run(installer);
  if (!out) return fail(std::move(out).error().context("Failed to prompt for administrator access"));
  if (!out->status.success()) {
    return fail(fmt::format("Administrator approval required to finish Tarvion setup: {}", output_detail(*out)));
  }
  // Tests the state from before the installation. Capabilities are read from the file at exec, so
  // this running process cannot gain the new one and has to start again. If only DNS or trust was
  // missing, it simply goes on.
  if (!c.capability) {
    if (places.relaunch) {
      places.relaunch(exe);
      return false;
    }
    // relaunch_current_process returns only on failure, so its result is always an error here.
    return fail(relaunch_current_process(exe));
  }
  return true;
}

// Brings DNS, certificates and trust into order, and returns the configuration with any DNS flags
// it changed. Certificate files come before the trust checks, which need the root certificate on
// disk.
Result<config::AppConfig> user_phase(config::AppConfig config, const std::filesystem::path& config_path,
                                     const std::filesystem::path& data_dir, const SetupPlaces& places) {
  log::info(kSetupTarget, "DNS resolver setup check");
  if (dns_routing_valid(places)) {
    // Valid routing may have been set up by the installer, so the flag catches up here. The file
    // is saved only when the flag changes.
    if (!config.dns_setup_installed) {
      config.dns_setup_installed = true;
      TRY_VOID(config::save_config(config_path, config));
    }
  } else {
    TRY_VOID(maybe_install_dns(config, config_path, places));
  }
  warn_of_global_resolved_servers(places.dns);
  log::info(kSetupTarget, "Certificate setup check");
  TRY_VOID(ensure_local_cert_files(data_dir));
  const certs::CertManager manager(data_dir);
  // Asked again although system_phase has checked it, because the call above may just have built a
  // new root that the system does not know yet.
  TRY(const bool trusted, root_trusted(manager, places));
  if (!trusted) {
    TRY_VOID(with_context(certs::install_root_linux(manager.root_cert_path, places.trust),
                          "Failed to install root certificate"));
    TRY(const bool now_trusted, root_trusted(manager, places));
    if (!now_trusted) return fail("Root certificate not installed");
  }
  TRY_VOID(ensure_browser_db_trust(manager, places));
  return config;
}

// The real user the installer hands the data directory back to: TARVION_REAL_USER, else
// SUDO_USER; never root.
std::optional<std::string> ownership_user() {
  for (const char* name : {"TARVION_REAL_USER", "SUDO_USER"}) {
    const char* v = std::getenv(name);
    // A value of root is passed over like an empty one, so the second variable still gets its
    // chance.
    if (v != nullptr && *v != '\0' && std::string_view(v) != "root") return std::string(v);
  }
  return std::nullopt;
}

struct UserEntry {
  uid_t uid = 0;
  std::filesystem::path home;
};

// Goes through getent so that accounts from any configured name service are found, not just those
// in the passwd file.
Result<UserEntry> lookup_user(const std::string& user) {
  auto out = run_captured("getent", {"passwd", user});
  if (!out) return fail(std::move(out).error());
  if (!out->status.success()) return fail(fmt::format("no user database entry for {}", user));
  const std::string line(text::trim(text::to_utf8_lossy(out->stdout_text)));
  std::vector<std::string> fields;
  std::size_t start = 0;
  // Keeps empty fields so that the positions stay fixed: "u:x:1000:1000::/home/u:/bin/sh" gives
  // seven fields, with the uid in field 2 and the home in field 5 even though field 4 is empty.
  while (true) {
    const auto colon = line.find(':', start);
    fields.push_back(line.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (fields.size() < 7) return fail(fmt::format("malformed user database entry for {}", user));
  auto uid = text::parse_u64(fields[2]);
  if (!uid || fields[5].empty()) return fail(fmt::format("malformed user database entry for {}", user));
  return UserEntry{static_cast<uid_t>(*uid), fields[5]};
}

// Whether `path`, with every link resolved, lies strictly below `home` (also resolved).
bool inside(const std::filesystem::path& path, const std::filesystem::path& home) {
  std::error_code ec;
  const auto real_home = std::filesystem::weakly_canonical(home, ec);
  if (ec) return false;
  const auto real = std::filesystem::weakly_canonical(path, ec);
  if (ec) return false;
  const std::string h = real_home.string(), p = real.string();
  // The slash test keeps a sibling with the same prefix out: with the home /home/u, /home/u/data
  // passes, /home/user fails because the next character is s, and /home/u itself fails for its
  // length.
  return p.size() > h.size() + 1 && p.compare(0, h.size(), h) == 0 && p[h.size()] == '/';
}

Status check_data_dir_owner(const std::filesystem::path& data_dir, const std::string& user, const UserEntry& entry,
                            bool created_by_this_run) {
  // A directory made by this run still belongs to root, so the owner test below would refuse it.
  if (created_by_this_run) return {};
  struct stat st {};
  // lstat looks at the entry itself, so a link in place of the data directory is refused even if
  // its target belongs to the user. This matters because a recursive chown follows.
  if (!inside(data_dir, entry.home) || ::lstat(data_dir.c_str(), &st) != 0 || S_ISLNK(st.st_mode) ||
      st.st_uid != entry.uid) {
    return fail(
        Report(fmt::format("{} is not a directory of {} inside {}", data_dir.string(), user, entry.home.string()))
            .context(fmt::format("Failed to update ownership for {}", data_dir.string())));
  }
  return {};
}

// The installer's steps from the certificate files on; the first error is returned.
Status install_steps(const std::filesystem::path& exe, const std::filesystem::path& data_dir, bool created,
                     const SetupPlaces& places) {
  TRY_VOID(ensure_local_cert_files(data_dir));
  // The capability is stored on the executable file itself, so a file that is later replaced needs
  // this step again.
  auto setcap = process::run_inherited("setcap", {"cap_net_bind_service=+ep", exe.string()});
  if (!setcap) {
    return fail(std::move(setcap).error().context(
        "Failed to grant Linux bind capability. Install libcap2-bin if setcap is unavailable."));
  }
  if (!setcap->success()) return fail("Failed to grant local HTTPS access to port 443");
  const certs::CertManager manager(data_dir);
  TRY_VOID(with_context(certs::install_root_linux(manager.root_cert_path, places.trust),
                        "Failed to install root certificate"));
  // Done before the DNS step, so the certificates already belong to the user if that step fails.
  TRY_VOID(restore_sudo_user_data_dir_ownership(data_dir, created));
  dns::Places dns_places = places.dns;
  // Points the DNS step at the same data directory as the certificates, unless the caller has
  // chosen another one.
  if (!dns_places.data_dir) dns_places.data_dir = data_dir;
  return dns::ensure_dns_setup_noninteractive(dns_places);
}

}  // namespace

Result<config::AppConfig> prepare_runtime_setup(config::AppConfig config, const std::filesystem::path& config_path,
                                                const std::filesystem::path& data_dir, const SetupPlaces& places) {
  auto first = system_phase(data_dir, places);
  // The failure dialog is shown for the system phase only. Errors of the user phase go to the
  // caller without one.
  if (!first) {
    show_failure(first.error());
    return fail(std::move(first).error());
  }
  if (!*first) return config;
  return user_phase(std::move(config), config_path, data_dir, places);
}

// Reached when the routing check fails. The flags are set and saved only after the set-up reports
// success, so a cancelled one leaves the configuration unchanged and is tried again at the next
// start.
Status maybe_install_dns(config::AppConfig& config, const std::filesystem::path& config_path,
                         const SetupPlaces& places) {
  log::info(kSetupTarget, "DNS resolver setup required; prompting for installation");
  TRY(const bool installed, dns::ensure_dns_setup(places.dns));
  if (!installed) return fail("DNS resolver setup did not complete");
  config.dns_setup_attempted = true;
  config.dns_setup_installed = true;
  return config::save_config(config_path, config);
}

Status install_system_for_current_exe(const SetupPlaces& places) {
  TRY(auto exe, exe_of(places));
  TRY(auto where, config::resolve_data_dir());
  struct stat st {};
  // Has to be read before the steps that may create the directory, since it later decides whether
  // the ownership check applies.
  const bool created = ::lstat(where.c_str(), &st) != 0;
  // Before anything changes: the tree handed back to the user must be the user's own.
  if (auto user = ownership_user()) {
    // The lookup result is needed only for the check, but it runs even for a new directory, so an
    // unknown user stops the installation before it changes the system.
    auto entry = lookup_user(*user);
    if (!entry) {
      return fail(std::move(entry).error().context(fmt::format("Failed to update ownership for {}", where.string())));
    }
    if (!created) TRY_VOID(check_data_dir_owner(where, *user, *entry, false));
  }
  TRY(auto data_dir, config::data_dir());
  // Kept in a variable and not returned at once, so the hand-back below runs after a failure too.
  auto result = install_steps(exe, data_dir, created, places);
  // The DNS step writes dns-port after the first hand-back, and a failed step may have
  // left root-owned files: hand the tree back once more, keeping the first error.
  auto restored = restore_sudo_user_data_dir_ownership(data_dir, created);
  if (!result) return result;
  return restored;
}

// Starts the executable again with the same arguments and ends this process. It returns only when
// the start failed, with the reason.
Report relaunch_current_process(const std::filesystem::path& exe_path) {
  std::vector<std::string> args;
  if (auto cmdline = fs::read_file("/proc/self/cmdline")) {
    std::size_t start = 0;
    bool first = true;
    while (start < cmdline->size()) {
      // The arguments in this file are separated by null bytes. The first is the program name and
      // is dropped, as the new command sets its own; empty arguments are kept in place.
      auto end = cmdline->find('\0', start);
      if (end == std::string::npos) end = cmdline->size();
      if (!first) args.push_back(cmdline->substr(start, end - start));
      first = false;
      start = end + 1;
    }
  }
  process::Command c;
  c.program = exe_path.string();
  c.args = std::move(args);
  // The new process takes over this one's standard input and output, so a run from a terminal
  // continues there.
  c.inherit_stdin = true;
  c.capture_output = false;
  auto child = process::spawn(c);
  if (!child) return std::move(child).error().context("Failed to relaunch Tarvion after Linux HTTPS setup");
  child->release();
  // As the daemon's own exits do: the log flushed, and no static destructor run while
  // other threads (the tray) may still use those objects.
  log::flush();
  std::fflush(nullptr);
  ::_exit(0);
}

Status restore_sudo_user_data_dir_ownership(const std::filesystem::path& data_dir, bool created_by_this_run) {
  const auto user = ownership_user();
  if (!user) return {};
  const auto parent = data_dir.parent_path();
  const auto grandparent = parent.parent_path();
  // Leaves shallow paths alone: for /data both the parent and the grandparent are the root
  // directory, and a bare relative name has no parent at all.
  if (parent.empty() || grandparent.empty() || parent == data_dir || grandparent == parent) return {};
  auto entry = lookup_user(*user);
  if (!entry) {
    return fail(std::move(entry).error().context(fmt::format("Failed to update ownership for {}", data_dir.string())));
  }
  TRY_VOID(check_data_dir_owner(data_dir, *user, *entry, created_by_this_run));
  // The two directories above may also have been created by root. Each is changed alone, and only
  // when strictly below the home: for /home/u/.local/share/tarvion both .local and share qualify,
  // while for /home/u/tarvion neither /home/u nor /home does.
  for (const auto* p : {&grandparent, &parent}) {
    if (inside(*p, entry->home)) TRY_VOID(chown_path_to_user(*p, *user, false));
  }
  return chown_path_to_user(data_dir, *user, true);
}

Status chown_path_to_user(const std::filesystem::path& path, const std::string& user, bool recursive) {
  struct stat st {};
  // A path that does not exist has no owner to change and counts as success.
  if (::lstat(path.c_str(), &st) != 0) return {};
  std::vector<std::string> args;
  if (recursive) args.emplace_back("-R");
  // With -h a link itself changes owner and not its target, so a link inside the tree cannot pass
  // a file elsewhere to the user.
  args.emplace_back("-h");
  args.push_back(user);
  args.push_back(path.string());
  auto status = process::run_inherited("chown", std::move(args));
  const std::string text = fmt::format("Failed to update ownership for {}", path.string());
  if (!status) return fail(std::move(status).error().context(text));
  if (!status->success()) return fail(text);
  return {};
}

}  // namespace tarvion::desktop
