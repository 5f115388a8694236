/*
 * Talks to a Kubo node over its HTTP API, and installs and supervises such a node when none is
 * running. Requests go through post_node; its checked variant also turns a status outside 200 to
 * 299 into an error. init_kubo first looks for a node that already answers; failing that, it
 * downloads and verifies the release, initializes the repo, writes the gateway config, starts the
 * daemon and waits for its API, in that order. The resulting KuboManager can restart the daemon in
 * another mode or stop it, with a mutex guarding the child process. File and process work is
 * blocking and is handed to rt::run_blocking.
 */
#include "ipfs.hpp"

#include "platform/fs.hpp"
#include "platform/json_record.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "state.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <random>
#include <system_error>
#include <utility>

namespace tarvion::ipfs {

// Encodes a query value the way HTML forms do: letters, digits and * - . _ stay, a space becomes a
// plus sign, and any other byte turns into a percent sign and two hex digits. So "a b/c" gives
// "a+b%2Fc".
std::string encode_arg(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    // A plain char may be negative, which would make the shift below index outside kHex for bytes
    // of 0x80 and up.
    const auto byte = static_cast<unsigned char>(ch);
    const bool keep = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                      byte == '*' || byte == '-' || byte == '.' || byte == '_';
    if (keep) {
      out += ch;
    } else if (byte == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

bool is_success_status(unsigned status) { return status >= 200 && status <= 299; }

std::string reply_text(const http::Response& response) { return text::to_utf8_lossy(response.body); }

std::string status_failure_message(std::string_view what, const http::Response& response) {
  return fmt::format("{} (status {}): {}", what, text::status_text(response.status), reply_text(response));
}

// Turns the parser's exception into an error result, so callers need no try block of their own.
Result<nlohmann::json> parse_reply_json(const http::Response& response) {
  try {
    return nlohmann::json::parse(response.body);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

// The pointer refers to the string inside value, so value must outlive it. A non-object, a missing
// key and a member that is not a string all give null.
const std::string* string_member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto member = value.find(key);
  return member != value.end() && member->is_string() ? &member->get_ref<const std::string&>() : nullptr;
}

http::MultipartPart data_part(std::string content) {
  return http::MultipartPart{"data", std::nullopt, std::nullopt, std::move(content)};
}

// The URL and parts are taken by value because a coroutine may resume after the caller's
// temporaries are gone. The client is only referenced and must live until the task ends.
Task<Result<http::Response>> post_node(const http::Client& client, std::string url,
                                       std::vector<http::MultipartPart> parts) {
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.multipart = std::move(parts);
  co_return co_await client.send(std::move(request));
}

// Takes two messages so that a request that got no reply reads differently from one the node
// answered with a failing status; the latter also carries the reply's text.
Task<Result<http::Response>> post_node_checked(const http::Client& client, std::string url,
                                               std::vector<http::MultipartPart> parts,
                                               std::string send_context, std::string status_context) {
  auto reply = co_await post_node(client, std::move(url), std::move(parts));
  if (!reply) co_return fail(std::move(reply).error().context(std::move(send_context)));
  if (!is_success_status(reply->status)) co_return fail(status_failure_message(status_context, *reply));
  co_return reply;
}

Result<BlockPutResponse> parse_block_put_response(std::string_view body) {
  TRY(auto object, json_record::parse_object(body, "struct BlockPutResponse", {"Key"}));
  TRY(auto key, json_record::required_string(object, "Key"));
  return BlockPutResponse{std::move(key)};
}

Result<IpfsVersionResponse> parse_version_response(std::string_view body) {
  TRY(auto object, json_record::parse_object(body, "struct IpfsVersionResponse", {"Version"}));
  TRY(auto version, json_record::required_string(object, "Version"));
  return IpfsVersionResponse{std::move(version)};
}

// With an identity multihash the CID holds the content itself, so the same marker text gives the
// same CID on any node. Pinning keeps the block out of the node's garbage collection.
Task<Result<std::string>> ensure_node_marker_block(const state::AppState& state) {
  std::vector<http::MultipartPart> parts;
  parts.push_back(http::MultipartPart{"data", std::string(kNodeMarkerText), std::nullopt,
                                      std::string(kNodeMarkerText)});
  CO_TRY(auto reply, co_await post_node_checked(
                         *state.http_client,
                         fmt::format("{}/api/v0/block/put?cid-codec=raw&mhtype=identity&pin=true", state.ipfs_api_url),
                         std::move(parts), "Failed to write Tarvion node marker block",
                         "Tarvion node marker block put failed"));
  auto parsed = parse_block_put_response(reply.body);
  if (!parsed) co_return fail(std::move(parsed).error().context("Failed to decode Tarvion node marker response"));
  co_return std::move(parsed->key);
}

Task<Status> announce_provider(const state::AppState& state, std::string cid) {
  CO_TRY_VOID(co_await post_node_checked(
      *state.http_client, fmt::format("{}/api/v0/routing/provide?arg={}", state.ipfs_api_url, encode_arg(cid)), {},
      "Failed to announce provider record", "Provider announce failed"));
  co_return Status{};
}

// Holds its own copy of the state, so the task does not depend on the caller's. Failures are only
// logged, as there is no result to carry them; the block is stored first because its CID is what
// gets announced.
Task<void> announce_node_provider(state::AppState state) {
  auto cid = co_await ensure_node_marker_block(state);
  if (!cid) {
    log::warn("tarvion", "Tarvion node marker announce failed: {}", cid.error());
    co_return;
  }
  auto announced = co_await announce_provider(state, std::move(*cid));
  if (!announced) log::warn("tarvion", "Tarvion node marker announce failed: {}", announced.error());
}

// ============================================================================
// Node program installation
// ============================================================================

namespace {

constexpr std::string_view kLogTarget = "tarvion::ipfs";

namespace stdfs = std::filesystem;

Report os_report(const std::error_code& ec) { return Report::from_errno(ec.value()); }

/// Whether something exists at `path`, following symbolic links (a dangling link
/// counts as nothing).
std::optional<stdfs::file_status> existing_status(const stdfs::path& path) {
  std::error_code ec;
  // The overload with an error code reports a missing path as a status instead of throwing.
  auto st = stdfs::status(path, ec);
  if (ec || !stdfs::exists(st)) return std::nullopt;
  return st;
}

std::string sha512_hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  // The buffer has room for the largest digest; size receives the 64 bytes SHA-512 really fills,
  // and only those become the 128 hex digits.
  EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha512(), nullptr);
  return text::to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), size));
}

