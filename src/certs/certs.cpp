/*
 * Builds and serves the TLS chains of a local certificate authority kept as PEM files in one
 * directory. A root signs two intermediates, each limited to one DNS suffix, and these sign
 * wildcard leaves on demand; the leaves share one server key. A handshake enters at
 * get_chain_for_host, which reads the fixed leaf for local hosts or goes through
 * load_or_create_wildcard, where SiteCertIndex decides whether a new certificate may be issued.
 * The root's key exists only in the Signer returned by create_root_cert, so intermediates must be
 * made while that object lives. Files are written by rename, so a reader sees an old or a new
 * file, not a partial one.
 */
#include "certs/certs.hpp"

#include "config/constants.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/pem.hpp"
#include "platform/text.hpp"

#include <fcntl.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace tarvion::certs {

// Restarts at 0 in each process, which is why the clock and the process id are hashed along with
// it. The atomic increment gives two threads different values even when they read the same
// nanosecond.
std::atomic<std::uint64_t> SERIAL_COUNTER{0};

namespace {

constexpr std::string_view kCertsLog = "tarvion::certs";
// Year-first time strings. base_profile puts this same window into the root, the intermediates and
// the leaves, so a missing file, not an expiry date, is what leads to issuing here.
constexpr const char* kNotBefore = "19750101000000Z";
constexpr const char* kNotAfter = "40960101000000Z";

// ---- descriptor-relative file work: no link is followed ----

class Fd {
 public:
  // Sole owner of a descriptor; -1 stands for none. Declaring the move constructor removes
  // copying, so two objects can't close the same number.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The source is set to -1, so its destructor closes nothing and the descriptor is closed once.
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Gives up ownership without closing. write_pem_file needs this to call close itself and see its
  // result, which the destructor drops.
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

// The directory itself, without following a link in its last component.
Fd open_dir_path(const std::filesystem::path& dir) {
  // An empty path means the current directory: the parent_path() of a bare "key.pem" is empty, and
  // open("") would fail. O_PATH yields a handle that only serves as the base of *at calls, so it
  // can't be read or fsynced itself.
  return Fd(::open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// A link counts as an entry even when its target is gone. A failure of any kind reads as absent.
bool entry_exists_at(int dirfd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Takes the errno value as an argument because building the message could overwrite errno.
tl::unexpected<Report> set_mode_error(int err, const std::filesystem::path& path) {
  return fail(Report::from_errno(err).context(fmt::format("Failed to set permissions on {}", path.string())));
}

Status set_mode_at(int dirfd, const char* name, const std::filesystem::path& shown, mode_t mode) {
  // glibc refuses a link here (EOPNOTSUPP) instead of changing its target.
  if (::fchmodat(dirfd, name, mode, AT_SYMLINK_NOFOLLOW) != 0) return set_mode_error(errno, shown);
  return {};
}

// EOPNOTSUPP is here because it is how set_mode_at reports a link; the other two are ordinary
// permission refusals.
bool is_refusal(int err) { return err == EPERM || err == EACCES || err == EOPNOTSUPP; }

// Tries the change first and looks at the path only after a failure. A path that can't be
// examined, such as a missing one, returns the original error, so callers for whom absence is
// normal must test for it beforehand, as harden_permissions does for the set's files.
Status best_effort_at(int dirfd, const char* name, const std::filesystem::path& shown, mode_t mode) {
  auto set = set_mode_at(dirfd, name, shown, mode);
  if (set) return {};
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return set;
  const auto err = set.error().os_error();
  if (err && is_refusal(*err)) {
    log::warn(kCertsLog, "Skipping permission hardening for {}: {}", shown.string(), set.error().message());
    return {};
  }
  return set;
}

// Eight bytes become 16 hex digits. Uniqueness doesn't rest on this alone: write_pem_file creates
// the file with O_EXCL, so a repeated suffix makes the write fail instead of overwriting another
// writer's file.
std::string random_suffix() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // Without random bytes the monotonic clock's count is used, lowest byte first.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(now >> (8 * i));
  }
  return text::to_hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

Status remove_tree_at(int dirfd, const std::string& name) {
  // Tried before anything else because it removes files and links alike without looking at a
  // link's target.
  if (::unlinkat(dirfd, name.c_str(), 0) == 0) return {};
  // These two codes are how unlink answers for a directory: EISDIR on Linux, EPERM in POSIX. Any
  // other error is final. An EPERM on something that isn't a directory fails at the O_DIRECTORY
  // open below.
  if (errno != EISDIR && errno != EPERM) return fail(Report::from_errno(errno));
  {
    // O_NOFOLLOW makes the open fail if the name has become a link since the unlink attempt, so
    // the descent stays inside the tree.
    Fd dir(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.ok()) return fail(Report::from_errno(errno));
    TRY(auto listing, fs::DirListing::open_at(dir.get()));
    TRY(const auto names, listing.names());
    // Children are removed relative to the open directory, not by path. The first failure stops
    // the walk and leaves the remaining entries in place.
    for (const auto& n : names) TRY_VOID(remove_tree_at(dir.get(), n));
  }
  // Works only on an empty directory, so it has to come after the children. The block above has
  // closed the descriptor by now.
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) return fail(Report::from_errno(errno));
  return {};
}

// O_NOFOLLOW covers the last component only; links in the parent directories are still followed.
Result<std::string> read_utf8_nofollow(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return fail(Report::from_errno(errno));
  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any data was read; nothing was lost, so the read is repeated.
      if (errno == EINTR) continue;
      return fail(Report::from_errno(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (!text::is_utf8(out)) return fail("stream did not contain valid UTF-8");
  return out;
}

Result<std::string> read_utf8(const std::filesystem::path& path) {
  TRY(auto bytes, fs::read_file(path));
  if (!text::is_utf8(bytes)) return fail("stream did not contain valid UTF-8");
  return bytes;
}

// ---- issuing ----

x509::Profile base_profile(std::string_view common_name, const std::vector<std::string_view>& labels) {
  // Fills in what the root, intermediates and leaves have in common. The labels only feed the
  // serial number; the caller adds key usage, names, CA status and the authority key identifier.
  x509::Profile p;
  p.serial = fresh_serial_number(labels);
  p.subject = tarvion_distinguished_name(common_name);
  p.not_before = kNotBefore;
  p.not_after = kNotAfter;
  return p;
}

// The result becomes the authority key identifier of what the signer issues. It must equal the
// signer's own subject key identifier for verifiers to link the two, so the extension in the
// certificate wins and a value derived from the key is used only when there is none. The bytes are
// copied because OpenSSL's pointer belongs to the certificate.
Result<Bytes> signer_key_id(const Signer& signer) {
  if (const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(signer.cert.get())) {
    const unsigned char* data = ASN1_STRING_get0_data(ski);
    return Bytes(data, data + ASN1_STRING_length(ski));
  }
  return x509::key_identifier(signer.key.get());
}

Result<std::string> certificate_pem(X509* cert) {
  TRY(auto der, x509::certificate_to_der(cert));
  return pem::encode("CERTIFICATE", der);
}

// The DER form of the private key is wiped once encoded. The returned text is still secret, and
// wiping it is left to the caller.
Result<std::string> key_pem(EVP_PKEY* key) {
  TRY(auto der, x509::private_key_to_pkcs8(key));
  auto out = pem::encode("PRIVATE KEY", der);
  OPENSSL_cleanse(der.data(), der.size());
  return out;
}

// Loads an intermediate from disk for each issue and checks that the pair can sign before it is
// used.
Result<Signer> load_signer(const std::filesystem::path& key_path, const std::filesystem::path& cert_path) {
  auto text = read_utf8(cert_path);
  if (!text) return fail(std::move(text).error().context(fmt::format("Failed to read cert {}", cert_path.string())));
  TRY(auto key, load_key_pair(key_path));
  // The lambda gathers the TRY exits, so that each of them gets the same context with the file's
  // path below.
  auto parsed = [&]() -> Result<x509::Cert> {
    TRY(auto contents, pem::read_certs_and_keys(*text));
    if (contents.certificates.empty()) return fail("no certificate in the file");
    // The first certificate in the file is taken as the signer; later ones are ignored.
    return x509::certificate_from_der(contents.certificates.front());
  }();
  if (!parsed)
    return fail(std::move(parsed).error().context(fmt::format("Failed to parse signer cert {}", cert_path.string())));
  X509* cert = parsed->get();
  const bool ca = X509_check_ca(cert) != 0;
  // With a key from another pair, the leaf's signature would not verify against the intermediate
  // served beside it. This also catches a new key left next to an older certificate when
  // create_intermediate stops between its two writes.
  if (!ca || !x509::key_matches(cert, key.get())) {
    return fail(Report(ca ? "the key does not belong to the certificate" : "the certificate is not a CA")
                    .context(fmt::format("Failed to load signer cert {}", cert_path.string())));
  }
  return Signer{std::move(*parsed), std::move(key)};
}

// Letters, digits, hyphens and dots; labels of 1 to 63 characters, 253 in all.
bool is_plain_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  // Length of the label being read; it returns to 0 at each dot, so a dot met at 0 means an empty
  // label, as in "a..eth".
  std::size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    // Leaving out '/' and refusing empty labels means that neither a path separator nor ".." can
    // reach the file name built from the host.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok || ++label > 63) return false;
  }
  // A trailing dot leaves the count at 0, so "name.eth." is refused.
  return label != 0;
}

Result<std::vector<Bytes>> read_pem_certificates(const std::filesystem::path& path, const char* read_error,
                                                 const char* parse_error) {
  // The two error texts let one reader serve leaf and chain files with different messages. A file
  // that parses but holds no certificate gives an empty list, and the caller decides whether that
  // is an error.
  auto bytes = fs::read_file(path);
  if (!bytes) return fail(std::move(bytes).error().context(read_error));
  auto contents = pem::read_certs_and_keys(*bytes);
  if (!contents) return fail(std::move(contents).error().context(parse_error));
  return std::move(contents->certificates);
}

// ---- the record of site certificates ----

using Clock = std::chrono::system_clock;

bool is_site_cert_name(std::string_view name) {
  // The length test stops the prefix and suffix from sharing a hyphen: "wildcard-cert.pem" has 17
  // characters and passes both other tests, but 9 + 9 = 18 are needed.
  return name.size() >= 9 + 9 && name.starts_with("wildcard-") && name.ends_with("-cert.pem");
}

Clock::time_point modified_at(const struct stat& st) {
  // The sum is in nanoseconds; the cast is needed where the system clock's own unit is coarser.
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

struct SiteCertIndex {
  /// A kept site certificate: when it was last served, and when that was last written
  /// to the file's modification time (so the order survives a restart).
  struct Entry {
    Clock::time_point used;
    Clock::time_point stamped;
  };
  /// The file's time is brought up to date at most this often.
  static constexpr auto kStampEvery = std::chrono::hours(1);

  // The allowance starts full, so a burst of issues_per_second new names is admitted at once after
  // start.
  explicit SiteCertIndex(SiteCertLimits l) : limits(l), tokens(static_cast<double>(l.issues_per_second)) {}

  SiteCertLimits limits;
  std::mutex mutex;                // the fields below; held briefly, never while a certificate is issued
  std::condition_variable issued;  // a name left `pending`
  // Set before the directory is read, so a failed listing isn't retried. The index then starts
  // empty and fills through note_use and admit.
  bool loaded = false;
  // Keyed by file name, such as "wildcard-name-eth-cert.pem". A name being issued already has its
  // entry here, so it takes up room before its file exists.
  std::unordered_map<std::string, Entry> entries;
  std::unordered_set<std::string> pending;  // admitted, their certificates being issued
  // Fractional allowance for new certificates: it grows with elapsed time up to the rate, and each
  // admitted new name takes 1.
  double tokens;
  std::chrono::steady_clock::time_point refilled = std::chrono::steady_clock::now();
  // Keeps the warning about a full store to one line in the life of this index.
  bool limit_logged = false;

  // Lists the directory once; a store left larger than the bound is cut down to it,
  // oldest first. Called with `mutex` held.
  void load(const std::filesystem::path& dir) {
    if (loaded) return;
    loaded = true;
    Fd fd = open_dir_path(dir);
    if (!fd.ok()) return;
    auto listing = fs::DirListing::open_at(fd.get());
    if (!listing) return;
    auto names = listing->names();
    if (!names) return;
    for (auto& name : *names) {
      if (!is_site_cert_name(name)) continue;
      struct stat st {};
      // A file that vanished after the listing is left out.
      if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const auto at = modified_at(st);
      // Both times come from the file. For one last written three hours ago, the first use
      // therefore finds the stamp older than kStampEvery and renews it.
      entries.emplace(std::move(name), Entry{at, at});
    }
    if (entries.size() <= limits.max_kept) return;
    std::vector<std::pair<Clock::time_point, std::string>> by_age;
    by_age.reserve(entries.size());
    for (const auto& [name, entry] : entries) by_age.emplace_back(entry.used, name);
    // Pairs compare by time and then by name, so files with equal times are removed in name order.
    std::sort(by_age.begin(), by_age.end());
    // With 12 files found and max_kept at 10, this is 2, and the first two of the sorted list go.
    // The early return above keeps the subtraction from wrapping.
    const std::size_t removed = entries.size() - limits.max_kept;
    for (std::size_t i = 0; i < removed; ++i) {
      ::unlinkat(fd.get(), by_age[i].second.c_str(), 0);
      entries.erase(by_age[i].second);
    }
    log::info(kCertsLog, "Removed {} least recently used site certificates (at most {} are kept)", removed,
              limits.max_kept);
  }

  std::unordered_map<std::string, Entry>::iterator least_recently_used() {
    // A linear scan that needs `mutex` held. It returns end() for an empty map, so the caller must
    // rule that out before dereferencing.
    return std::min_element(entries.begin(), entries.end(),
                            [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
  }

  // A kept certificate was served: returns whether its file's time should be renewed.
  bool note_use(const std::filesystem::path& dir, const std::string& name) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex);
    load(dir);
    // Adds files that appeared after the listing was taken. An existing entry is left as it is, so
    // its `stamped` value survives for the test below.
    auto [it, added] = entries.try_emplace(name, Entry{now, now});
    it->second.used = now;
    if (added || now - it->second.stamped < kStampEvery) return false;
    // Recorded before the file is touched, under the lock, so that one of several concurrent
    // handshakes does the stamping. If that stamp fails, the next attempt comes an hour later.
    it->second.stamped = now;
    return true;
  }

  enum class Admitted { issue, issued_meanwhile };

  // Room and a turn for a new certificate: removes the least recently used one when the
  // store is full and that one is not in use, and takes one issue from the rate. A name
  // whose certificate is being issued waits for that one instead (two seconds at most).
  Result<Admitted> admit(const std::filesystem::path& dir, const std::string& name) {
    // After `issue` the caller must call finish with the same name; otherwise the name stays in
    // `pending` and later requests for it wait out their time.
    const auto now = Clock::now();
    std::unique_lock lock(mutex);
    load(dir);
    if (pending.contains(name)) {
      // The wait releases the mutex, so finish can get in. The predicate is needed because
      // notify_all also wakes threads that wait for other names.
      issued.wait_for(lock, std::chrono::seconds(2), [&] { return !pending.contains(name); });
      // Also returned when the time ran out or the other issue failed, so it doesn't promise a
      // file; the caller finds out when it reads the chain.
      return Admitted::issued_meanwhile;
    }
    if (entries.contains(name)) {
      pending.insert(name);  // kept but its file gone: issued again, at no cost
      return Admitted::issue;
    }
    const auto steady = std::chrono::steady_clock::now();
    const double rate = limits.issues_per_second;
    // At a rate of 5, an empty allowance gains 1 after 0.2 s, and ten idle seconds still give 5,
    // not 50, because of the cap. At a rate of 0 no new name is admitted.
    tokens = std::min(rate, tokens + rate * std::chrono::duration<double>(steady - refilled).count());
    refilled = steady;
    // Tested before the removal below, so a name refused for its rate costs no kept certificate.
    if (tokens < 1) return fail(fmt::format("More than {} new site certificates a second", limits.issues_per_second));
    // The empty() test matters when max_kept is 0: there would be no oldest entry to dereference.
    if (entries.size() >= limits.max_kept && !entries.empty()) {
      if (!limit_logged) {
        limit_logged = true;
        log::warn(kCertsLog,
                  "Site certificates reached their limit of {}: the least recently used are removed, and new names "
                  "are refused while every kept certificate was served in the last {} s",
                  limits.max_kept, limits.in_use_window.count());
      }
      auto oldest = least_recently_used();
      // If even the oldest was served within the window, so were the others, so one comparison
      // covers the whole store. With a window of 60 s, an oldest use 59 s ago refuses the new name
      // and one 60 s ago gives way. This stops a run of new names from pushing out sites in use.
      if (now - oldest->second.used < limits.in_use_window) {
        return fail(fmt::format("All {} site certificates are in use", limits.max_kept));
      }
      Fd fd = open_dir_path(dir);
      if (fd.ok()) ::unlinkat(fd.get(), oldest->first.c_str(), 0);
      entries.erase(oldest);
    }
    // Taken only after both refusals are past, so a refused name doesn't use up the allowance.
    tokens -= 1;
    // The place is taken under the same lock as the checks, so a concurrent admit counts it
    // although the certificate isn't written yet.
    entries[name] = Entry{now, now};
    pending.insert(name);
    return Admitted::issue;
  }

  // The issue of an admitted name has ended; a failed one leaves no entry.
  void finish(const std::string& name, bool ok) {
    {
      std::lock_guard lock(mutex);
      pending.erase(name);
      // Frees the place for another name; the token it took isn't given back.
      if (!ok) entries.erase(name);
    }
    // Sent after the lock is released, so the woken threads don't block on it at once. All are
    // woken because waiters for different names share this condition.
    issued.notify_all();
  }
};

namespace {

/// Sets a file's modification time to now; a failure only costs the order after a restart.
void stamp_now(const std::filesystem::path& path) { ::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW); }

}  // namespace

// ---- CertManager ----

CertManager::CertManager(const std::filesystem::path& base_dir, SiteCertLimits limits)
    : cert_dir(base_dir / "certs"),
      schema_version_path(cert_dir / "version"),
      root_cert_path(cert_dir / "root-ca-cert.pem"),
      intermediate_eth_key(cert_dir / "intermediate-eth-key.pem"),
      intermediate_eth_cert(cert_dir / "intermediate-eth-cert.pem"),
      intermediate_wei_key(cert_dir / "intermediate-wei-key.pem"),
      intermediate_wei_cert(cert_dir / "intermediate-wei-cert.pem"),
      server_key_path(cert_dir / "server-key.pem"),
      ethereum_cert_path(cert_dir / "ethereum-cert.pem"),
      sites_(std::make_shared<SiteCertIndex>(limits)) {}

std::string CertManager::debug() const {
  const std::pair<const char*, const std::filesystem::path*> fields[] = {
      {"cert_dir", &cert_dir},
      {"schema_version_path", &schema_version_path},
      {"root_cert_path", &root_cert_path},
      {"intermediate_eth_key", &intermediate_eth_key},
      {"intermediate_eth_cert", &intermediate_eth_cert},
      {"intermediate_wei_key", &intermediate_wei_key},
      {"intermediate_wei_cert", &intermediate_wei_cert},
      {"server_key_path", &server_key_path},
      {"ethereum_cert_path", &ethereum_cert_path},
  };
  std::string out = "CertManager {";
  const char* sep = " ";
  for (const auto& [name, path] : fields) {
    out += fmt::format("{}{}: {}", sep, name, text::debug_quoted(path->string()));
    sep = ", ";
  }
  return out + " }";
}

// The directory comes first, so access through it is narrowed before the files are handled. A
// missing directory is an error, while missing files of the fixed set are skipped.
Status CertManager::harden_permissions() const {
  TRY_VOID(best_effort_set_existing_path_mode(cert_dir, 0700));
  Fd dir = open_dir_path(cert_dir);
  if (!dir.ok()) return fail(Report::from_errno(errno).context("Failed to read cert directory"));
  const std::pair<const std::filesystem::path*, mode_t> files[] = {
      {&intermediate_eth_key, 0600}, {&intermediate_wei_key, 0600},  {&server_key_path, 0600},
      {&root_cert_path, 0644},       {&intermediate_eth_cert, 0644}, {&intermediate_wei_cert, 0644},
      {&ethereum_cert_path, 0644},   {&schema_version_path, 0644},
  };
  for (const auto& [path, mode] : files) {
    // The files are addressed by name within the opened directory; the full path is passed along
    // only for messages.
    const std::string name = path->filename().string();
    if (!entry_exists_at(dir.get(), name)) continue;
    TRY_VOID(best_effort_at(dir.get(), name.c_str(), *path, mode));
  }
  auto listing = fs::DirListing::open_at(dir.get());
  if (!listing) return fail(std::move(listing).error().context("Failed to read cert directory"));
  auto names = listing->names();
  if (!names) return fail(std::move(names).error().context("Failed to inspect cert directory entry"));
  for (const auto& name : *names) {
    if (!text::is_utf8(name)) continue;
    if (!is_site_cert_name(name)) continue;
    TRY_VOID(best_effort_at(dir.get(), name.c_str(), cert_dir / name, 0644));
  }
  return {};
}

// Lower-casing first makes "Name.ETH" and "name.eth" use one file and one index entry.
tl::expected<CertChain, Report> CertManager::get_chain_for_host(std::string_view host_name) const {
  const std::string host = text::ascii_lower(host_name);
  const std::string ipfs_suffix = fmt::format(".{}", kIpfsHost);
  // Besides the two fixed hosts, exactly one label in front of the IPFS host counts as local: "a."
  // before it does, "a.b." before it doesn't, and neither does a bare leading dot.
  const bool local = host == kDashboardHost || host == kIpfsHost ||
                     (host.ends_with(ipfs_suffix) && host.size() > ipfs_suffix.size() &&
                      host.substr(0, host.size() - ipfs_suffix.size()).find('.') == std::string::npos);
  if (local) return load_leaf_chain_with_chain(ethereum_cert_path, {root_cert_path}, server_key_path);
  std::string_view tld;
  if (host.size() >= 4 && host.ends_with(".eth")) {
    tld = "eth";
  } else if (host.ends_with(".wei")) {
    tld = "wei";
  } else {
    return fail(fmt::format("Unsupported host for TLS: {}", host));
  }
  TRY(auto base, base_domain_pattern(host, tld));
  // The name shapes a file name below: nothing but a plain DNS name gets that far.
  if (!is_plain_host_name(host)) return fail(fmt::format("Unsupported host for TLS: {}", host));
  return load_or_create_wildcard(base, tld);
}

Result<CertChain> CertManager::load_or_create_wildcard(std::string_view base, std::string_view tld) const {
  // "name.eth" becomes "name-eth" and the file "wildcard-name-eth-cert.pem". The '*' case is for
  // direct callers, since get_chain_for_host refuses such a host.
  std::string file_part;
  for (char c : base) {
    if (c == '.')
      file_part += '-';
    else if (c == '*')
      file_part += "wildcard";
    else
      file_part += c;
  }
  const auto site_path = cert_dir / fmt::format("wildcard-{}-cert.pem", file_part);
  // Any tld other than "eth" selects the wei intermediate.
  const bool eth = tld == "eth";
  const auto& signer_cert = eth ? intermediate_eth_cert : intermediate_wei_cert;
  const std::string file_name = site_path.filename().string();
  struct stat st {};
  // The file's presence decides, not the index, so a certificate issued before a restart is served
  // without using up the issue rate. lstat counts a link as present.
  if (::lstat(site_path.c_str(), &st) == 0) {
    if (sites_->note_use(cert_dir, file_name)) stamp_now(site_path);
  } else {
    // A refused name never waits; a second handshake for a name being issued waits for
    // that certificate.
    TRY(auto admitted, sites_->admit(cert_dir, file_name));
    // With issued_meanwhile nothing is issued here, and the read at the end picks up the other
    // thread's file.
    if (admitted == SiteCertIndex::Admitted::issue) {
      // Wrapped in a lambda so that a TRY exit can't leave the function before finish has run. The
      // leaf names both the site and its subdomains: "name.eth" and "*.name.eth".
      auto issued = [&]() -> Status {
        TRY(auto signer, load_signer(eth ? intermediate_eth_key : intermediate_wei_key, signer_cert));
        const std::string name(base);
        return create_leaf_cert_with_signer(signer, server_key_path, site_path, name, {name, "*." + name});
      }();
      // A file that exists despite a reported failure still counts as kept, so the index goes on
      // accounting for it.
      sites_->finish(file_name, issued || ::lstat(site_path.c_str(), &st) == 0);
      if (!issued) return fail(std::move(issued).error());
    }
  }
  // The order is leaf, intermediate, root, so that each certificate is followed by its issuer. The
  // key is the shared server key for every site.
  return load_leaf_chain_with_chain(site_path, {signer_cert, root_cert_path}, server_key_path);
}

// ---- file operations ----

Status cleanup_cert_files(const std::filesystem::path& base_dir) {
  const auto dir = base_dir / "certs";
  struct stat st {};
  // lstat also sees a dangling link, which is then removed. An absent directory is success, so the
  // call can be repeated.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(Report::from_errno(errno).context("Failed to remove cert directory"));
  }
  // Opened without O_NOFOLLOW: base_dir itself may be a link, unlike what lies below it.
  Fd parent(::open(base_dir.empty() ? "." : base_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent.ok()) return fail(Report::from_errno(errno).context("Failed to remove cert directory"));
  return with_context(remove_tree_at(parent.get(), "certs"), "Failed to remove cert directory");
}

Result<bool> cert_schema_matches(const std::filesystem::path& path) {
  struct stat st {};
  // Only a missing file means "no match". Other failures go on to the read and are reported, so an
  // unreadable version file isn't mistaken for an old layout.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return false;
  auto content = read_utf8_nofollow(path);
  if (!content) return fail(std::move(content).error().context("Failed to read cert schema version"));
  // Trimming lets "2" followed by a newline match.
  return text::trim(*content) == kCertSchemaVersion;
}

Status write_pem_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  const std::string shown = path.string();
  const std::string name = path.filename().string();
  auto open_failed = [&](int err) {
    return fail(Report::from_errno(err).context(fmt::format("Failed to open {}", shown)));
  };
  // From here on the work is relative to this handle, so the temporary file and the final name are
  // in the same directory even if the path is changed meanwhile.
  Fd dir = open_dir_path(path.parent_path());
  if (!dir.ok()) return open_failed(errno);
  struct stat st {};
  // A directory at the target is reported before a temporary file is made.
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    return open_failed(EISDIR);
  }
  const std::string tmp = fmt::format(".{}.tmp-{}", name, random_suffix());
  // O_EXCL guarantees a new file. The mode given here can only be narrowed by the umask, so a 0600
  // key isn't readable by others even for a moment.
  Fd fd(::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.ok()) return open_failed(errno);
  auto give_up = [&](Report r) {
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return fail(std::move(r));
  };
  // The error number is passed by value because the unlink in give_up may change errno.
  auto write_failed = [&](int err) {
    return give_up(Report::from_errno(err).context(fmt::format("Failed to write {}", shown)));
  };
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return write_failed(errno);
    }
    // write may accept fewer bytes than asked, so the loop continues from the new offset.
    off += static_cast<std::size_t>(n);
  }
  // Undoes the effect of the umask: under 077, a requested 0644 would have been created as 0600.
  if (::fchmod(fd.get(), mode) != 0) {
    return give_up(Report::from_errno(errno)
                       .context(fmt::format("Failed to set permissions on {}", shown))
                       .context(fmt::format("Failed to secure {}", shown)));
  }
  // The contents must reach the disk before the rename; otherwise a crash could leave the final
  // name on an empty or partial file.
  if (::fsync(fd.get()) != 0) return write_failed(errno);
  // release comes first so that the destructor doesn't close the same number again, and a late
  // write error is still seen.
  if (::close(fd.release()) != 0) return write_failed(errno);
  // Replaces the old file in one step. A link at the target name is itself replaced; its target
  // isn't touched.
  if (::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) return write_failed(errno);
  // Makes the rename itself durable. The directory is opened again because an O_PATH handle can't
  // be fsynced. Failures are ignored, as the file is already in place.
  Fd sync_dir(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (sync_dir.ok()) ::fsync(sync_dir.get());
  return {};
}

