/*
 * Sets up and removes the systemd-resolved drop-in that sends eth and wei names to a DNS server on
 * a loopback UDP port, and remembers that port in a file in the data directory. Both install paths
 * choose a port, require systemd-resolved, write the drop-in only if the present one does not
 * match, check it again and save the port last. One path goes through pkexec and a shell command,
 * the other writes directly and so needs the rights to do so. Uninstalling removes the drop-in,
 * restarts the resolver and then forgets the port. Places redirects both the data directory and
 * the system root.
 */
#include "dns/dns.hpp"

#include "config/config.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tarvion::dns {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kPortFileName = "dns-port";

Result<stdfs::path> data_dir_of(const Places& places) {
  if (places.data_dir) return *places.data_dir;
  return config::data_dir();
}

// Resolves without creating the directory (for removals).
Result<stdfs::path> existing_data_dir_of(const Places& places) {
  if (places.data_dir) return *places.data_dir;
  return config::resolve_data_dir();
}

// Creates or truncates the file and writes it whole (mode 0666 before the umask).
// A link at the path is refused rather than followed: the root-run installer
// writes into the user's data directory.
Status write_whole_file(const stdfs::path& path, std::string_view data) {
  // O_NOFOLLOW covers only the last path component; links among the parent directories are still
  // followed.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return tl::unexpected(Report::from_errno(errno));
  std::size_t off = 0;
  while (off < data.size()) {
    // A write may take only part of the data, so the loop goes on from the offset reached; one
    // interrupted by a signal is repeated.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may change errno.
      int err = errno;
      ::close(fd);
      return tl::unexpected(Report::from_errno(err));
    }
    off += static_cast<std::size_t>(n);
  }
  // Some file systems report a write error only at close, so its result counts as part of the
  // write.
  if (::close(fd) != 0) return tl::unexpected(Report::from_errno(errno));
  return {};
}

// A file that is already gone counts as removed, which lets an uninstall be repeated.
Status remove_if_present(const stdfs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return tl::unexpected(Report::from_errno(errno));
  return {};
}

// Decimal digits with one optional leading "+", 0 to 65535.
Result<std::uint16_t> parse_port_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return fail("cannot parse a number from empty text");
  std::uint32_t value = 0;
  // Remembers the overflow while the loop keeps checking digits, so "70000x" is reported as an
  // invalid digit and "70000" as too large. Clamping value to 65535 keeps the next step at 655359
  // at most, well inside 32 bits.
  bool too_large = false;
  for (char c : s) {
    if (c < '0' || c > '9') return fail("invalid digit in number");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 0xFFFF) {
      too_large = true;
      value = 0xFFFF;
    }
  }
  if (too_large) return fail("number too large for a 16-bit port");
  return static_cast<std::uint16_t>(value);
}

// Owns one IPv4 UDP socket and closes it on destruction; copying is barred because two owners
// would close the same descriptor. A failed socket call shows up only at bind_loopback, which must
// therefore directly follow construction while errno still holds the cause.
class UdpSocket {
 public:
  UdpSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~UdpSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // 0 on success, else the errno.
  int bind_loopback(std::uint16_t port) {
    if (fd_ < 0) return errno;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
  }

  // Meaningful after a successful bind; this is how the port chosen by the kernel for a bind to 0
  // is learned.
  Result<std::uint16_t> local_port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return tl::unexpected(Report::from_errno(errno));
    return ntohs(a.sin_port);
  }

 private:
  int fd_;
};

bool can_bind_loopback(std::uint16_t port) { return UdpSocket().bind_loopback(port) == 0; }

// Single-quotes a word for /bin/sh unless it consists of characters the shell
// takes literally; each ' inside becomes '\''.
std::string shell_word(std::string_view word) {
  // An empty word is not plain: unquoted it would vanish from the command line instead of being an
  // empty argument.
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789/._-+:=@%,") == std::string_view::npos;
  if (plain) return std::string(word);
  return text::shell_quoted(word);
}

}  // namespace

// relative_path drops the leading slash. Without that, joining an absolute path would discard
// system_root, and a redirected root would still end up in the real system directory.
stdfs::path Places::dropin_dir() const { return system_root / stdfs::path(kResolvedDropInDir).relative_path(); }

stdfs::path Places::dropin_path() const { return dropin_dir() / kResolvedDropInName; }