std::string trimmed_output(std::string_view bytes) { return std::string(text::trim(text::to_utf8_lossy(bytes))); }

/// Outcome of looking at the installed copy before a download.
enum class Installed { reuse, replace };

/// Steps before the download: directories, the installed copy's version, removal of a
/// stale copy. Blocking.
Result<Installed> prepare_install(const stdfs::path& bin_dir, const stdfs::path& downloads_dir,
                                  const stdfs::path& exe) {
  if (auto made = fs::create_dir_all(bin_dir); !made) return fail(std::move(made).error().context("Failed to create kubo bin dir"));
  if (auto made = fs::create_dir_all(downloads_dir); !made)
    return fail(std::move(made).error().context("Failed to create kubo download dir"));

  const auto st = existing_status(exe);
  if (!st) return Installed::replace;
  if (stdfs::is_regular_file(*st)) {
    // Failing to run the program at all ends the preparation with an error, while a run without a
    // usable version gives an empty optional and leads to replacement.
    TRY(auto version, installed_kubo_version(exe));
    if (!version) {
      log::info(kLogTarget, "Replacing cached Kubo binary because installed version could not be determined");
    } else if (normalized_kubo_version(*version) == normalized_kubo_version(KUBO_VERSION)) {
      log::info(kLogTarget, "Using cached Kubo {}", *version);
      return Installed::reuse;
    } else {
      log::info(kLogTarget, "Replacing cached Kubo {} with {}", *version, KUBO_VERSION);
    }
    std::error_code ec;
    stdfs::remove(exe, ec);
    if (ec) return fail(os_report(ec).context("Failed to remove stale kubo binary"));
  } else {
    std::error_code ec;
    // Something other than a regular file sits at the executable's path; a directory has to go
    // with its contents, or the final rename could not put a file there.
    stdfs::remove_all(exe, ec);
    if (ec) return fail(os_report(ec).context("Failed to remove stale kubo directory"));
  }
  return Installed::replace;
}

