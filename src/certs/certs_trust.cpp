// Trust in the local root CA: the copy in the system CA directory, Firefox's enterprise
// policy, and their removal (root does the work itself; anyone else asks through
// pkexec); and the entry in the user's own NSS database, which Chromium and Google Chrome
// read instead of the system store, made by the user through certutil.
#include "certs/certs.hpp"

#include "platform/base_dirs.hpp"
#include "platform/fs.hpp"
#include "platform/json_record.hpp"
#include "platform/pem.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace tarvion::certs {
namespace {

// The system path loses its leading slash first, because joining an absolute path would discard
// root. With root "/tmp/t", "/etc/firefox/policies" becomes "/tmp/t/etc/firefox/policies"; with
// root "/" it comes out unchanged.
std::filesystem::path under_root(const std::filesystem::path& root, std::string_view system_path) {
  return root / std::filesystem::path(system_path).relative_path();
}

// Uses lstat, so a dangling link counts as present. Any lstat failure, not just a missing file,
// reads as absent.
bool exists_no_follow(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Reads to end of file. Callers pass O_NOFOLLOW to refuse a link as the last path component, or 0
// to follow it. Errors carry the bare errno with no context, so each caller adds its own wording
// and read_policy can still test for ENOENT.
Result<std::string> read_bytes(const std::filesystem::path& path, int extra_flags) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | extra_flags);
  if (fd < 0) return fail(Report::from_errno(errno));
  std::string out;
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; nothing is lost by trying again.
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fail(Report::from_errno(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The policy file's text: nullopt when there is none.
Result<std::optional<std::string>> read_policy(const TrustPlaces& places) {
  const auto path = places.policy_path();
  auto bytes = read_bytes(path, 0);
  if (!bytes) {
    // Only a missing file means "no policy". Treating a permission or I/O error the same way would
    // make the renderers start from an empty document and drop the settings already in the file.
    if (bytes.error().os_error() == ENOENT) return std::optional<std::string>();
    return fail(std::move(bytes).error().context("Failed to read Firefox policies"));
  }
  if (!text::is_utf8(*bytes)) {
    return fail(Report("stream did not contain valid UTF-8").context("Failed to read Firefox policies"));
  }
  return std::optional<std::string>(std::move(*bytes));
}

Result<std::string> serialize_policy(const nlohmann::json& doc) {
  // dump throws on strings that are not valid UTF-8; the exception is turned into an error Result
  // here so that it does not leave the render functions.
  try {
    return doc.dump(2);
  } catch (const std::exception& e) {
    return fail(Report(e.what()).context("Failed to serialize Firefox policies"));
  }
}

// Finds or creates the object under key and returns a pointer into parent's own tree, so edits
// through it change the document in place. A present value of another type, null included, is an
// error and is not overwritten.
Result<nlohmann::json*> object_member(nlohmann::json& parent, const char* key, const char* error) {
  auto it = parent.find(key);
  if (it == parent.end()) it = parent.emplace(key, nlohmann::json::object()).first;
  if (!it->is_object()) return fail(error);
  return &*it;
}

// The whole line goes through a single pkexec call, so commands chained with && run under one
// authorization and stop at the first failure.
Result<process::ExitStatus> run_pkexec_shell(const std::string& line) {
  return process::run_inherited("pkexec", {"/bin/sh", "-c", line});
}

// Writes `data` as `path` (0644) through a new temporary file beside it and a rename.
Status replace_root_owned_file(const std::filesystem::path& path, std::string_view data, const char* write_error,
                               const char* secure_error) {
  // The temporary file sits in the destination's directory because rename is atomic only within
  // one filesystem. For policies.json the name is ".policies.json.tmp-<pid>-<serial>".
  const auto tmp = path.parent_path() / fmt::format(".{}.tmp-{}-{}", path.filename().string(), ::getpid(),
                                                    fresh_serial_number({path.native()}));
  // O_EXCL refuses a name that already exists, and mode 0600 keeps the file private until its
  // content is complete.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Report::from_errno(errno).context(write_error));
  // The Report argument is built before the lambda body runs, so errno is captured before close
  // and unlink can change it.
  auto give_up = [&](Report r) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(r));
  };
  if (auto written = fs::write_all(fd, data); !written) return give_up(std::move(written).error().context(write_error));
  // Set on the open descriptor and not left to open's mode argument, which the umask could narrow;
  // Firefox has to read the policy as an ordinary user.
  if (::fchmod(fd, 0644) != 0) {
    return give_up(Report::from_errno(errno)
                       .context(fmt::format("Failed to set permissions on {}", path.string()))
                       .context(secure_error));
  }
  // The data must reach the disk before the rename, or a crash could leave the final name pointing
  // at an empty or partial file.
  if (::fsync(fd) != 0) return give_up(Report::from_errno(errno).context(write_error));
  ::close(fd);
  // Readers see either the old policy or the whole new one. If the destination is a link, rename
  // replaces the link and leaves its target alone.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(Report::from_errno(err).context(write_error));
  }
  return {};
}