Status set_path_mode(const std::filesystem::path& path, mode_t mode) {
  return set_mode_at(AT_FDCWD, path.c_str(), path, mode);
}

Status best_effort_set_existing_path_mode(const std::filesystem::path& path, mode_t mode) {
  return best_effort_at(AT_FDCWD, path.c_str(), path, mode);
}

// ---- issuing ----

std::uint64_t serial_number_from(unsigned __int128 unix_nanos, std::uint64_t counter, std::uint32_t pid,
                                 const std::vector<std::string_view>& labels) {
  unsigned char input[16 + 8 + 4];
  // Shifting out the bytes one by one fixes the order whatever the machine's own byte order is.
  for (std::size_t i = 0; i < 16; ++i) input[i] = static_cast<unsigned char>(unix_nanos >> (8 * i));
  for (std::size_t i = 0; i < 8; ++i) input[16 + i] = static_cast<unsigned char>(counter >> (8 * i));
  for (std::size_t i = 0; i < 4; ++i) input[24 + i] = static_cast<unsigned char>(pid >> (8 * i));
  std::string message(reinterpret_cast<const char*>(input), sizeof input);
  for (auto label : labels) {
    message.append(label);
    // The zero byte keeps label boundaries distinct: {"ab", "c"} and {"a", "bc"} would otherwise
    // hash the same.
    message.push_back('\0');
  }
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest);
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | digest[i];
  // Clears the top bit, so the number stays positive as a signed DER integer and fits in 8 bytes.
  // If the digest's first 8 bytes read as 0 or 1, the shift gives 0, and 1 is returned instead.
  value >>= 1;
  return value == 0 ? 1 : value;
}