/// A member name that stays inside the extraction directory: relative, no "..".
bool stays_inside(std::string_view name) {
  // An empty name is refused as well, which covers entries whose name could not be read.
  if (name.empty() || name.front() == '/') return false;
  while (!name.empty()) {
    const auto slash = name.find('/');
    // Compares whole path components, so "a/../b" is refused while "a..b" passes. For the last
    // component slash is npos and substr takes the rest.
    if (name.substr(0, slash) == "..") return false;
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return true;
}

// Lets unique_ptr release the libarchive handles on each of the early returns in extract_tar_gz.
struct ArchiveReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct ArchiveWriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

Report archive_report(archive* a) {
  // libarchive may have no message for the handle, and a null pointer must not reach Report.
  const char* text = archive_error_string(a);
  return Report(text != nullptr ? text : "unknown archive error");
}

}  // namespace

// Streams each entry from the archive in memory to libarchive's disk writer. Names and link
// targets are checked before the entry is written, and the first failure ends the extraction,
// leaving what was already unpacked in dir for the caller to deal with.
Status extract_tar_gz(std::string_view data, const stdfs::path& dir) {
  std::unique_ptr<archive, ArchiveReadDeleter> in(archive_read_new());
  std::unique_ptr<archive, ArchiveWriteDeleter> out(archive_write_disk_new());
  if (!in || !out) return fail("cannot allocate the archive reader");
  // Just gzip and tar are enabled, so data in another format ends in an error.
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME);
  if (archive_read_open_memory(in.get(), data.data(), data.size()) != ARCHIVE_OK) return fail(archive_report(in.get()));

  while (true) {
    archive_entry* entry = nullptr;
    const int got = archive_read_next_header(in.get(), &entry);
    if (got == ARCHIVE_EOF) break;
    // libarchive's codes fall as trouble grows: ARCHIVE_WARN and those above it still leave a
    // usable entry, the ones below it do not. The same test is used for the calls that follow.
    if (got < ARCHIVE_WARN) return fail(archive_report(in.get()));

    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name != nullptr ? raw_name : "";
    if (!stays_inside(name)) return fail(fmt::format("archive entry outside the extraction directory: {}", name));
    if (const char* hardlink = archive_entry_hardlink(entry)) {
      if (!stays_inside(hardlink))
        return fail(fmt::format("archive link leaves the extraction directory: {} -> {}", name, hardlink));
      // The disk writer takes a hard link's target as a path like any other, relative to the
      // working directory, so it needs the same prefix as the entry's name.
      archive_entry_copy_hardlink(entry, (dir / hardlink).c_str());
    }
    if (archive_entry_filetype(entry) == AE_IFLNK) {
      // A symbolic link's target is resolved from the link's own directory, so it is checked but
      // written unchanged, without the prefix.
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !stays_inside(target))
        return fail(fmt::format("archive link leaves the extraction directory: {} -> {}", name,
                                target != nullptr ? target : ""));
    }
    // The prefix is added after the checks, which need the name as the archive gives it: an
    // absolute path would fail stays_inside.
    archive_entry_copy_pathname(entry, (dir / name).c_str());

    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) return fail(archive_report(out.get()));
    // Directories, links and empty files carry no data blocks, so the header is all there is to
    // write.
    if (archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      while (true) {
        const int r = archive_read_data_block(in.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return fail(archive_report(in.get()));
        // The offset is passed on because blocks of a sparse file need not follow each other
        // directly.
        if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN)
          return fail(archive_report(out.get()));
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) return fail(archive_report(out.get()));
  }
  // Closing applies work the writer put off, such as directory times. Called explicitly because
  // the deleter would drop an error from it.
  if (archive_write_close(out.get()) < ARCHIVE_WARN) return fail(archive_report(out.get()));
  return {};
}