// The root's copy: the bytes read once from the user's file, written without following
// a link at the destination, mode 0644.
Status install_root_copy(const std::filesystem::path& dest, std::string_view bytes) {
  // O_NOFOLLOW makes the open fail when dest is a link. The mode given here applies only to a
  // newly created file and is cut by the umask, which is why fchmod follows.
  const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(Report::from_errno(errno).context("Failed to install root certificate"));
  if (auto written = fs::write_all(fd, bytes); !written) {
    ::close(fd);
    return fail(std::move(written).error().context("Failed to install root certificate"));
  }
  if (::fchmod(fd, 0644) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(Report::from_errno(err)
                    .context(fmt::format("Failed to set permissions on {}", dest.string()))
                    .context("Failed to secure installed root certificate"));
  }
  // Some filesystems report a delayed write error only at close, so its result counts as part of
  // the write.
  if (::close(fd) != 0) return fail(Report::from_errno(errno).context("Failed to install root certificate"));
  return {};
}

// A file that is already gone counts as success, so a removal can be repeated. unlink acts on a
// link itself and not on its target.
Status remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail(Report::from_errno(errno).context(fmt::format("Failed to remove {}", path.string())));
  }
  return {};
}

}  // namespace

// ---- places ----

std::filesystem::path TrustPlaces::ca_dir() const { return under_root(system_root, kSystemCaDir); }
std::filesystem::path TrustPlaces::policy_dir() const { return under_root(system_root, kFirefoxPolicyDir); }
std::filesystem::path TrustPlaces::policy_path() const { return under_root(system_root, kFirefoxPolicyFile); }
// Keeps the order of kP11KitTrustModules, which matters because the policy renderer takes the
// first candidate that exists.
std::vector<std::filesystem::path> TrustPlaces::p11kit_candidates() const {
  std::vector<std::filesystem::path> out;
  for (auto p : kP11KitTrustModules) out.push_back(under_root(system_root, p));
  return out;
}
std::filesystem::path TrustPlaces::temporary_dir() const {
  if (temp_dir) return *temp_dir;
  const char* tmpdir = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty is treated as unset.
  return tmpdir != nullptr && *tmpdir != '\0' ? std::filesystem::path(tmpdir) : std::filesystem::path("/tmp");
}
// The fingerprint is part of the file name, so each root has its own copy: "AB12..." gives
// "tarvion-ca-ab12....crt". Installing and checking both build the name here, which keeps them in
// agreement.
std::filesystem::path TrustPlaces::installed_root_path(std::string_view fingerprint) const {
  return ca_dir() / fmt::format("{}-{}.crt", kCaFilePrefix, text::ascii_lower(fingerprint));
}
Result<std::vector<std::filesystem::path>> TrustPlaces::browser_db_candidates() const {
  const auto home_dir = home ? home : base_dirs::home_dir();
  const auto data = user_data_dir ? user_data_dir : base_dirs::data_dir();
  // Both directories have to resolve, even though browser_db_dir ends up choosing one of them.
  if (!home_dir || !data) return fail("Failed to resolve base directories");
  // A relative path would make the database location depend on the working directory.
  if (!home_dir->is_absolute() || !data->is_absolute()) {
    return fail(fmt::format("the home directory {} and the data directory {} must be absolute paths",
                            home_dir->string(), data->string()));
  }
  return std::vector<std::filesystem::path>{*home_dir / ".pki" / "nssdb", *data / "pki" / "nssdb"};
}

// ---- small operations ----

Result<bool> current_user_is_root() {
  process::Command id;
  id.program = "id";
  id.args = {"-u"};
  auto out = process::run(id);
  if (!out) return fail(std::move(out).error().context("Failed to determine current user"));
  if (!out->status.success()) return fail("Failed to determine current user");
  const std::string uid = text::to_utf8_lossy(out->stdout_text);
  // id ends its output with a newline, so "0\n" has to be trimmed before the comparison.
  return text::trim(uid) == "0";
}