std::uint64_t fresh_serial_number(const std::vector<std::string_view>& labels) {
  const std::uint64_t counter = SERIAL_COUNTER.fetch_add(1);
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before the epoch counts as 0; converting a negative value to unsigned would wrap
  // to a huge one.
  const unsigned __int128 nanos = since_epoch < 0 ? 0 : static_cast<unsigned __int128>(since_epoch);
  return serial_number_from(nanos, counter, static_cast<std::uint32_t>(::getpid()), labels);
}

std::vector<std::pair<int, std::string>> tarvion_distinguished_name(std::string_view common_name) {
  return {{NID_countryName, "US"},
          {NID_stateOrProvinceName, "Local"},
          {NID_localityName, "Local"},
          {NID_organizationName, "Tarvion"},
          {NID_organizationalUnitName, "Development"},
          {NID_commonName, std::string(common_name)}};
}

Result<Signer> create_root_cert(const std::filesystem::path& cert_path) {
  constexpr std::string_view kName = "Tarvion Root CA";
  auto key = x509::generate_p256_key();
  if (!key) return fail(std::move(key).error().context("Failed to generate EC key"));
  auto profile = base_profile(kName, {kName});
  profile.key_usage = x509::kKeyCertSign | x509::kCrlSign;
  profile.ca = true;
  // No issuer name and the certificate's own key as the signing key make it self-signed.
  auto cert = x509::issue(profile, key->get(), nullptr, key->get());
  if (!cert) {
    return fail(std::move(cert.error().report)
                    .context(cert.error().stage == x509::BuildError::Stage::build ? "Failed to build root cert"
                                                                                  : "Failed to serialize root cert"));
  }
  auto pem_text = certificate_pem(cert->get());
  if (!pem_text) return fail(std::move(pem_text).error().context("Failed to serialize root cert"));
  TRY_VOID(with_context(write_pem_file(cert_path, *pem_text, 0644), "Failed to write root cert"));
  return Signer{std::move(*cert), std::move(*key)};
}