namespace {

/// Copies `from` (contents and permission bits) to a temporary file beside `to`,
/// flushes it and renames it over `to`. Blocking.
Status install_file(const stdfs::path& from, const stdfs::path& to) {
  const int src = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) return fail(Report::from_errno(errno));
  struct stat st{};
  if (::fstat(src, &st) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(src);
    return fail(Report::from_errno(err));
  }
  std::random_device random;
  // Placed in the target's own directory because rename cannot cross file systems; the random
  // suffix keeps parallel installs apart.
  const auto tmp = to.parent_path() / fmt::format(".{}.tmp-{:08x}", to.filename().string(), random());
  // O_EXCL makes an existing file or link of that name an error instead of writing through it.
  // Mode 0600 holds until the contents are complete.
  const int dst = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (dst < 0) {
    const int err = errno;
    ::close(src);
    return fail(Report::from_errno(err));
  }
  // Takes the error by value, so errno is read at the call, before the cleanup can change it.
  // Usable only while both descriptors are open.
  auto give_up = [&](int err) {
    ::close(src);
    ::close(dst);
    ::unlink(tmp.c_str());
    return fail(Report::from_errno(err));
  };
  std::array<char, 1 << 16> buffer{};
  while (true) {
    const ssize_t n = ::read(src, buffer.data(), buffer.size());
    // A signal interrupted the call before any data moved, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return give_up(errno);
    if (n == 0) break;
    std::size_t done = 0;
    // write may accept fewer bytes than offered; done tracks the progress until the whole chunk is
    // out.
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(dst, buffer.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return give_up(errno);
      done += static_cast<std::size_t>(w);
    }
  }
  // The data is flushed before the rename, so that after a crash the final name does not point at
  // a file whose contents never reached the disk. The mask drops the file type bits from st_mode.
  if (::fchmod(dst, st.st_mode & 07777) != 0 || ::fsync(dst) != 0) return give_up(errno);
  ::close(src);
  // give_up no longer fits here: src is closed and dst has been handed to close, so only the
  // temporary file is left to remove.
  if (::close(dst) != 0 || ::rename(tmp.c_str(), to.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(Report::from_errno(err));
  }
  // The rename is an entry in the directory, which needs a flush of its own to last through a
  // crash.
  fs::sync_dir(to.parent_path());
  return {};
}

/// Steps after a verified download: keep the archive, unpack it afresh, install the
/// executable. Blocking.
Status install_archive(std::string_view body, const stdfs::path& downloads_dir, const std::string& archive_name,
                       const std::string& extract_name, const stdfs::path& exe) {
  if (auto written = fs::write_file_atomic(downloads_dir / archive_name, body); !written)
    return fail(std::move(written).error().context("Failed to write kubo tarball"));

  const auto extract_dir = downloads_dir / extract_name;
  // Leftovers of an earlier unpack must go, or find_ipfs_binary could pick up an old executable
  // among them.
  if (existing_status(extract_dir)) {
    std::error_code ec;
    stdfs::remove_all(extract_dir, ec);
    if (ec) return fail(os_report(ec).context("Failed to clear kubo extract dir"));
  }
  if (auto made = fs::create_dir_all(extract_dir); !made)
    return fail(std::move(made).error().context("Failed to create kubo extract dir"));
  if (auto unpacked = extract_tar_gz(body, extract_dir); !unpacked)
    return fail(std::move(unpacked).error().context("Failed to extract kubo archive"));

  TRY(auto found, find_ipfs_binary(extract_dir));
  if (auto copied = install_file(found, exe); !copied)
    return fail(std::move(copied).error().context("Failed to install kubo binary"));
  return set_ipfs_permissions(exe);
}

}  // namespace

KuboPaths kubo_paths(const std::filesystem::path& data_dir) {
  const auto root = data_dir / "ipfs";
  return KuboPaths{root / "bin", root / "repo", root / "downloads"};
}

// The platform is fixed when the program is built. An unknown one leaves an empty string and fails
// at run time, so the rest of the program still builds there.
Result<KuboTarget> kubo_platform_target() {
#if defined(__linux__)
  constexpr std::string_view os = "linux";
#elif defined(__APPLE__)
  constexpr std::string_view os = "darwin";
#else
  constexpr std::string_view os = "";
#endif
#if defined(__x86_64__)
  constexpr std::string_view arch = "amd64";
#elif defined(__aarch64__)
  constexpr std::string_view arch = "arm64";
#else
  constexpr std::string_view arch = "";
#endif
  if (os.empty() || arch.empty()) return fail("Unsupported platform for Kubo");
  return KuboTarget{os, arch};
}