// The digest is taken over the decoded DER, so different line wrapping gives the same fingerprint.
// The text should hold one certificate and nothing else: whatever stands outside the markers,
// apart from line ends, is passed to the decoder too.
Result<std::string> cert_fingerprint_sha1_of_text(std::string_view pem_text) {
  std::string rest(pem_text);
  for (std::string_view marker : {"-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----"}) {
    // The search resumes at the same position, because the erase moved the following text there.
    for (auto at = rest.find(marker); at != std::string::npos; at = rest.find(marker, at))
      rest.erase(at, marker.size());
  }
  std::string joined;
  for (char c : rest) {
    if (c != '\n' && c != '\r') joined += c;
  }
  auto der = pem::base64_decode(joined, false);
  if (!der) return fail(Report("invalid base64").context("Failed to decode certificate PEM"));
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(der->data(), der->size(), digest);
  std::string hex;
  // Two digits per byte keep leading zeros, so 20 bytes give exactly 40 digits, the length
  // is_tarvion_browser_db_nickname requires.
  for (unsigned char b : digest) hex += fmt::format("{:02X}", b);
  return hex;
}

Result<std::string> cert_fingerprint_sha1(const std::filesystem::path& cert_path) {
  // A link is followed here, unlike in root_fingerprint and install_root_linux, which pass
  // O_NOFOLLOW.
  auto text = read_bytes(cert_path, 0);
  if (!text || !text::is_utf8(*text)) {
    return fail((text ? Report("stream did not contain valid UTF-8") : std::move(text).error())
                    .context("Failed to read root certificate"));
  }
  return cert_fingerprint_sha1_of_text(*text);
}

std::string shell_quote_str(std::string_view word) { return text::shell_quoted(word); }

std::string shell_quote_path(const std::filesystem::path& path) {
  return shell_quote_str(text::to_utf8_lossy(path.native()));
}

bool is_tarvion_firefox_certificate_policy_entry(std::string_view entry, const TrustPlaces& places) {
  const std::string prefix = fmt::format("{}/{}-", text::to_utf8_lossy(places.ca_dir().native()), kCaFilePrefix);
  // The size test keeps the prefix and ".crt" from overlapping. The part between them is not
  // checked, so entries left by earlier roots match as well as the current one.
  return entry.size() >= prefix.size() + 4 && entry.substr(0, prefix.size()) == prefix &&
         entry.substr(entry.size() - 4) == ".crt";
}

// ---- the policy document ----

Result<nlohmann::json> parse_linux_firefox_policy(std::string_view text) {
  auto doc = json_record::parse_tree(text);
  if (!doc) {
    // The nesting-limit error keeps its own report; every other parse failure is reduced to
    // "invalid JSON".
    Report cause = json_record::exceeds_nesting(doc.error()) ? std::move(doc).error() : Report("invalid JSON");
    return fail(std::move(cause).context("Failed to parse Firefox policies"));
  }
  // Valid JSON such as an array or a number is refused here, because the callers go on to look up
  // and insert keys.
  if (!doc->is_object()) return fail("Firefox policies must be a JSON object");
  return std::move(*doc);
}

// Edits only our own entries and carries every other setting over. Since our old Install entries
// are dropped before the new one is appended, rendering the result again with the same arguments
// gives the same text.
Result<std::string> render_linux_firefox_policy_with_tarvion(const std::optional<std::string>& existing,
                                                             const std::filesystem::path& installed_path,
                                                             const TrustPlaces& places) {
  nlohmann::json doc = nlohmann::json::object();
  if (existing) {
    TRY(doc, parse_linux_firefox_policy(*existing));
  }
  TRY(auto* policies, object_member(doc, "policies", "Firefox policies.policies must be a JSON object"));
  TRY(auto* certificates,
      object_member(*policies, "Certificates", "Firefox Certificates policy must be a JSON object"));
  auto install = certificates->find("Install");
  if (install == certificates->end()) install = certificates->emplace("Install", nlohmann::json::array()).first;
  if (!install->is_array()) return fail("Firefox Certificates.Install policy must be an array");
  nlohmann::json kept = nlohmann::json::array();
  // Filters out our earlier entries and keeps the others in order. For example, ["/a.pem",
  // "<ca_dir>/tarvion-ca-old.crt"] becomes ["/a.pem", installed_path]. Entries can be moved out
  // because the whole array is replaced afterwards.
  for (auto& entry : *install) {
    if (entry.is_string() && is_tarvion_firefox_certificate_policy_entry(entry.get_ref<const std::string&>(), places))
      continue;
    kept.push_back(std::move(entry));
  }
  kept.push_back(text::to_utf8_lossy(installed_path.native()));
  *install = std::move(kept);

  // Registers only the first module present. When none exists, SecurityDevices is neither created
  // nor changed.
  for (const auto& module : places.p11kit_candidates()) {
    if (!std::filesystem::exists(module)) continue;
    TRY(auto* devices,
        object_member(*policies, "SecurityDevices", "Firefox SecurityDevices policy must be a JSON object"));
    TRY(auto* add, object_member(*devices, "Add", "Firefox SecurityDevices.Add policy must be a JSON object"));
    (*add)[std::string(kSecurityDeviceName)] = text::to_utf8_lossy(module.native());
    break;
  }
  return serialize_policy(doc);
}

