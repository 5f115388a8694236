// The node program's installation: the pinned Kubo release, checked and unpacked
// under the data directory (declared in ipfs.hpp).

#include "ipfs/ipfs.hpp"

#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <random>
#include <system_error>
#include <utility>

namespace tarvion::ipfs {

// ============================================================================
// Node program installation
// ============================================================================

namespace {

constexpr std::string_view kKuboInstallLog = "tarvion::ipfs";

namespace stdfs = std::filesystem;

/// Whether something exists at `path`, following symbolic links (a dangling link
/// counts as nothing).
std::optional<stdfs::file_status> existing_status(const stdfs::path& path) {
  // The error_code overload keeps this from throwing. A failed lookup, for instance one without
  // permission to search a parent directory, is reported the same way as an absent path.
  std::error_code ec;
  auto st = stdfs::status(path, ec);
  if (ec || !stdfs::exists(st)) return std::nullopt;
  return st;
}

// Returns the digest as hex text. The buffer has room for the largest digest OpenSSL supports, and
// `size` receives the number of bytes actually written: 64 for SHA-512, so the text is 128 digits
// long.
std::string sha512_hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha512(), nullptr);
  return text::to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), size));
}

/// Outcome of looking at the installed copy before a download.
enum class Installed { reuse, replace };

/// Steps before the download: directories, the installed copy's version, removal of a
/// stale copy. Blocking.
Result<Installed> prepare_install(const stdfs::path& bin_dir, const stdfs::path& downloads_dir,
                                  const stdfs::path& exe) {
  // Both directories are created before the installed copy is examined, so they exist even when
  // the outcome is `reuse`.
  if (auto made = fs::create_dir_all(bin_dir); !made)
    return fail(std::move(made).error().context("Failed to create kubo bin dir"));
  if (auto made = fs::create_dir_all(downloads_dir); !made)
    return fail(std::move(made).error().context("Failed to create kubo download dir"));

  // The status follows links, so a link to a regular file takes the version check below. The
  // removal then deletes the link itself, not the file it points to.
  const auto st = existing_status(exe);
  if (!st) return Installed::replace;
  if (stdfs::is_regular_file(*st)) {
    // A program that cannot be run at all ends the installation with that error. A program that
    // runs but yields no version comes back as an empty optional and is replaced.
    TRY(auto version, installed_kubo_version(exe));
    if (!version) {
      // Both sides are normalized, so an installed "0.41.0" matches a pinned "v0.41.0" and is
      // kept.
      log::info(kKuboInstallLog, "Replacing cached Kubo binary because installed version could not be determined");
    } else if (normalized_kubo_version(*version) == normalized_kubo_version(kKuboVersion)) {
      log::info(kKuboInstallLog, "Using cached Kubo {}", *version);
      return Installed::reuse;
    } else {
      log::info(kKuboInstallLog, "Replacing cached Kubo {} with {}", *version, kKuboVersion);
    }
    std::error_code ec;
    stdfs::remove(exe, ec);
    if (ec) return fail(Report::from_error_code(ec).context("Failed to remove stale kubo binary"));
  } else {
    // Whatever is not a regular file, typically a directory, would block the later rename onto
    // this path, so it is removed with its content.
    std::error_code ec;
    stdfs::remove_all(exe, ec);
    if (ec) return fail(Report::from_error_code(ec).context("Failed to remove stale kubo directory"));
  }
  return Installed::replace;
}

/// A member name that stays inside the extraction directory: relative, no "..".
bool stays_inside(std::string_view name) {
  // Tests the name one component at a time instead of searching for the text "..": "a/../b" is
  // refused at its second component, while "a..b" is accepted. An empty name is refused too.
  if (name.empty() || name.front() == '/') return false;
  while (!name.empty()) {
    const auto slash = name.find('/');
    if (name.substr(0, slash) == "..") return false;
    // Without a further slash this was the last component. A name with a trailing slash such as
    // "dir/" ends through the loop condition instead, because nothing remains after the slash.
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return true;
}

// The two deleters let unique_ptr release the libarchive handles on each early return of
// extract_tar_gz. Reader and writer need different free functions, hence two types.
struct ArchiveReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct ArchiveWriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

Report archive_report(archive* a) {
  // libarchive returns null when no message was recorded for the handle, so a fallback text is
  // needed.
  const char* text = archive_error_string(a);
  return Report(text != nullptr ? text : "unknown archive error");
}

}  // namespace