// Returns a view into the caller's characters, which must stay alive. Surrounding blanks and each
// leading "v" go, so " v0.41.0" becomes "0.41.0".
std::string_view normalized_kubo_version(std::string_view version) {
  auto trimmed = text::trim(version);
  while (!trimmed.empty() && trimmed.front() == 'v') trimmed.remove_prefix(1);
  return trimmed;
}

Result<std::string> kubo_expected_sha512(std::string_view os, std::string_view arch,
                                         std::span<const KuboChecksum> checksums) {
  // The table belongs to this one version. Changing KUBO_VERSION alone makes the lookup fail, so
  // the literal and the checksums have to be updated with it.
  if (normalized_kubo_version(KUBO_VERSION) == "0.41.0") {
    for (const auto& row : checksums) {
      if (row.os == os && row.arch == arch) return std::string(row.sha512);
    }
  }
  return fail(fmt::format("No hardcoded Kubo checksum for version {} target {}-{}", KUBO_VERSION, os, arch));
}

// Has three outcomes: an error when the program cannot be run, an empty optional when it exits
// with failure or prints nothing, and otherwise the trimmed output.
Result<std::optional<std::string>> installed_kubo_version(const std::filesystem::path& exe) {
  process::Command command;
  command.program = exe.string();
  command.args = {"version", "--number"};
  auto output = process::run(command);
  if (!output) return fail(std::move(output).error().context("Failed to run cached kubo version check"));
  if (!output->status.success()) {
    log::warn(kLogTarget, "Cached kubo version check failed (status: {}). stdout: {} stderr: {}",
              output->status.describe(), trimmed_output(output->stdout_text), trimmed_output(output->stderr_text));
    return std::optional<std::string>{};
  }
  auto version = trimmed_output(output->stdout_text);
  if (version.empty()) return std::optional<std::string>{};
  return std::optional<std::string>{std::move(version)};
}

// Searches depth first and returns the first entry named "ipfs" that is not a directory. The order
// of entries within a directory is unspecified, so the tree should hold only one.
Result<std::filesystem::path> find_ipfs_binary(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!stdfs::is_directory(dir, ec)) return fail("IPFS binary not found after extraction");
  stdfs::directory_iterator it(dir, ec);
  if (ec) return fail(os_report(ec).context("Failed to read kubo extract dir"));
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(os_report(ec).context("Failed to read kubo extract entry"));
    const auto& path = it->path();
    std::error_code kind_ec;
    if (stdfs::is_directory(path, kind_ec)) {
      // A subdirectory without the binary, or one that cannot be read, does not end the search;
      // the loop moves on to its siblings.
      if (auto found = find_ipfs_binary(path)) return found;
    } else if (path.filename() == "ipfs") {
      return path;
    }
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop before the
  // check inside it runs; without this test a read error would look like a missing binary.
  if (ec) return fail(os_report(ec).context("Failed to read kubo extract entry"));
  return fail("IPFS binary not found after extraction");
}

Status set_ipfs_permissions(const std::filesystem::path& exe) {
  struct stat st{};
  if (::stat(exe.c_str(), &st) != 0) return fail_errno(errno, "Failed to stat kubo binary");
  // Sets the execute bits regardless of what the unpacked file had, as the extraction does not ask
  // for exact permissions.
  if (::chmod(exe.c_str(), 0755) != 0) return fail_errno(errno, "Failed to set kubo permissions");
  return {};
}