// Undoes the rendering above and prunes containers left empty, from the inside out. A policy
// holding only our Install entry loses Install, then Certificates, then policies, and the empty
// document yields nullopt, which tells the caller to delete the file.
Result<std::optional<std::string>> render_linux_firefox_policy_without_tarvion(
    const std::optional<std::string>& existing, const TrustPlaces& places) {
  if (!existing) return std::optional<std::string>();
  TRY(auto doc, parse_linux_firefox_policy(*existing));
  // A file that was already "{}" held nothing of ours, so it is written back and not reported for
  // deletion.
  if (doc.empty()) {
    TRY(auto text, serialize_policy(doc));
    return std::optional<std::string>(std::move(text));
  }
  auto policies = doc.find("policies");
  // Sections of an unexpected type are skipped, where the adding renderer returns an error: there
  // can be no entry of ours inside them, and they should not block the removal.
  if (policies != doc.end() && policies->is_object()) {
    auto certificates = policies->find("Certificates");
    if (certificates != policies->end() && certificates->is_object()) {
      auto install = certificates->find("Install");
      if (install != certificates->end() && install->is_array()) {
        nlohmann::json kept = nlohmann::json::array();
        for (auto& entry : *install) {
          if (entry.is_string() &&
              is_tarvion_firefox_certificate_policy_entry(entry.get_ref<const std::string&>(), places))
            continue;
          kept.push_back(std::move(entry));
        }
        // Looks at the filtered result, so an Install list that was empty to begin with is erased
        // too.
        if (kept.empty())
          certificates->erase(install);
        else
          *install = std::move(kept);
      }
      // Goes only when no other key remains; certificate settings made by someone else keep the
      // section alive.
      if (certificates->empty()) policies->erase(certificates);
    }
    auto devices = policies->find("SecurityDevices");
    if (devices != policies->end() && devices->is_object()) {
      auto add = devices->find("Add");
      if (add != devices->end() && add->is_object()) {
        // Removed by device name, whatever module path it points to; other devices stay.
        add->erase(std::string(kSecurityDeviceName));
        if (add->empty()) devices->erase(add);
      }
      if (devices->empty()) policies->erase(devices);
    }
    if (policies->empty()) doc.erase(policies);
  }
  if (doc.empty()) return std::optional<std::string>();
  TRY(auto text, serialize_policy(doc));
  return std::optional<std::string>(std::move(text));
}

// On success the caller owns the file and has to unlink it; on failure nothing is left behind.
// O_EXCL together with the pid and serial in the name keeps it from reusing a file that is already
// in the shared temporary directory.
Result<std::filesystem::path> write_linux_firefox_policy_tempfile(std::string_view text, const TrustPlaces& places) {
  const auto path = places.temporary_dir() / fmt::format("tarvion-firefox-policies-{}-{}.json", ::getpid(),
                                                         fresh_serial_number({places.policy_path().native()}));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(Report::from_errno(errno).context("Failed to write temporary Firefox policy file"));
  if (auto written = fs::write_all(fd, text); !written) {
    ::close(fd);
    ::unlink(path.c_str());
    return fail(std::move(written).error().context("Failed to write temporary Firefox policy file"));
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return fail(Report::from_errno(err).context("Failed to write temporary Firefox policy file"));
  }
  return path;
}

// ---- checks, installation and removal ----

Result<bool> CertManager::is_root_installed() const { return is_root_installed(TrustPlaces{}); }

// Anything missing on the way gives false, while an unreadable certificate or a malformed policy
// gives an error. The installed copy is checked by name only, and that name carries the
// fingerprint, so a copy of an earlier root does not count.
Result<bool> CertManager::is_root_installed(const TrustPlaces& places) const {
  if (!exists_no_follow(root_cert_path)) return false;
  TRY(auto fingerprint, cert_fingerprint_sha1(root_cert_path));
  const auto installed = places.installed_root_path(fingerprint);
  if (!exists_no_follow(installed)) return false;
  TRY(auto policy, read_policy(places));
  if (!policy) return false;
  TRY(auto doc, parse_linux_firefox_policy(*policy));
  const auto policies = doc.find("policies");
  if (policies == doc.end() || !policies->is_object()) return false;
  const auto certificates = policies->find("Certificates");
  if (certificates == policies->end() || !certificates->is_object()) return false;
  const auto install = certificates->find("Install");
  if (install == certificates->end() || !install->is_array()) return false;
  // Has to be formed just as the renderer forms its entry, from the same path with the same UTF-8
  // conversion, or the exact comparison below would miss it.
  const std::string wanted = text::to_utf8_lossy(installed.native());
  for (const auto& entry : *install) {
    if (entry.is_string() && entry.get_ref<const std::string&>() == wanted) return true;
  }
  return false;
}