// Moves entries one by one from a reader over `data` to a writer that creates them on disk. Names
// and links are checked before an entry is written, but entries already written stay in `dir` when
// a later one fails. install_archive therefore clears its extraction directory before unpacking.
Status extract_tar_gz(std::string_view data, const stdfs::path& dir) {
  std::unique_ptr<archive, ArchiveReadDeleter> in(archive_read_new());
  std::unique_ptr<archive, ArchiveWriteDeleter> out(archive_write_disk_new());
  if (!in || !out) return fail("cannot allocate the archive reader");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Only modification times are requested explicitly. Permission bits remain subject to the
  // process umask, and the installed program gets its final mode from set_ipfs_permissions.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME);
  if (archive_read_open_memory(in.get(), data.data(), data.size()) != ARCHIVE_OK) return fail(archive_report(in.get()));

  while (true) {
    archive_entry* entry = nullptr;
    const int got = archive_read_next_header(in.get(), &entry);
    if (got == ARCHIVE_EOF) break;
    // libarchive's status codes are negative for trouble and fall with severity. Comparing with
    // ARCHIVE_WARN lets warnings pass and stops on failed or fatal results; the same test is used
    // for each later call.
    if (got < ARCHIVE_WARN) return fail(archive_report(in.get()));

    const char* raw_name = archive_entry_pathname(entry);
    // A missing name becomes an empty string, which stays_inside refuses.
    const std::string name = raw_name != nullptr ? raw_name : "";
    if (!stays_inside(name)) return fail(fmt::format("archive entry outside the extraction directory: {}", name));
    if (const char* hardlink = archive_entry_hardlink(entry)) {
      if (!stays_inside(hardlink))
        return fail(fmt::format("archive link leaves the extraction directory: {} -> {}", name, hardlink));
      // A hard link names another archive member, so its target needs the same `dir` prefix as the
      // entry itself. Left relative, it would be looked up from the process's working directory.
      archive_entry_copy_hardlink(entry, (dir / hardlink).c_str());
    }
    if (archive_entry_filetype(entry) == AE_IFLNK) {
      // The target is checked but not rewritten, because a symbolic link is resolved from the
      // directory that holds it. The check is stricter than containment: a link "a/b" to "../c" is
      // refused although it would resolve inside.
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !stays_inside(target))
        return fail(fmt::format("archive link leaves the extraction directory: {} -> {}", name,
                                target != nullptr ? target : ""));
    }
    // The disk writer resolves relative names against the working directory, so the checked name
    // is placed under `dir` before the header is written.
    archive_entry_copy_pathname(entry, (dir / name).c_str());

    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) return fail(archive_report(out.get()));
    // Directories, links and empty files carry no data, so the header alone creates them.
    if (archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      while (true) {
        const int r = archive_read_data_block(in.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return fail(archive_report(in.get()));
        // Each block is written at the offset the reader gave, which keeps gaps in sparse files in
        // place.
        if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN)
          return fail(archive_report(out.get()));
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) return fail(archive_report(out.get()));
  }
  // Closing carries out work libarchive defers to the end, such as directory times. Done
  // explicitly, its failure can be reported, which the deleter could not do.
  if (archive_write_close(out.get()) < ARCHIVE_WARN) return fail(archive_report(out.get()));
  return {};
}