Result<std::optional<std::uint16_t>> load_persisted_dns_port(const Places& places) {
  TRY(stdfs::path dir, data_dir_of(places));
  const stdfs::path path = dir / kPortFileName;
  std::error_code ec;
  // A path whose state cannot be determined is treated like a missing file: no port stored, no
  // error.
  if (!stdfs::exists(path, ec) || ec) return std::optional<std::uint16_t>{};
  auto content = fs::read_file(path);
  if (!content) return fail(std::move(content).error().context(fmt::format("Failed to read {}", path.string())));
  // Trimming removes the line feed that persist_dns_port writes after the number.
  auto port = parse_port_number(text::trim(*content));
  if (!port)
    return fail(std::move(port).error().context(fmt::format("Failed to parse DNS port from {}", path.string())));
  // Binding to 0 means "any free port", so it can't name a fixed one, although the parser accepts
  // it.
  if (*port == 0) return fail(fmt::format("DNS port file {} contains port 0", path.string()));
  return std::optional<std::uint16_t>{*port};
}

Status persist_dns_port(std::uint16_t port, const Places& places) {
  TRY(stdfs::path dir, data_dir_of(places));
  const stdfs::path path = dir / kPortFileName;
  auto written = write_whole_file(path, fmt::format("{}\n", port));
  if (!written) return fail(std::move(written).error().context(fmt::format("Failed to write {}", path.string())));
  return {};
}

Status remove_persisted_dns_port(const Places& places) {
  // Uses the lookup that does not create the directory, so removing the port never leaves a new
  // empty one.
  TRY(stdfs::path dir, existing_data_dir_of(places));
  const stdfs::path path = dir / kPortFileName;
  auto removed = remove_if_present(path);
  if (!removed) return fail(std::move(removed).error().context(fmt::format("Failed to remove {}", path.string())));
  return {};
}

// Binding to port 0 lets the kernel pick a free port, which is then read back. The socket closes
// on return, so the number is a choice and not a reservation.
Result<std::uint16_t> pick_available_dns_port() {
  UdpSocket socket;
  if (int err = socket.bind_loopback(0); err != 0)
    return fail(Report::from_errno(err).context("Failed to allocate DNS UDP port"));
  auto port = socket.local_port();
  if (!port) return fail(std::move(port).error().context("Failed to read allocated DNS UDP port"));
  if (*port == 0) return fail("Allocated invalid DNS UDP port 0");
  return *port;
}

// Prefers the stored port, then the default, then one picked by the kernel. A stored port that is
// occupied goes straight to the kernel's pick without trying the default. A port file that is
// unreadable or malformed is not an error here: it counts as no stored port, and a successful
// install later overwrites it.
Result<std::uint16_t> selected_dns_port_for_install(const Places& places) {
  auto stored = load_persisted_dns_port(places);
  if (stored && *stored) {
    if (can_bind_loopback(**stored)) return **stored;
    return pick_available_dns_port();
  }
  if (can_bind_loopback(kDefaultDnsPort)) return kDefaultDnsPort;
  return pick_available_dns_port();
}

bool systemd_resolved_detected() {
  process::Command c;
  c.program = "systemctl";
  c.args = {"show", "--property=LoadState", "--value", "systemd-resolved.service"};
  auto out = process::run(c);
  if (!out || !out->status.success()) return false;
  // systemctl show can succeed for a unit that does not exist and then prints a state such as
  // "not-found", so the text decides and not the exit status alone. "loaded" says the unit is
  // known, not that it is running.
  return text::trim(text::to_utf8_lossy(out->stdout_text)) == "loaded";
}

// The tilde makes eth and wei routing-only domains: systemd-resolved sends names below them to
// this server without using them as search suffixes.
std::string resolved_dropin_content(std::uint16_t port) {
  return fmt::format("[Resolve]\nDNS=127.0.0.1:{}\nDomains=~eth ~wei\n", port);
}

// Looks for the needed settings as text, so extra lines and comments do not force a rewrite. A
// file containing DNSStubListener=no is refused even when the rest matches.
bool resolved_dropin_valid(std::string_view content, std::uint16_t port) {
  if (!text::is_utf8(content)) return false;
  return content.find(fmt::format("DNS=127.0.0.1:{}", port)) != std::string_view::npos &&
         content.find("Domains=~eth ~wei") != std::string_view::npos &&
         content.find("DNSStubListener=no") == std::string_view::npos;
}