// Failing to start the command and a non-zero exit are reported with different messages; only the
// first has an underlying cause to attach.
Status refresh_linux_ca_store() {
  auto status = process::run_inherited("update-ca-certificates", {});
  if (!status) return fail(std::move(status).error().context("Failed to refresh system CA certificates"));
  if (!status->success()) return fail("System CA certificate refresh failed");
  return {};
}

Status remove_tarvion_ca_files(const TrustPlaces& places) {
  const auto dir = places.ca_dir();
  struct stat st {};
  // No directory means nothing to remove. Other lstat errors fall through and are reported when
  // the directory is opened.
  if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) return {};
  auto listing = fs::DirListing::open(dir);
  if (!listing) return fail(std::move(listing).error().context("Failed to read CA certificate directory"));
  auto names = listing->names();
  if (!names) return fail(std::move(names).error().context("Failed to inspect CA certificate entry"));
  const std::string prefix = fmt::format("{}-", kCaFilePrefix);
  for (const auto& name : *names) {
    // The same shape as the policy entry test, applied to bare names. The prefix "tarvion-ca-" has
    // 11 characters, so the shortest name that matches has 15; the size test also keeps substr in
    // range.
    if (!text::is_utf8(name) || name.size() < prefix.size() + 4 || name.rfind(prefix, 0) != 0 ||
        name.substr(name.size() - 4) != ".crt")
      continue;
    TRY_VOID(remove_file(dir / name));
  }
  return {};
}

// A failure while reading, fingerprinting or rendering returns before the system is touched. After
// that, root does the steps here, while any other user gets the corresponding steps as one shell
// line.
Status install_root_linux(const std::filesystem::path& root_cert_path, const TrustPlaces& places) {
  TRY(const bool root, current_user_is_root());
  // Everything is read and rendered as the calling user before anything changes. The
  // certificate is read once, without following a link, and those bytes are installed.
  auto root_text = read_bytes(root_cert_path, O_NOFOLLOW);
  if (!root_text || !text::is_utf8(*root_text)) {
    return fail((root_text ? Report("stream did not contain valid UTF-8") : std::move(root_text).error())
                    .context("Failed to read root certificate"));
  }
  TRY(auto fingerprint, cert_fingerprint_sha1_of_text(*root_text));
  const auto installed = places.installed_root_path(fingerprint);
  TRY(auto existing, read_policy(places));
  TRY(auto policy_text, render_linux_firefox_policy_with_tarvion(existing, installed, places));

  if (root) {
    TRY_VOID(with_context(fs::create_dir_all(places.ca_dir()), "Failed to create CA certificate directory"));
    TRY_VOID(with_context(fs::create_dir_all(places.policy_dir()), "Failed to create Firefox policies directory"));
    // Must come before the new copy is written: the new file matches the same name pattern and
    // would be deleted with the old ones.
    TRY_VOID(remove_tarvion_ca_files(places));
    TRY_VOID(install_root_copy(installed, *root_text));
    // Written after the certificate is in place, so the new policy does not name a file that has
    // yet to be created.
    TRY_VOID(replace_root_owned_file(places.policy_path(), policy_text, "Failed to write Firefox policies",
                                     "Failed to secure Firefox policies"));
    // Last, because update-ca-certificates builds the system store from what is in the CA
    // directory at that moment.
    return refresh_linux_ca_store();
  }

  // Written as the calling user; the elevated shell then only has to install it at the policy
  // path.
  TRY(auto tmp, write_linux_firefox_policy_tempfile(policy_text, places));
  const auto ca_dir = text::to_utf8_lossy(places.ca_dir().native());
  // The order matches the root branch: create directories, drop old copies, copy the certificate,
  // put the policy in place with mode 0644, refresh the store. A failing command keeps the later
  // ones from running.
  const std::string line = fmt::format(
      "mkdir -p {0} {1} && rm -f {0}/{2}-*.crt && cp {3} {4} && install -m 0644 {5} {6} && update-ca-certificates",
      ca_dir, text::to_utf8_lossy(places.policy_dir().native()), kCaFilePrefix, shell_quote_path(root_cert_path),
      shell_quote_path(installed), shell_quote_path(tmp), shell_quote_path(places.policy_path()));
  auto status = run_pkexec_shell(line);
  if (!status) return fail(std::move(status).error().context("Failed to install root cert"));
  ::unlink(tmp.c_str());
  // A dismissed authorization and a failed command in the line both end up here as a non-zero
  // exit.
  if (!status->success()) return fail("Root cert install failed");
  return {};
}