namespace {

/// Copies `from` (contents and permission bits) to a temporary file beside `to`,
/// flushes it and renames it over `to`. Blocking.
Status install_file(const stdfs::path& from, const stdfs::path& to) {
  const int src = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) return fail(Report::from_errno(errno));
  struct stat st {};
  if (::fstat(src, &st) != 0) {
    // close may overwrite errno, so the original cause is saved first.
    const int err = errno;
    ::close(src);
    return fail(Report::from_errno(err));
  }
  std::random_device random;
  // A rename is atomic only within one file system, so the temporary file shares the target's
  // directory. For a target named "ipfs" and a random value of 0xbeef the name is
  // ".ipfs.tmp-0000beef".
  const auto tmp = to.parent_path() / fmt::format(".{}.tmp-{:08x}", to.filename().string(), random());
  // O_EXCL makes the open fail if the name is already taken. Mode 0600 keeps the partial copy
  // private until the source's mode is applied.
  const int dst = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (dst < 0) {
    const int err = errno;
    ::close(src);
    return fail(Report::from_errno(err));
  }
  // Usable only while both descriptors are open. The error number arrives by value, so errno has
  // been read before close and unlink can change it.
  auto give_up = [&](int err) {
    ::close(src);
    ::close(dst);
    ::unlink(tmp.c_str());
    return fail(Report::from_errno(err));
  };
  std::array<char, 1 << 16> buffer{};
  while (true) {
    const ssize_t n = ::read(src, buffer.data(), buffer.size());
    // A signal arriving before data was transferred is no failure, so the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return give_up(errno);
    if (n == 0) break;
    std::size_t done = 0;
    // write may accept fewer bytes than offered. If 65536 bytes were read and the first write
    // takes 40000, the next pass offers the remaining 25536 from offset 40000.
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(dst, buffer.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return give_up(errno);
      done += static_cast<std::size_t>(w);
    }
  }
  // The mask drops the file type and keeps the mode bits: 0100755 becomes 0755. fchmod is not
  // subject to the umask. The content is flushed before the rename, so that the final name does
  // not refer to unwritten data after a crash.
  if (::fchmod(dst, st.st_mode & 07777) != 0 || ::fsync(dst) != 0) return give_up(errno);
  ::close(src);
  // From here give_up no longer applies, since it would close the descriptors twice. When close
  // fails the rename is not attempted, and the existing target stays as it was.
  if (::close(dst) != 0 || ::rename(tmp.c_str(), to.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(Report::from_errno(err));
  }
  // The rename is a change to the directory, which the flush of the file does not cover.
  fs::sync_dir(to.parent_path());
  return {};
}

/// Steps after a verified download: keep the archive, unpack it afresh, install the
/// executable. Blocking.
Status install_archive(std::string_view body, const stdfs::path& downloads_dir, const std::string& archive_name,
                       const std::string& extract_name, const stdfs::path& exe) {
  // The caller has to verify `body` first, since nothing here checks it again. The stored archive
  // is a kept copy: unpacking below reads from memory, not from that file.
  if (auto written = fs::write_file_atomic(downloads_dir / archive_name, body); !written)
    return fail(std::move(written).error().context("Failed to write kubo tarball"));

  const auto extract_dir = downloads_dir / extract_name;
  // Leftovers of an earlier extraction must go, because find_ipfs_binary takes the first match it
  // meets and could pick an old program.
  if (existing_status(extract_dir)) {
    std::error_code ec;
    stdfs::remove_all(extract_dir, ec);
    if (ec) return fail(Report::from_error_code(ec).context("Failed to clear kubo extract dir"));
  }
  if (auto made = fs::create_dir_all(extract_dir); !made)
    return fail(std::move(made).error().context("Failed to create kubo extract dir"));
  if (auto unpacked = extract_tar_gz(body, extract_dir); !unpacked)
    return fail(std::move(unpacked).error().context("Failed to extract kubo archive"));

  // Only the program itself leaves the extraction directory; the unpacked tree is left there until
  // the next installation.
  TRY(auto found, find_ipfs_binary(extract_dir));
  if (auto copied = install_file(found, exe); !copied)
    return fail(std::move(copied).error().context("Failed to install kubo binary"));
  return set_ipfs_permissions(exe);
}

}  // namespace

// Computes paths only. prepare_install creates the bin and downloads directories, and
// ensure_repo_initialized creates the repository.
KuboPaths kubo_paths(const std::filesystem::path& data_dir) {
  const auto root = data_dir / "ipfs";
  return KuboPaths{root / "bin", root / "repo", root / "downloads"};
}

// The target is fixed by the compiler's platform macros. A build for another system or processor
// still compiles and reports the error when this is called.
Result<KuboTarget> kubo_platform_target() {
#if defined(__linux__)
  constexpr std::string_view kOs = "linux";
#elif defined(__APPLE__)
  constexpr std::string_view kOs = "darwin";
#else
  constexpr std::string_view kOs = "";
#endif
#if defined(__x86_64__)
  constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__)
  constexpr std::string_view kArch = "arm64";
#else
  constexpr std::string_view kArch = "";
#endif
  if (kOs.empty() || kArch.empty()) return fail("Unsupported platform for Kubo");
  return KuboTarget{kOs, kArch};
}

// Strips surrounding whitespace and then each leading "v", so " v0.41.0" gives "0.41.0". The
// result is a view into the argument and must not outlive it.
std::string_view normalized_kubo_version(std::string_view version) {
  auto trimmed = text::trim(version);
  while (!trimmed.empty() && trimmed.front() == 'v') trimmed.remove_prefix(1);
  return trimmed;
}

Result<std::string> kubo_expected_sha512(std::string_view os, std::string_view arch,
                                         std::span<const KuboChecksum> checksums) {
  // The checksum rows belong to this one release. Changing kKuboVersion without changing this
  // condition and the rows makes the lookup fail for each target, before a download starts.
  if (normalized_kubo_version(kKuboVersion) == "0.41.0") {
    for (const auto& row : checksums) {
      if (row.os == os && row.arch == arch) return std::string(row.sha512);
    }
  }
  return fail(fmt::format("No hardcoded Kubo checksum for version {} target {}-{}", kKuboVersion, os, arch));
}