// Returns the path of a ready executable, reusing the installed one when its version matches.
// Otherwise it fetches the archive, compares its checksum and only then installs it, so a failed
// download leaves no new executable behind.
Task<Result<std::filesystem::path>> download_kubo(const http::Client& client, std::filesystem::path bin_dir,
                                                  std::filesystem::path downloads_dir, KuboRelease release) {
  CO_TRY(const auto target, kubo_platform_target());
  const auto archive_name = fmt::format("kubo_{}_{}-{}.tar.gz", KUBO_VERSION, target.os, target.arch);
  const auto extract_name = fmt::format("kubo_{}_{}-{}", KUBO_VERSION, target.os, target.arch);
  const auto exe = bin_dir / "ipfs";

  CO_TRY(const auto installed,
         co_await rt::run_blocking([&] { return prepare_install(bin_dir, downloads_dir, exe); }));
  if (installed == Installed::reuse) co_return exe;

  // Looked up before the request, so a target without a known checksum fails without downloading
  // anything.
  CO_TRY(const auto expected, kubo_expected_sha512(target.os, target.arch, release.checksums));

  http::Request request;
  request.url = fmt::format("{}/{}/{}", release.base_url, KUBO_VERSION, archive_name);
  auto response = co_await client.send(std::move(request));
  if (!response) {
    const auto* detail = response.error().find<http::TransportErrorDetail>();
    // Tells a transfer that broke off after the reply had started from one that never got a reply.
    const bool body_failed = detail != nullptr && detail->response_started;
    co_return fail(std::move(response).error().context(body_failed ? "Failed to read kubo tarball"
                                                                   : "Failed to download kubo tarball"));
  }
  const std::string body = std::move(response->body);
  // The digest covers the whole archive in memory, and nothing of it is written to disk before the
  // comparison succeeds.
  const auto actual = sha512_hex(body);
  if (actual != expected) co_return fail(fmt::format("Kubo checksum mismatch: expected {}, got {}", expected, actual));

  CO_TRY_VOID(co_await rt::run_blocking(
      [&] { return install_archive(body, downloads_dir, archive_name, extract_name, exe); }));
  co_return exe;
}

// ============================================================================
// Node supervision
// ============================================================================

namespace {

std::string api_url(std::string_view call) { return fmt::format("http://127.0.0.1:{}/api/v0/{}", IPFS_API_PORT, call); }

/// Kills and reaps a daemon; either failure is ignored (it may have ended already).
void end_daemon(process::Child& child) {
  (void)child.kill();
  (void)child.wait();
}

/// The member `key` of `parent` as an object: created when missing or null; an error for
/// any other kind of value.
Result<nlohmann::json*> object_member(nlohmann::json& parent, const char* key) {
  // Indexing inserts null for a missing key, so a missing and a null member are handled alike. The
  // pointer returned refers into parent, which must outlive it.
  auto& member = parent[key];
  if (member.is_null()) member = nlohmann::json::object();
  if (!member.is_object()) return fail(fmt::format("`{}` is a JSON {}, not an object", key, member.type_name()));
  return &member;
}

}  // namespace

// Returns true only when the daemon was restarted. False means there was nothing to do: either
// this manager has no binary of its own, as with a node found already running, or the mode is the
// wanted one.
Result<bool> KuboManager::set_offline(bool offline_wanted) {
  if (!binary_path) return false;
  if (offline->load() == offline_wanted) return false;
  log::info(kLogTarget, "Restarting IPFS daemon (offline={})", offline_wanted);
  if (!repo_path) return fail("Managed IPFS repo missing");

  std::lock_guard lock(child->mutex);
  if (child->broken) return fail("Failed to lock kubo process");
  try {
    // The old daemon has to end first, since both would use the same repo and API port. Emptying
    // the slot before the start means a failed start leaves no child recorded rather than a dead
    // one.
    if (auto old = std::exchange(child->child, std::nullopt)) end_daemon(*old);
    TRY(auto started, start_kubo_daemon(*binary_path, *repo_path, offline_wanted));
    child->child = std::move(started);
    // Stored after the start succeeded, so a failed attempt keeps the old mode on record and the
    // same call can be tried again.
    offline->exchange(offline_wanted);
    return true;
  } catch (...) {
    // After an exception the state of the child is unknown; the mark makes later set_offline calls
    // fail and stop() return without acting.
    child->broken = true;
    throw;
  }
}

// May be called repeatedly: the first call empties the slot, and later ones find nothing to end.
void KuboManager::stop() {
  std::lock_guard lock(child->mutex);
  if (child->broken) return;
  if (auto old = std::exchange(child->child, std::nullopt)) end_daemon(*old);
}

// Counts a transport failure and a failing status alike as no node, which suits polling while a
// daemon is starting.
Task<bool> check_existing_ipfs(const http::Client& client) {
  auto reply = co_await post_node(client, api_url("version"));
  co_return reply && is_success_status(reply->status);
}