// ---- the user's NSS database ----

namespace {

// Returned in place of the general run error when the program cannot be found, so the user learns
// which package to install.
constexpr const char* kCertutilMissing = "certutil is not installed (Debian package libnss3-tools)";

struct DbState {
  bool directory = false;  // the directory exists
  bool database = false;   // it holds a database (cert9.db, or the legacy cert8.db)
};

// What is at a database directory; a directory of another user is refused: the program
// never edits a database that is not the calling user's own.
Result<DbState> inspect_db_dir(const std::filesystem::path& dir) {
  struct stat st {};
  // Follows links, so the type and owner checked below are those of the directory the link leads
  // to.
  if (::stat(dir.c_str(), &st) != 0) {
    // ENOTDIR means a parent in the path is not a directory; as with ENOENT, there is no database
    // there.
    if (errno == ENOENT || errno == ENOTDIR) return DbState{};
    return fail(Report::from_errno(errno).context(fmt::format("Failed to inspect {}", dir.string())));
  }
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} is not a directory", dir.string()));
  // Compared with the effective user, so a process running as root is refused on an ordinary
  // user's database.
  if (st.st_uid != ::geteuid()) return fail(fmt::format("{} belongs to another user", dir.string()));
  // An existing directory without either file gives {true, false}: the installer then creates a
  // database but makes no directory.
  return DbState{true, exists_no_follow(dir / "cert9.db") || exists_no_follow(dir / "cert8.db")};
}

// Runs certutil on one database ("sql:<dir>"), output captured; a non-zero exit is an
// error with certutil's own words.
Result<std::string> run_certutil(const std::filesystem::path& dir, std::vector<std::string> args) {
  // The arguments go to certutil as a list, without a shell, so a nickname with spaces stays one
  // argument. The "sql:" prefix selects the SQLite format, whose certificates are kept in
  // cert9.db.
  process::Command c;
  c.program = "certutil";
  c.args = std::move(args);
  c.args.push_back("-d");
  c.args.push_back("sql:" + dir.string());
  auto out = process::run(c);
  if (!out) {
    const auto* spawn = out.error().find<process::SpawnErrorDetail>();
    if (spawn != nullptr && spawn->not_found()) return fail(kCertutilMissing);
    return fail(std::move(out).error().context("Failed to run certutil"));
  }
  if (!out->status.success()) {
    std::string detail(text::trim(text::to_utf8_lossy(out->stderr_text)));
    // When certutil printed nothing to stderr, the exit status serves as the explanation.
    if (detail.empty()) detail = out->status.describe();
    return fail(fmt::format("certutil failed: {}", detail));
  }
  return text::to_utf8_lossy(out->stdout_text);
}

Result<std::vector<std::pair<std::string, std::string>>> list_db(const std::filesystem::path& dir) {
  TRY(auto listing, run_certutil(dir, {"-L"}));
  return parse_certutil_listing(listing);
}

// Refuses a link at the root certificate's path. The upper-case result can go straight into
// browser_db_nickname.
Result<std::string> root_fingerprint(const std::filesystem::path& root_cert_path) {
  auto root_text = read_bytes(root_cert_path, O_NOFOLLOW);
  if (!root_text || !text::is_utf8(*root_text)) {
    return fail((root_text ? Report("stream did not contain valid UTF-8") : std::move(root_text).error())
                    .context("Failed to read root certificate"));
  }
  return cert_fingerprint_sha1_of_text(*root_text);
}

bool ssl_trusted(std::string_view flags) {
  // Only the first of the three comma-separated fields is about SSL: "C,," and "CT,C,C" pass,
  // ",C," does not. Without a comma the whole text is searched.
  const std::string_view ssl = flags.substr(0, flags.find(','));
  return ssl.find('C') != std::string_view::npos;
}

// Deletes every entry of ours but `keep` from one database.
Status remove_our_entries(const std::filesystem::path& dir, std::string_view keep) {
  // The listing is complete before the first deletion, so the loop does not depend on a database
  // that is changing. The first failed deletion ends it, leaving later entries in place.
  TRY(auto entries, list_db(dir));
  for (const auto& [nickname, flags] : entries) {
    if (nickname == keep || !is_tarvion_browser_db_nickname(nickname)) continue;
    TRY_VOID(run_certutil(dir, {"-D", "-n", nickname}));
  }
  return {};
}