bool systemd_resolver_ok(std::uint16_t port, const Places& places) {
  auto content = fs::read_file(places.dropin_path());
  // A drop-in that cannot be read counts as not valid, which makes the installers write it.
  return content && resolved_dropin_valid(*content, port);
}

Status restart_systemd_resolved() {
  process::Command c;
  c.program = "systemctl";
  c.args = {"restart", "systemd-resolved"};
  c.capture_output = false;
  auto out = process::run(c);
  if (!out) return fail(std::move(out).error().context("Failed to restart systemd-resolved"));
  if (!out->status.success()) return fail("Failed to restart systemd-resolved");
  return {};
}

// Builds one shell line whose steps are joined by &&, so the resolver restarts only after the
// directory exists and the file has been written.
std::string resolver_install_command(std::uint16_t port, const Places& places) {
  // printf's format inside single quotes: line feeds as "\n", and its own escapes
  // and the quote kept literal.
  std::string escaped;
  // Inside single quotes the shell leaves a backslash and n alone, and printf turns them into a
  // line feed; "[Resolve]" and its line end thus travel as "[Resolve]\n" on one line. A percent
  // sign is doubled because printf would otherwise read it as a conversion.
  for (char c : resolved_dropin_content(port)) {
    switch (c) {
      case '\n': escaped += "\\n"; break;
      case '\\': escaped += "\\\\"; break;
      case '%': escaped += "%%"; break;
      case '\'': escaped += "'\\''"; break;
      default: escaped += c;
    }
  }
  return fmt::format("mkdir -p {} && printf '{}' > {} && systemctl restart systemd-resolved",
                     shell_word(places.dropin_dir().native()), escaped, shell_word(places.dropin_path().native()));
}

Result<bool> ensure_dns_setup(const Places& places) {
  TRY(std::uint16_t port, selected_dns_port_for_install(places));
  if (!systemd_resolved_detected()) return fail("systemd-resolved not detected");
  // A matching drop-in skips this block, so a repeated install asks for no elevated rights and
  // does not restart the resolver.
  if (!systemd_resolver_ok(port, places)) {
    process::Command c;
    c.program = "pkexec";
    c.args = {"/bin/sh", "-c", resolver_install_command(port, places)};
    c.capture_output = false;
    auto out = process::run(c);
    if (!out) return fail(std::move(out).error().context("Failed to run resolver installer"));
    if (!out->status.success()) return fail("Resolver install failed");
    // The shell's success is not enough: the file is read back through the same check before the
    // port is saved.
    if (!systemd_resolver_ok(port, places)) return fail("Resolver install did not create valid config");
  }
  // Saved last, so a failed install leaves the earlier port file as it was. This runs in the
  // calling process, outside pkexec, so the file is written with the caller's own rights.
  TRY_VOID(persist_dns_port(port, places));
  return true;
}

Status ensure_dns_setup_noninteractive(const Places& places) {
  TRY(std::uint16_t port, selected_dns_port_for_install(places));
  if (!systemd_resolved_detected()) return fail("systemd-resolved not detected");
  if (!systemd_resolver_ok(port, places)) {
    auto created = fs::create_dir_all(places.dropin_dir());
    if (!created) return fail(std::move(created).error().context("Failed to create systemd-resolved config directory"));
    auto written = write_whole_file(places.dropin_path(), resolved_dropin_content(port));
    if (!written) return fail(std::move(written).error().context("Failed to write systemd-resolved config"));
    // systemd-resolved reads its drop-ins at start, so the new file takes effect only after this
    // restart.
    TRY_VOID(restart_systemd_resolved());
    if (!systemd_resolver_ok(port, places)) return fail("Resolver install did not create valid config");
  }
  return persist_dns_port(port, places);
}

// The drop-in must go before the restart, or the resolver would load it again. The port file goes
// last: if the restart fails it remains, and a repeated call passes the missing drop-in and tries
// the restart again.
Status uninstall_dns_setup_noninteractive(const Places& places) {
  const stdfs::path dropin = places.dropin_path();
  auto removed = remove_if_present(dropin);
  if (!removed) return fail(std::move(removed).error().context(fmt::format("Failed to remove {}", dropin.string())));
  TRY_VOID(restart_systemd_resolved());
  return remove_persisted_dns_port(places);
}

}  // namespace tarvion::dns