// Reads the port from the text after the first "/tcp/" in the configured address: a value ending
// in "/tcp/8080" gives 8080. A missing or non-string value, one without "/tcp/" or an unreadable
// number gives DEFAULT_GATEWAY_PORT; only a failed request or a reply that is not JSON is an
// error.
Task<Result<std::uint16_t>> fetch_gateway_port(const http::Client& client) {
  auto reply = co_await post_node(client, api_url("config?arg=Addresses.Gateway"));
  if (!reply) co_return fail(std::move(reply).error().context("Failed to call IPFS config"));
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(reply->body);
  } catch (const nlohmann::json::exception& e) {
    co_return fail(Report(e.what()).context("Failed to decode IPFS config response"));
  }
  const auto* member = string_member(document, "Value");
  const std::string_view value = member ? std::string_view(*member) : std::string_view();
  constexpr std::string_view kTcp = "/tcp/";
  const auto first = value.find(kTcp);
  if (first == std::string_view::npos) co_return DEFAULT_GATEWAY_PORT;
  auto piece = value.substr(first + kTcp.size());
  // Cuts at a second "/tcp/" if there is one; otherwise find gives npos and the piece stays whole.
  piece = piece.substr(0, piece.find(kTcp));
  co_return text::parse_u16(piece).value_or(DEFAULT_GATEWAY_PORT);
}

// Pauses after each failed probe, the last included, so giving up takes at least probes times
// pause: 10 probes with 500 ms take 5 seconds plus the requests. With zero probes it fails at
// once.
Task<Status> wait_for_ipfs(const http::Client& client, unsigned probes, std::chrono::milliseconds pause) {
  for (unsigned attempt = 0; attempt < probes; ++attempt) {
    if (co_await check_existing_ipfs(client)) co_return Status{};
    co_await rt::sleep_for(pause);
  }
  co_return fail("Timed out waiting for IPFS API");
}

Status ensure_repo_initialized(const std::filesystem::path& exe, const std::filesystem::path& repo) {
  // The config file is taken as the sign of a finished init, so an existing repo and its keys are
  // left alone.
  if (existing_status(repo / "config")) return {};
  if (auto made = fs::create_dir_all(repo); !made) return fail(std::move(made).error().context("Failed to create IPFS repo dir"));
  // Must come before the run below, which needs the execute bit.
  TRY_VOID(set_ipfs_permissions(exe));

  process::Command command;
  command.program = exe.string();
  command.args = {"init"};
  // Points the program at this repo instead of the default one in the user's home directory.
  command.env_set["IPFS_PATH"] = repo.string();
  auto output = process::run(command);
  if (!output) return fail(std::move(output).error().context("Failed to run kubo init"));
  if (!output->status.success()) {
    return fail(fmt::format("kubo init failed (status: {}). stdout: {} stderr: {}", output->status.describe(),
                            trimmed_output(output->stdout_text), trimmed_output(output->stderr_text)));
  }
  return {};
}

// Changes the gateway address and the API's HTTP headers and keeps the other settings as parsed.
// Has to run after the init, which creates the file, and before the daemon starts, as it reads its
// config then.
Status update_gateway_config(const std::filesystem::path& repo, std::uint16_t gateway_port) {
  const auto path = repo / "config";
  auto text = fs::read_file(path);
  if (!text) return fail(std::move(text).error().context("Failed to read kubo config"));
  nlohmann::json config;
  try {
    config = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    return fail(Report(e.what()).context("Failed to parse kubo config"));
  }
  if (config.is_null()) config = nlohmann::json::object();
  if (!config.is_object()) {
    return fail(Report(fmt::format("the document is a JSON {}, not an object", config.type_name()))
                    .context("Failed to parse kubo config"));
  }
  auto addresses = object_member(config, "Addresses");
  if (!addresses) return fail(std::move(addresses).error().context("Failed to parse kubo config"));
  (**addresses)["Gateway"] = fmt::format("/ip4/127.0.0.1/tcp/{}", gateway_port);
  auto api = object_member(config, "API");
  if (!api) return fail(std::move(api).error().context("Failed to parse kubo config"));
  // Built from scratch and assigned as a whole, so headers configured earlier under this key are
  // replaced, not merged.
  auto headers = nlohmann::json::object();
  headers["Access-Control-Allow-Origin"] =
      nlohmann::json::array({fmt::format("https://{}", kIpfsHost), "http://127.0.0.1:5001"});
  headers["Access-Control-Allow-Methods"] = nlohmann::json::array({"GET", "POST", "PUT"});
  headers["Access-Control-Allow-Headers"] = nlohmann::json::array({"X-Requested-With", "Content-Type"});
  (**api)["HTTPHeaders"] = std::move(headers);

  std::string serialized;
  // dump throws when a string is not valid UTF-8, hence the second try block.
  try {
    serialized = config.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return fail(Report(e.what()).context("Failed to serialize kubo config"));
  }
  // The config holds the node's private key, so only the owner may read it. The atomic write keeps
  // the old file if this one fails midway.
  if (auto written = fs::write_file_atomic(path, serialized, 0600); !written)
    return fail(std::move(written).error().context("Failed to write kubo config"));
  return {};
}