// Has three outcomes: an error when the program could not be run, an empty optional when it exited
// unsuccessfully or printed nothing, and otherwise the trimmed text. prepare_install relies on the
// difference. Blocks until the program ends.
Result<std::optional<std::string>> installed_kubo_version(const std::filesystem::path& exe) {
  process::Command command;
  command.program = exe.string();
  command.args = {"version", "--number"};
  auto output = process::run(command);
  if (!output) return fail(std::move(output).error().context("Failed to run cached kubo version check"));
  if (!output->status.success()) {
    log::warn(kKuboInstallLog, "Cached kubo version check failed (status: {}). stdout: {} stderr: {}",
              output->status.describe(), trimmed_output(output->stdout_text), trimmed_output(output->stderr_text));
    return std::optional<std::string>{};
  }
  auto version = trimmed_output(output->stdout_text);
  if (version.empty()) return std::optional<std::string>{};
  return std::optional<std::string>{std::move(version)};
}

// Searches depth first, in listing order, and returns the first non-directory named "ipfs". A
// directory of that name is searched, not returned, so "ipfs/ipfs" yields the inner file.
Result<std::filesystem::path> find_ipfs_binary(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!stdfs::is_directory(dir, ec)) return fail("IPFS binary not found after extraction");
  auto listing = fs::DirListing::open(dir);
  if (!listing) return fail(std::move(listing).error().context("Failed to read kubo extract dir"));
  auto names = listing->names();
  if (!names) return fail(std::move(names).error().context("Failed to read kubo extract entry"));
  for (const auto& name : *names) {
    const auto path = dir / name;
    std::error_code kind_ec;
    if (stdfs::is_directory(path, kind_ec)) {
      // An error from a subdirectory, whether no match or an unreadable listing, is dropped so
      // that the remaining entries are still searched.
      if (auto found = find_ipfs_binary(path)) return found;
    } else if (name == "ipfs") {
      return path;
    }
  }
  return fail("IPFS binary not found after extraction");
}

Status set_ipfs_permissions(const std::filesystem::path& exe) {
  struct stat st {};
  // Looking the file up first gives a missing program its own message, distinct from a refused
  // mode change.
  if (::stat(exe.c_str(), &st) != 0) return fail_errno(errno, "Failed to stat kubo binary");
  if (::chmod(exe.c_str(), 0755) != 0) return fail_errno(errno, "Failed to set kubo permissions");
  return {};
}

// Paths and release are taken by value so that they live in the coroutine frame across
// suspensions. `client` is a reference and must outlive the task.
Task<Result<std::filesystem::path>> download_kubo(const http::Client& client, std::filesystem::path bin_dir,
                                                  std::filesystem::path downloads_dir, KuboRelease release) {
  CO_TRY(const auto target, kubo_platform_target());
  const auto archive_name = fmt::format("kubo_{}_{}-{}.tar.gz", kKuboVersion, target.os, target.arch);
  const auto extract_name = fmt::format("kubo_{}_{}-{}", kKuboVersion, target.os, target.arch);
  const auto exe = bin_dir / "ipfs";

  // The lambda may capture locals by reference because this coroutine stays suspended, with its
  // frame intact, until the blocking work is finished.
  CO_TRY(const auto installed, co_await rt::run_blocking([&] { return prepare_install(bin_dir, downloads_dir, exe); }));
  if (installed == Installed::reuse) co_return exe;

  // Looked up before the request, so a target without a checksum costs no download. A stale copy
  // is already gone by now, so a failure from here on leaves no installed program and the next
  // call starts afresh.
  CO_TRY(const auto expected, kubo_expected_sha512(target.os, target.arch, release.checksums));

  http::Request request;
  request.url = fmt::format("{}/{}/{}", release.base_url, kKuboVersion, archive_name);
  auto response = co_await client.send(std::move(request));
  if (!response) {
    // `detail` points into the error, so the flag is taken from it before the error is moved into
    // the report.
    const auto* detail = response.error().find<http::TransportErrorDetail>();
    const bool body_failed = detail != nullptr && detail->response_started;
    co_return fail(std::move(response).error().context(body_failed ? "Failed to read kubo tarball"
                                                                   : "Failed to download kubo tarball"));
  }
  const std::string body = std::move(response->body);
  const auto actual = sha512_hex(body);
  // The comparison is on text, so the checksum rows must use the same letter case as sha512_hex.
  // The reply's status is not examined here; a body other than the pinned archive, such as an
  // error page, stops at this point and nothing is written.
  if (actual != expected) co_return fail(fmt::format("Kubo checksum mismatch: expected {}, got {}", expected, actual));

  CO_TRY_VOID(
      co_await rt::run_blocking([&] { return install_archive(body, downloads_dir, archive_name, extract_name, exe); }));
  co_return exe;
}

}  // namespace tarvion::ipfs