Status create_intermediate(const Signer& root, const std::filesystem::path& key_path,
                           const std::filesystem::path& cert_path, std::string_view common_name,
                           std::string_view permitted_suffix) {
  auto key = x509::generate_p256_key();
  if (!key) return fail(std::move(key).error().context("Failed to generate intermediate key"));
  auto key_text = key_pem(key->get());
  if (!key_text) return fail(std::move(key_text).error().context("Failed to generate intermediate key"));
  auto profile = base_profile(common_name, {common_name, permitted_suffix});
  profile.key_usage = x509::kKeyCertSign | x509::kCrlSign;
  profile.server_auth = true;
  // A DNS constraint says nothing about IP addresses, so those are excluded separately below. Each
  // entry is an address followed by its mask, 4 + 4 bytes for IPv4 and 16 + 16 for IPv6; an
  // all-zero mask covers the whole range.
  profile.permitted_dns_subtree = std::string(permitted_suffix);
  // The key is readable by every process of the user: it may sign no address at all.
  profile.excluded_ip_subtrees = {Bytes(8, 0), Bytes(32, 0)};  // 0.0.0.0/0 and ::/0
  profile.ca = true;
  // The intermediate may sign leaves but no further CA below itself.
  profile.path_length = 0;
  auto aki = signer_key_id(root);
  if (!aki) return fail(std::move(aki).error().context("Failed to build intermediate cert"));
  profile.authority_key_id = std::move(*aki);
  auto cert = x509::issue(profile, key->get(), X509_get_subject_name(root.cert.get()), root.key.get());
  if (!cert) {
    return fail(std::move(cert.error().report)
                    .context(cert.error().stage == x509::BuildError::Stage::build
                                 ? "Failed to build intermediate cert"
                                 : "Failed to sign intermediate cert"));
  }
  auto cert_text = certificate_pem(cert->get());
  if (!cert_text) return fail(std::move(cert_text).error().context("Failed to sign intermediate cert"));
  // Both files are written only after the certificate has been issued and encoded, so a failure up
  // to this point leaves the old pair untouched.
  TRY_VOID(with_context(write_pem_file(key_path, *key_text, 0600), "Failed to write intermediate key"));
  OPENSSL_cleanse(key_text->data(), key_text->size());
  return with_context(write_pem_file(cert_path, *cert_text, 0644), "Failed to write intermediate cert");
}