// Returns as soon as the process is spawned, when its API may not answer yet; init_kubo follows it
// with wait_for_ipfs.
Result<process::Child> start_kubo_daemon(const std::filesystem::path& exe, const std::filesystem::path& repo,
                                         bool offline) {
  process::Command command;
  command.program = exe.string();
  command.args = {"daemon"};
  if (offline) command.args.emplace_back("--offline");
  command.env_set["IPFS_PATH"] = repo.string();
  command.inherit_stdin = true;
  command.capture_output = true;  // a spawned child's output goes to the null device
  auto child = process::spawn(command);
  if (!child) return fail(std::move(child).error().context("Failed to start kubo daemon"));
  return child;
}

Task<Result<KuboManager>> init_kubo(std::filesystem::path data_dir, std::shared_ptr<http::Client> client,
                                    KuboRelease release) {
  log::info(kLogTarget, "Starting IPFS (kubo)");
  log::info(kLogTarget, "Checking for existing IPFS API on port {}", IPFS_API_PORT);
  if (co_await check_existing_ipfs(*client)) {
    auto port = co_await fetch_gateway_port(*client);
    // binary_path stays unset, which is how set_offline recognizes a node it must not restart.
    KuboManager external;
    // A port that cannot be read is no reason to reject a running node, so the default stands in.
    external.gateway_port = port.value_or(DEFAULT_GATEWAY_PORT);
    log::info(kLogTarget, "Using existing IPFS on port {} (gateway {})", IPFS_API_PORT, external.gateway_port);
    co_return external;
  }

  const auto paths = kubo_paths(data_dir);
  log::info(kLogTarget, "Downloading Kubo {}", KUBO_VERSION);
  CO_TRY(auto exe, co_await download_kubo(*client, paths.bin_dir, paths.downloads_dir, std::move(release)));

  log::info(kLogTarget, "Ensuring IPFS repo at {}", paths.repo_dir.string());
  // Each of these steps needs the one before it: the init needs the executable, the config update
  // needs the file the init wrote, and the daemon needs both.
  CO_TRY_VOID(co_await rt::run_blocking([&] { return ensure_repo_initialized(exe, paths.repo_dir); }));
  log::info(kLogTarget, "Configuring IPFS gateway on port {}", MANAGED_GATEWAY_PORT);
  CO_TRY_VOID(co_await rt::run_blocking([&] { return update_gateway_config(paths.repo_dir, MANAGED_GATEWAY_PORT); }));
  log::info(kLogTarget, "Starting IPFS daemon (offline=false)");
  CO_TRY(auto daemon, co_await rt::run_blocking([&] { return start_kubo_daemon(exe, paths.repo_dir, false); }));

  KuboManager managed;
  managed.binary_path = exe;
  managed.repo_path = paths.repo_dir;
  managed.gateway_port = MANAGED_GATEWAY_PORT;
  managed.child->child = std::move(daemon);

  log::info(kLogTarget, "Waiting for IPFS API to become ready");
  // The manager is returned only once the API answers, so callers can send requests right away.
  CO_TRY_VOID(co_await wait_for_ipfs(*client));
  log::info(kLogTarget, "Managed IPFS started (gateway {})", MANAGED_GATEWAY_PORT);
  co_return managed;
}

}  // namespace tarvion::ipfs