// What this run made for a new database, removed again when the root could not be
// added: the database files that were not there before, then the directories made.
struct MadeDb {
  std::vector<std::filesystem::path> files;
  std::vector<std::filesystem::path> dirs;  // outermost first
  void remove() const {
    // Errors are ignored: a listed file may never have been created if certutil failed early.
    for (const auto& f : files) ::unlink(f.c_str());
    // Innermost first, since a directory can go only once it is empty. rmdir refuses a non-empty
    // one, so anything another program put there in the meantime survives.
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) ::rmdir(it->c_str());
  }
};

}  // namespace

std::string browser_db_nickname(std::string_view fingerprint) {
  return fmt::format("{}{}", kBrowserDbNicknamePrefix, fingerprint);
}

bool is_tarvion_browser_db_nickname(std::string_view nickname) {
  // The prefix has 22 characters, so one of our nicknames has exactly 62. The strict form matters
  // because remove_our_entries deletes whatever passes: a user's own certificate with a similar
  // name must fail the test.
  if (nickname.size() != kBrowserDbNicknamePrefix.size() + 40 || !nickname.starts_with(kBrowserDbNicknamePrefix))
    return false;
  for (char c : nickname.substr(kBrowserDbNicknamePrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Splits each line at its last space, because nicknames themselves contain spaces. "Tarvion Local
// Root CA AB...12    C,,  " is trimmed, gives the flags "C,,", and the padding before them is
// trimmed off the nickname.
std::vector<std::pair<std::string, std::string>> parse_certutil_listing(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline uses up the rest of the text, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    line = text::trim(line);
    const auto space = line.find_last_of(' ');
    // Also drops certutil's second heading, "SSL,S/MIME,JAR/XPI": it has two commas like real
    // flags, but after trimming it is a single word.
    if (space == std::string_view::npos) continue;
    // Entries end in the three trust fields ("C,,"); the two heading lines do not.
    const std::string_view flags = line.substr(space + 1);
    // Counts commas and not letters, since a trust field may be empty.
    if (std::count(flags.begin(), flags.end(), ',') != 2) continue;
    const std::string_view nickname = text::trim(line.substr(0, space));
    if (nickname.empty()) continue;
    out.emplace_back(std::string(nickname), std::string(flags));
  }
  return out;
}

Result<std::filesystem::path> browser_db_dir(const TrustPlaces& places) {
  TRY(auto candidates, places.browser_db_candidates());
  struct stat st {};
  // Follows links, and a plain file at the first place does not count. Nothing is created here;
  // the caller may receive a directory that does not exist yet.
  const bool preferred = ::stat(candidates.front().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  return preferred ? candidates.front() : candidates.back();
}

Result<bool> is_root_in_browser_db(const std::filesystem::path& root_cert_path, const TrustPlaces& places) {
  TRY(auto fingerprint, root_fingerprint(root_cert_path));
  TRY(auto dir, browser_db_dir(places));
  const auto context = fmt::format("Failed to read the browser certificate database {}", dir.string());
  TRY(auto state, with_context(inspect_db_dir(dir), context));
  // Returns before certutil is run, so the answer is false and not an error on a system without
  // certutil when there is no database.
  if (!state.database) return false;
  TRY(auto entries, with_context(list_db(dir), context));
  const auto nickname = browser_db_nickname(fingerprint);
  for (const auto& [name, flags] : entries) {
    // The nickname alone is not enough: an entry for this root whose SSL trust was taken away
    // counts as not installed.
    if (name == nickname && ssl_trusted(flags)) return true;
  }
  return false;
}

// Makes sure a database exists, adds the root, then removes older roots. Until the root is added,
// each failure undoes what this call created; with an existing database made stays empty and the
// undo does nothing.
Status install_root_browser_db(const std::filesystem::path& root_cert_path, const TrustPlaces& places) {
  TRY(auto fingerprint, root_fingerprint(root_cert_path));
  TRY(auto dir, browser_db_dir(places));
  const auto context =
      fmt::format("Failed to add the root certificate to the browser certificate database {}", dir.string());
  TRY(auto state, with_context(inspect_db_dir(dir), context));
  MadeDb made;
  if (!state.database) {
    if (!state.directory) {
      // Collects the missing directories by walking upwards, and has to do so before they are
      // created. If only /home/u exists, the path /home/u/.pki/nssdb yields /home/u/.pki and then
      // /home/u/.pki/nssdb. The parent_path test ends the walk at the filesystem root.
      for (auto p = dir; !exists_no_follow(p) && p != p.parent_path(); p = p.parent_path())
        made.dirs.insert(made.dirs.begin(), p);
      // Creation can fail halfway; made lists every directory that was missing, so those already
      // created are removed.
      if (auto created = fs::create_dir_all(dir); !created) {
        made.remove();
        return fail(std::move(created).error().context(context));
      }
      // Applies to the database directory itself; parents created along the way keep the mode they
      // were made with.
      if (::chmod(dir.c_str(), 0700) != 0) {
        const int err = errno;
        made.remove();
        return fail(Report::from_errno(err).context(context));
      }
    }
    // Recorded before certutil creates them, and only when absent, so the undo cannot delete a key
    // store or module list that was already there.
    for (const char* name : {"cert9.db", "key4.db", "pkcs11.txt"}) {
      if (!exists_no_follow(dir / name)) made.files.push_back(dir / name);
    }
    if (auto created = run_certutil(dir, {"-N", "--empty-password"}); !created) {
      made.remove();
      return fail(std::move(created).error().context(context));
    }
  }
  const auto nickname = browser_db_nickname(fingerprint);
  // "C,," trusts the root as an issuer of server certificates and gives it no trust for e-mail or
  // code signing.
  if (auto added = run_certutil(
          dir, {"-A", "-n", nickname, "-t", "C,,", "-i", std::filesystem::absolute(root_cert_path).string()});
      !added) {
    made.remove();
    return fail(std::move(added).error().context(context));
  }
  // Earlier roots go only after the new one is in, so a failed addition leaves the old trust
  // working. If a deletion fails here, the error is returned but the new root stays.
  return with_context(remove_our_entries(dir, nickname), context);
}

Status remove_root_browser_db(const TrustPlaces& places) {
  TRY(auto candidates, places.browser_db_candidates());
  // Covers both candidates and not only the one browser_db_dir would choose, since an entry may
  // sit in the other. An error on the first ends the pass before the second.
  for (const auto& dir : candidates) {
    const auto context =
        fmt::format("Failed to remove the root certificate from the browser certificate database {}", dir.string());
    TRY(auto state, with_context(inspect_db_dir(dir), context));
    if (!state.database) continue;
    // The empty keep matches no listed nickname, because the parser drops empty ones, so all of
    // our entries are deleted.
    TRY_VOID(with_context(remove_our_entries(dir, ""), context));
  }
  return {};
}

// Leaves the browser databases alone; remove_root_browser_db handles those. A policy that cannot
// be read or parsed stops the removal before anything has changed.
Status uninstall_certs(const std::filesystem::path& base_dir, const TrustPlaces& places) {
  TRY(const bool root, current_user_is_root());
  TRY(auto existing, read_policy(places));
  TRY(auto policy_text, render_linux_firefox_policy_without_tarvion(existing, places));
  if (root) {
    if (!policy_text) {
      TRY_VOID(remove_file(places.policy_path()));
    } else {
      TRY_VOID(replace_root_owned_file(places.policy_path(), *policy_text, "Failed to write Firefox policies",
                                       "Failed to secure Firefox policies"));
    }
    TRY_VOID(remove_tarvion_ca_files(places));
    TRY_VOID(refresh_linux_ca_store());
    // The file set goes last, so when an earlier step fails it is still on disk and the removal
    // can be run again.
    return cleanup_cert_files(base_dir);
  }

  // Set only when a policy text has to be written back; when the policy file is to be deleted
  // there is no temporary file to clean up.
  std::optional<std::filesystem::path> tmp;
  std::string policy_part;
  if (!policy_text) {
    policy_part = fmt::format("rm -f {}", shell_quote_path(places.policy_path()));
  } else {
    TRY_VOID(with_context(fs::create_dir_all(places.policy_dir()), "Failed to create Firefox policies directory"));
    TRY(tmp, write_linux_firefox_policy_tempfile(*policy_text, places));
    policy_part = fmt::format("install -m 0644 {} {}", shell_quote_path(*tmp), shell_quote_path(places.policy_path()));
  }
  // If no copy matches, the shell passes the pattern on literally and rm -f ignores the missing
  // name, so the chain continues.
  const std::string line = fmt::format("rm -f {}/{}-*.crt && {} && update-ca-certificates",
                                       text::to_utf8_lossy(places.ca_dir().native()), kCaFilePrefix, policy_part);
  auto status = run_pkexec_shell(line);
  // Comes before the status checks so that the temporary file is removed on every outcome.
  if (tmp) ::unlink(tmp->c_str());
  if (!status) return fail(std::move(status).error().context("Failed to remove CA certificates"));
  if (!status->success()) return fail("Failed to remove CA certificates");
  // Reached only after the elevated line succeeded; the file set is then deleted with the calling
  // user's own rights.
  return cleanup_cert_files(base_dir);
}

}  // namespace tarvion::certs