Status ensure_server_key(const std::filesystem::path& key_path) {
  struct stat st {};
  // An existing key is kept because leaves already on disk carry its public half, and replacing it
  // would make them unusable. Its contents aren't checked here, and a link at this path is an
  // error because set_path_mode refuses it.
  if (::lstat(key_path.c_str(), &st) == 0) {
    return with_context(set_path_mode(key_path, 0600), "Failed to secure server key permissions");
  }
  auto key = x509::generate_p256_key();
  if (!key) {
    return fail(std::move(key).error().context("Failed to generate EC key").context("Failed to generate server key"));
  }
  auto key_text = key_pem(key->get());
  if (!key_text) return fail(std::move(key_text).error().context("Failed to generate server key"));
  // The result is held back so that the key text is wiped whether or not the write succeeded.
  auto written = with_context(write_pem_file(key_path, *key_text, 0600), "Failed to write server key");
  OPENSSL_cleanse(key_text->data(), key_text->size());
  return written;
}

Status create_leaf_cert_with_signer(const Signer& signer, const std::filesystem::path& key_path,
                                    const std::filesystem::path& cert_path, std::string_view common_name,
                                    const std::vector<std::string>& dns_names) {
  // The certificate takes its public key from this pair; the signature is made with the signer's
  // key.
  TRY(auto key, load_key_pair(key_path));
  auto profile = base_profile(common_name, {common_name});
  profile.dns_names = dns_names;
  profile.key_usage = x509::kDigitalSignature;
  profile.server_auth = true;
  profile.ca = false;
  auto aki = signer_key_id(signer);
  if (!aki) return fail(std::move(aki).error().context("Failed to build leaf cert"));
  profile.authority_key_id = std::move(*aki);
  auto cert = x509::issue(profile, key.get(), X509_get_subject_name(signer.cert.get()), signer.key.get());
  if (!cert) {
    return fail(std::move(cert.error().report)
                    .context(cert.error().stage == x509::BuildError::Stage::build ? "Failed to build leaf cert"
                                                                                  : "Failed to sign leaf cert"));
  }
  auto cert_text = certificate_pem(cert->get());
  if (!cert_text) return fail(std::move(cert_text).error().context("Failed to sign leaf cert"));
  return with_context(write_pem_file(cert_path, *cert_text, 0644), "Failed to write leaf cert");
}

Result<x509::Key> load_key_pair(const std::filesystem::path& key_path) {
  auto text = read_utf8(key_path);
  if (!text) return fail(std::move(text).error().context(fmt::format("Failed to read key {}", key_path.string())));
  auto key = [&]() -> Result<x509::Key> {
    TRY(auto contents, pem::read_certs_and_keys(*text));
    if (contents.private_keys.empty()) return fail("no PKCS #8 private key in the file");
    // The last key is used, the same choice as in load_leaf_chain_with_chain. The two must agree,
    // or a file with several keys would yield leaves that don't match the key served with them.
    return x509::p256_key_from_pkcs8(contents.private_keys.back());
  }();
  // Placed before the error test, so the text is wiped after a failed parse too.
  OPENSSL_cleanse(text->data(), text->size());
  if (!key) return fail(std::move(key).error().context(fmt::format("Failed to parse key {}", key_path.string())));
  return key;
}

// ---- per-host lookup ----

Result<std::string> base_domain_pattern(std::string_view host, std::string_view tld) {
  if (host == tld) return fail(fmt::format("Unsupported bare TLD: {}", tld));
  std::string_view rest = host;
  const std::string dotted = fmt::format(".{}", tld);
  if (rest.ends_with(dotted)) rest.remove_suffix(dotted.size());
  std::string_view last;
  while (!rest.empty()) {
    const auto dot = rest.rfind('.');
    const std::string_view piece = dot == std::string_view::npos ? rest : rest.substr(dot + 1);
    if (!piece.empty()) {
      last = piece;
      break;
    }
    // Reached only when the piece after a dot was empty, so `dot` is a real position and the text
    // gets shorter each time. "a." becomes "a", while "." becomes empty and ends in the error
    // below.
    rest = rest.substr(0, dot);
  }
  if (last.empty()) return fail(fmt::format("Invalid host for {}: {}", tld, host));
  return fmt::format("{}.{}", last, tld);
}

Result<CertChain> load_leaf_chain_with_chain(const std::filesystem::path& leaf_path,
                                             const std::vector<std::filesystem::path>& chain_paths,
                                             const std::filesystem::path& key_path) {
  CertChain chain;
  TRY(chain.certificates, read_pem_certificates(leaf_path, "Failed to read leaf cert", "Failed to parse leaf cert"));
  // Only the leaf file is required to hold a certificate; a chain file without one adds nothing.
  if (chain.certificates.empty()) {
    return fail(Report("no certificate in the file").context("Failed to parse leaf cert"));
  }
  for (const auto& path : chain_paths) {
    TRY(auto more, read_pem_certificates(path, "Failed to read chain cert", "Failed to parse chain cert"));
    for (auto& c : more) chain.certificates.push_back(std::move(c));
  }
  auto key_bytes = fs::read_file(key_path);
  if (!key_bytes) return fail(std::move(key_bytes).error().context("Failed to read key"));
  auto contents = pem::read_certs_and_keys(*key_bytes);
  // The PEM text is wiped as soon as it has been parsed, before the result is examined, so both
  // outcomes are covered.
  OPENSSL_cleanse(key_bytes->data(), key_bytes->size());
  if (!contents) return fail(std::move(contents).error().context("Failed to parse key"));
  if (contents->private_keys.empty()) return fail("No private key found");
  chain.private_key = std::move(contents->private_keys.back());
  // Wipes the keys that aren't returned: of three, indexes 0 and 1. The last was moved into the
  // chain, and its bytes now belong to the caller.
  for (std::size_t i = 0; i + 1 < contents->private_keys.size(); ++i) {
    OPENSSL_cleanse(contents->private_keys[i].data(), contents->private_keys[i].size());
  }
  return chain;
}

}  // namespace tarvion::certs
