// Installing the pinned node program: reuse of an installed copy, download from a
// loopback HTTPS release server with a throwaway CA, digest check, unpacking and install.

#include "ipfs/ipfs.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "support/kubo_test_node.hpp"
#include "support/node_state.hpp"
#include "support/paths.hpp"
#include "support/peer_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace tarvion;
namespace stdfs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_script;
using test::write_text;

// The version and platform are spelled out in each of these names, in the directory SetUp creates
// and in publish(), so a version change has to touch them together. The archive unpacks into a
// directory named like the archive without ".tar.gz".
constexpr const char* kArchiveName = "kubo_v0.41.0_linux-amd64.tar.gz";
constexpr const char* kExtractName = "kubo_v0.41.0_linux-amd64";
constexpr const char* kArchivePath = "/kubo/v0.41.0/kubo_v0.41.0_linux-amd64.tar.gz";
// The tests compare this text byte for byte to tell a fresh install from whatever lay in the
// executable's place before.
constexpr const char* kNewBinary = "#!/bin/sh\necho installed-from-archive\n";

// Throws instead of returning an error, so a broken set-up step ends the test at once and is not
// mistaken for a failure of the installer.
std::string run_checked(std::string program, std::vector<std::string> args) {
  process::Command command;
  command.program = std::move(program);
  command.args = std::move(args);
  auto out = process::run(command);
  if (!out || !out->status.success()) {
    // Without a result there is no stderr to show, so the message then comes from the process
    // error itself.
    throw std::runtime_error("set-up command failed: " + command.program + " " +
                             (out ? out->stderr_text : out.error().message()));
  }
  return out->stdout_text;
}

// sha512sum prints the digest first and then the file name. 512 bits are 128 hex digits, so the
// first 128 characters are the digest alone.
std::string sha512_of(const stdfs::path& file) { return run_checked("sha512sum", {file.string()}).substr(0, 128); }

// Goes through a file so that both digests used by the tests come from the same command. The
// directory lives until the return, after the digest has been read.
std::string sha512_of_text(const std::string& text) {
  TempDir dir;
  write_text(dir / "blob", text);
  return sha512_of(dir / "blob");
}

// Uses lstat, so a symbolic link reports its own mode and not that of its target. The mask 07777
// keeps the setuid, setgid and sticky bits, so a comparison with 0755 also proves those are clear.
// A failed lstat gives 0, which matches none of the modes expected here.
unsigned mode_of(const stdfs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

/// A throwaway CA and a certificate for 127.0.0.1 it signed, made once per program.
class ReleaseCa {
 public:
  // The steps build on each other: the extension file, the self-signed CA, the server key with its
  // request, and last the signature that needs all three.
  ReleaseCa() {
    const auto d = dir_.path();
    // The tests connect by IP address, so the certificate must name it as an IP entry; a common
    // name alone does not satisfy a host check. The extensions are kept in a file because they are
    // applied at signing, not taken from the request.
    write_text(d / "leaf.ext", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    // "-nodes" leaves the key unencrypted, so no command stops to ask for a passphrase. The
    // CA:TRUE and keyCertSign extensions are what let this certificate vouch for another.
    run_checked("openssl",
                {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                 (d / "ca.key").string(), "-out", ca().string(), "-days", "2", "-subj", "/CN=Release Test CA",
                 "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
    run_checked("openssl", {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                            key().string(), "-out", (d / "leaf.csr").string(), "-subj", "/CN=127.0.0.1"});
    // "-CAcreateserial" makes the serial number file, which a fresh directory does not have yet.
    run_checked("openssl", {"x509", "-req", "-in", (d / "leaf.csr").string(), "-CA", ca().string(), "-CAkey",
                            (d / "ca.key").string(), "-CAcreateserial", "-out", cert().string(), "-days", "2",
                            "-extfile", (d / "leaf.ext").string()});
  }
  stdfs::path ca() const { return dir_ / "ca.pem"; }
  stdfs::path cert() const { return dir_ / "leaf.pem"; }
  stdfs::path key() const { return dir_ / "leaf.key"; }

 private:
  TempDir dir_;
};

/// One file of a test archive: its path in the archive, content and mode; a symbolic
/// link when `link_target` is set, a hard link to an earlier member when `hard_link_to` is.
struct Member {
  // Must not be empty, since build_archive() looks at its first character. A leading "/" places
  // the file at that real path, outside the staging directory.
  std::string path;
  std::string content;
  // Applied to regular files only; build_archive() ignores it for both kinds of link.
  unsigned mode = 0644;
  // Wins over `hard_link_to` if both are set. The target need not exist.
  std::optional<std::string> link_target = std::nullopt;
  // Relative to the directory tar runs in. The named member must come earlier in the list, because
  // a hard link can only be made to a file that is already there.
  std::optional<std::string> hard_link_to = std::nullopt;
};

// Each test first sets up release_ through publish() or expect_digest(), then calls download() to
// run the installer on data_, and last compares the files on disk, the captured log and
// requests(). The server reads from root_ and the installer writes under data_, so a test can wipe
// data_ and keep the published archive.
class KuboInstall : public ::testing::Test, public test::NodeStateRunner {
 protected:
  // Making the certificates takes three openssl runs, so the tests of this suite share one set.
  // The pointer is static because these hooks run without a fixture object.
  static void SetUpTestSuite() { ca_ = new ReleaseCa(); }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }

  void SetUp() override {
    // Set before the client is built, so the client trusts the throwaway CA whether it reads the
    // variable at construction or on first use.
    env_.set("SSL_CERT_FILE", ca_->ca().string());
    stdfs::create_directories(root_.path() / "kubo" / "v0.41.0");
    // Creates the log up front, so requests() has a file to read even in a test that fetches
    // nothing.
    write_text(request_log_, "");
    server_ = std::make_unique<test::PeerProcess>(std::vector<std::string>{
        test::python_program(), test::peers_dir() + "/release_server.py", "--root", root_.path().string(), "--cert",
        ca_->cert().string(), "--key", ca_->key().string(), "--log", request_log_.string()});
    client_ = std::make_shared<http::Client>(executor());
    // The port is known only once the server runs, so the address is built after it. "/kubo" is
    // the start of kArchivePath; the version directory and archive name are added by the code
    // under test.
    release_.base_url = "https://127.0.0.1:" + std::to_string(server_->port()) + "/kubo";
  }

  stdfs::path bin_dir() const { return data_ / "ipfs" / "bin"; }
  stdfs::path downloads_dir() const { return data_ / "ipfs" / "downloads"; }
  stdfs::path exe() const { return bin_dir() / "ipfs"; }

  /// Builds a .tar.gz with `tar czf` (`tar czPf` keeps "../" and absolute names) from
  /// files written under a staging directory, run from `staging/<cwd>`.
  std::string build_archive(const std::vector<Member>& members, bool keep_names = false, const std::string& cwd = "") {
    TempDir staging;
    // For the member "../x" with `cwd` "sub", the file is written to staging/x while tar runs in
    // staging/sub, so the stored name really is "../x".
    const auto base = staging.path() / cwd;
    std::vector<std::string> args{keep_names ? "czPf" : "czf", (staging / "out.tar.gz").string(), "-C", base.string()};
    for (const auto& m : members) {
      const stdfs::path where = m.path.front() == '/' ? stdfs::path(m.path) : base / m.path;
      stdfs::create_directories(where.parent_path());
      if (m.link_target) {
        // tar stores the link itself, so a target that is missing or outside the tree does no harm
        // here.
        stdfs::create_symlink(*m.link_target, where);
      } else if (m.hard_link_to) {
        stdfs::create_hard_link(base / *m.hard_link_to, where);
      } else {
        write_text(where, m.content);
        ::chmod(where.c_str(), m.mode);
      }
      args.push_back(m.path);
    }
    run_checked("tar", args);
    // Absolute members were written to their real place. They must be gone before the install
    // runs, or a check that the path was never written would find the file made here.
    for (const auto& m : members)
      if (m.path.front() == '/') stdfs::remove(m.path);
    return read_text(staging / "out.tar.gz");
  }

  /// Serves `archive` at the release address and expects its digest.
  void publish(const std::string& archive) {
    const auto file = root_.path() / "kubo" / "v0.41.0" / kArchiveName;
    write_text(file, archive);
    // The digest is taken from the file as served, so the digest check passes and a test reaches
    // the steps behind it.
    expect_digest(sha512_of(file));
  }
  // Replaces the whole list, so there is exactly one known target. The digest is also kept in
  // digest_ for tests that quote it in an expected message.
  void expect_digest(std::string digest) {
    digest_ = std::move(digest);
    release_.checksums = {KuboChecksum{"linux", "amd64", digest_}};
  }

  // Reads release_ at each call, so a test may change the address or the checksums between two
  // downloads.
  Result<stdfs::path> download() { return run(ipfs::download_kubo(*client_, bin_dir(), downloads_dir(), release_)); }

  // Splits the log into one entry per line and needs a newline after each. For "a\nb\n" the
  // newlines are at 1 and 3, so the position moves 0, 2, 4 and the loop ends at the size, 4. An
  // empty log gives an empty list.
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    std::string all = read_text(request_log_);
    for (std::size_t at = 0; at < all.size();) {
      const auto nl = all.find('\n', at);
      lines.push_back(all.substr(at, nl - at));
      at = nl + 1;
    }
    return lines;
  }

  static inline ReleaseCa* ca_ = nullptr;
  test::ScopedEnv env_;
  TempDir root_;
  TempDir data_dir_;
  // One level below the temporary directory and not created here, so the installer has to make it,
  // and a test can delete it or put a file in its place. It must stay declared after data_dir_,
  // from which it is initialised.
  stdfs::path data_ = data_dir_.path() / "data";
  stdfs::path request_log_ = root_.path() / "requests.log";
  // Members are destroyed in reverse order: the fixture lets go of the client first, then the
  // server, and only then the directory the server reads from.
  std::unique_ptr<test::PeerProcess> server_;
  std::shared_ptr<http::Client> client_;
  std::string digest_;
  ipfs::KuboRelease release_;
};

// The program has mode 0600, so an installed mode of 0755 can only come from the installer. It
// lies one level down, so it has to be searched for.
const std::vector<Member> kStandardArchive = {
    {"kubo/ipfs", kNewBinary, 0600},
    {"kubo/LICENSE", "license text\n"},
};

// The order of the two steps shows in "v 0.41.0": there is no outer white space to trim, the "v"
// goes, and the space behind it stays. White space includes the non-ASCII U+00A0 and U+2003, and
// an upper-case "V" is kept.
TEST(KuboVersion, NormalisingTrimsWhiteSpaceThenLeadingLowerCaseVs) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"v0.41.0", "0.41.0"},
      {" v0.41.0\n", "0.41.0"},
      {"vv0.41.0", "0.41.0"},
      {"\u00a0v0.41.0\u2003", "0.41.0"},
      {"V0.41.0", "V0.41.0"},
      {"v 0.41.0", " 0.41.0"},
      {"0.41.0-rc1", "0.41.0-rc1"},
      {"v", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ipfs::normalized_kubo_version(c.in), c.out) << c.in;
}

TEST(KuboChecksums, OnlyTheKnownTargetHasADigest) {
  // Takes no argument, so this test passes only on a machine reported as linux and amd64.
  auto target = ipfs::kubo_platform_target();
  ASSERT_TRUE(target);
  EXPECT_EQ(target->os, "linux");
  EXPECT_EQ(target->arch, "amd64");

  auto known = ipfs::kubo_expected_sha512("linux", "amd64");
  ASSERT_TRUE(known) << known.error().message();
  EXPECT_EQ(*known,
            "5c0f3dba6d29d30e3f3cfdbf7f7b05c228167d21211207b9c17a106f5c846d33"
            "895cd42a618eed989073b48af4a870df7f1f6c86a052796b02ea79767b66e4ef");
  for (const auto& [os, arch] : std::vector<std::pair<std::string, std::string>>{
           {"linux", "arm64"}, {"darwin", "amd64"}, {"darwin", "arm64"}, {"windows", "amd64"}, {"linux", "386"}}) {
    auto missing = ipfs::kubo_expected_sha512(os, arch);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No hardcoded Kubo checksum for version v0.41.0 target " + os + "-" + arch);
    // One layer means that no cause is attached, so the message is the whole error.
    EXPECT_EQ(missing.error().layers().size(), 1u);
  }
}

// A match is a file named exactly "ipfs". In "ipfs/bin/ipfs" the outer name is a directory, so the
// search goes on inside it. "ipfs.exe" does not count, and neither does an empty directory called
// "ipfs".
TEST(FindIpfsBinary, SearchesDepthFirstIntoDirectoriesNamedIpfsToo) {
  const struct {
    std::vector<std::string> files;  // created with content "x"; a trailing "/" makes a directory
    std::optional<std::string> found;
  } cases[] = {
      {{"kubo/ipfs", "kubo/README"}, "kubo/ipfs"},
      {{"ipfs"}, "ipfs"},
      {{"ipfs/bin/ipfs", "ipfs/LICENSE"}, "ipfs/bin/ipfs"},
      {{"a/b/c/ipfs"}, "a/b/c/ipfs"},
      {{"kubo/ipfs.exe", "kubo/ipfs/"}, std::nullopt},
      {{"kubo/README"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& f : c.files) {
      if (f.back() == '/') {
        stdfs::create_directories(dir / f);
      } else {
        stdfs::create_directories((dir / f).parent_path());
        write_text(dir / f, "x");
      }
    }
    auto found = ipfs::find_ipfs_binary(dir.path());
    if (c.found) {
      ASSERT_TRUE(found) << *c.found << ": " << found.error().message();
      EXPECT_EQ(*found, dir / *c.found);
    } else {
      ASSERT_FALSE(found) << found->string();
      // "{:#}" prints the error with its causes, so equality also shows that no cause was added.
      EXPECT_EQ(fmt::format("{:#}", found.error()), "IPFS binary not found after extraction");
    }
  }
  // Starting from a plain file gives the same not-found message as a tree without the program.
  TempDir dir;
  write_text(dir / "file", "x");
  auto not_dir = ipfs::find_ipfs_binary(dir / "file");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().message(), "IPFS binary not found after extraction");
}

// The file starts at 04700, so reaching exactly 0755 shows both that the missing bits are added
// and that the setuid bit is dropped.
TEST(SetIpfsPermissions, SetsRwxRXRXOrNamesTheFailure) {
  TempDir dir;
  write_text(dir / "ipfs", "x");
  ::chmod((dir / "ipfs").c_str(), 04700);
  ASSERT_TRUE(ipfs::set_ipfs_permissions(dir / "ipfs"));
  EXPECT_EQ(mode_of(dir / "ipfs"), 0755u);
  auto missing = ipfs::set_ipfs_permissions(dir / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(fmt::format("{:#}", missing.error()), "Failed to stat kubo binary: No such file or directory (os error 2)");
}

// The trimmed output is normalised and must then equal 0.41.0, while the log quotes it trimmed but
// not normalised, hence "Using cached Kubo v0.41.0". A non-zero exit counts as unknown even if the
// right version was printed, and it also warns. Blank output is unknown too, but without a
// warning.
TEST_F(KuboInstall, InstalledCopyIsReusedOnlyWhenItReportsThePinnedVersion) {
  const struct {
    std::string name;
    std::string script;  // body of the installed bin/ipfs; it must be asked `version --number`
    bool reused;
    std::vector<std::string> info;
    std::vector<std::string> warn;
  } cases[] = {
      {"plain", "printf '0.41.0'", true, {"Using cached Kubo 0.41.0"}, {}},
      {"v and line break", "printf 'v0.41.0\\n'", true, {"Using cached Kubo v0.41.0"}, {}},
      {"release candidate", "echo 0.41.0-rc1", false, {"Replacing cached Kubo 0.41.0-rc1 with v0.41.0"}, {}},
      {"older", "echo 0.40.0", false, {"Replacing cached Kubo 0.40.0 with v0.41.0"}, {}},
      {"failing check",
       "echo ' 0.41.0 '; echo 'no repo' >&2; exit 3",
       false,
       {"Replacing cached Kubo binary because installed version could not be determined"},
       {"Cached kubo version check failed (status: exit status: 3). stdout: 0.41.0 stderr: no repo"}},
      {"white space only",
       "printf ' \\n\\t'",
       false,
       {"Replacing cached Kubo binary because installed version could not be determined"},
       {}},
  };
  // Published once, because the loop wipes data_ only and the archive is served from root_.
  publish(build_archive(kStandardArchive));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(data_);
    stdfs::create_directories(bin_dir());
    // The first line makes the script exit with 99 unless it gets exactly the two arguments
    // "version" and "--number". A different call would break the reuse cases and change the status
    // quoted in the failing case.
    const std::string installed = "[ \"$#:$1:$2\" = '2:version:--number' ] || exit 99\n" + c.script;
    write_script(exe(), installed);
    ::chmod(exe().c_str(), 0700);
    // Emptied for each case, so a download made by an earlier case is not counted.
    write_text(request_log_, "");
    log::Capture capture;

    auto path = download();
    ASSERT_TRUE(path) << fmt::format("{:#}", path.error());
    EXPECT_EQ(*path, exe());
    EXPECT_EQ(capture.messages(log::Level::info, "tarvion::ipfs"), c.info);
    EXPECT_EQ(capture.messages(log::Level::warn, "tarvion::ipfs"), c.warn);
    if (c.reused) {
      EXPECT_TRUE(requests().empty());
      EXPECT_EQ(read_text(exe()), "#!/bin/sh\n" + installed + "\n");
      // The copy was set to 0700 beforehand, so this shows that reuse leaves the mode alone as
      // well as the content.
      EXPECT_EQ(mode_of(exe()), 0700u);
    } else {
      EXPECT_EQ(requests(), std::vector<std::string>{kArchivePath});
      EXPECT_EQ(read_text(exe()), kNewBinary);
      EXPECT_EQ(mode_of(exe()), 0755u);
    }
  }
}

// The directory is not empty, so removing it has to work recursively. An empty info log shows that
// neither the "Using" nor the "Replacing" message was given.
TEST_F(KuboInstall, DirectoryInTheExecutablesPlaceIsRemovedWithoutAVersionCheck) {
  publish(build_archive(kStandardArchive));
  stdfs::create_directories(exe() / "nested");
  write_text(exe() / "nested" / "file", "old");
  log::Capture capture;
  auto path = download();
  ASSERT_TRUE(path) << fmt::format("{:#}", path.error());
  EXPECT_EQ(read_text(exe()), kNewBinary);
  EXPECT_TRUE(capture.messages(log::Level::info, "tarvion::ipfs").empty());
}

TEST_F(KuboInstall, UnstartableInstalledCopyFailsWithoutADownload) {
  publish(build_archive(kStandardArchive));
  stdfs::create_directories(bin_dir());
  // The script would report the pinned version if it could start, so the missing execute bit is
  // the only reason for the failure.
  write_text(exe(), "#!/bin/sh\necho 0.41.0\n");
  ::chmod(exe().c_str(), 0644);  // no execute bit: even root cannot run it
  auto path = download();
  ASSERT_FALSE(path);
  EXPECT_EQ(fmt::format("{:#}", path.error()),
            "Failed to run cached kubo version check: Permission denied (os error 13)");
  // A copy that cannot be started is an error and stays in place, unlike one that runs and exits
  // with a failure, which is replaced.
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(stdfs::exists(exe()));
}

TEST_F(KuboInstall, NestedBinaryIsInstalledWithMode0755AndTheDownloadIsKept) {
  const std::string archive = build_archive(kStandardArchive);
  publish(archive);
  auto path = download();
  ASSERT_TRUE(path) << fmt::format("{:#}", path.error());
  EXPECT_EQ(*path, exe());
  EXPECT_EQ(read_text(exe()), kNewBinary);
  EXPECT_EQ(mode_of(exe()), 0755u);
  EXPECT_EQ(read_text(downloads_dir() / kArchiveName), archive);
  EXPECT_EQ(read_text(downloads_dir() / kExtractName / "kubo" / "LICENSE"), "license text\n");
  // The unpacked file still has its archive mode, so 0755 is set on the installed copy and not on
  // the source.
  EXPECT_EQ(mode_of(downloads_dir() / kExtractName / "kubo" / "ipfs"), 0600u);
  EXPECT_EQ(requests(), std::vector<std::string>{kArchivePath});
  // Only the installed file remains in the bin directory (no temporary left behind).
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(bin_dir())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"ipfs"});
}

TEST_F(KuboInstall, HardLinkedBinaryIsUnpackedInsideTheTree) {
  // A hard link entry names its target by archive path, so unpacking has to resolve
  // "kubo/build/ipfs-linux" against the extraction directory and not the working directory.
  publish(build_archive(
      {{"kubo/build/ipfs-linux", kNewBinary, 0755}, {"kubo/ipfs", "", 0644, std::nullopt, "kubo/build/ipfs-linux"}}));
  auto path = download();
  ASSERT_TRUE(path) << fmt::format("{:#}", path.error());
  EXPECT_EQ(read_text(exe()), kNewBinary);
  // The two names are ipfs-linux and ipfs. A third would mean that the installed program shares
  // its data with the unpacked tree.
  EXPECT_EQ(stdfs::hard_link_count(downloads_dir() / kExtractName / "kubo" / "ipfs"), 2u);
}

TEST_F(KuboInstall, StaleExtractDirectoryIsClearedFirst) {
  publish(build_archive(kStandardArchive));
  stdfs::create_directories(downloads_dir() / kExtractName / "old");
  // The old file is itself named "ipfs", so the search could pick it over the new program if the
  // directory were not cleared.
  write_text(downloads_dir() / kExtractName / "old" / "ipfs", "stale binary");
  auto path = download();
  ASSERT_TRUE(path) << fmt::format("{:#}", path.error());
  EXPECT_FALSE(stdfs::exists(downloads_dir() / kExtractName / "old"));
  EXPECT_EQ(read_text(exe()), kNewBinary);
}

TEST_F(KuboInstall, ArchiveWithoutBinaryFailsAndStaysInTheDownloads) {
  const std::string archive = build_archive({{"kubo/README.md", "no program here\n"}});
  publish(archive);
  auto path = download();
  ASSERT_FALSE(path);
  EXPECT_EQ(fmt::format("{:#}", path.error()), "IPFS binary not found after extraction");
  // The failure comes after unpacking, so both the archive and the unpacked tree are still there.
  EXPECT_EQ(read_text(downloads_dir() / kArchiveName), archive);
  EXPECT_TRUE(stdfs::exists(downloads_dir() / kExtractName / "kubo" / "README.md"));
  EXPECT_FALSE(stdfs::exists(exe()));
}

TEST_F(KuboInstall, NotFoundPageFailsTheDigestAndNothingIsWritten) {
  // Nothing is published here, so the server has no archive to give and answers with its not-found
  // page.
  expect_digest(std::string(ipfs::kubo_expected_sha512("linux", "amd64").value()));
  auto path = download();
  ASSERT_FALSE(path);
  // The digest reported is that of the 404 page, so the reply body is hashed whatever its status,
  // and the digest check is what stops the install.
  EXPECT_EQ(fmt::format("{:#}", path.error()),
            "Kubo checksum mismatch: expected " + digest_ + ", got " + sha512_of_text("404 page not found\n"));
  EXPECT_EQ(requests(), std::vector<std::string>{kArchivePath});
  // The directory exists but is empty: it is made before the download, while the archive is
  // written only once its digest matches.
  EXPECT_TRUE(stdfs::is_empty(downloads_dir()));
  EXPECT_FALSE(stdfs::exists(exe()));
}

// In the first two cases the entry's own name leaves the tree. In the last two the name is inside
// and the link target leaves: from "kubo", one ".." reaches the extraction directory and the next
// is already outside it.
TEST_F(KuboInstall, EntriesAndLinksLeavingTheTreeAreRefused) {
  TempDir outside;
  const auto victim = outside / "victim";
  const struct {
    std::string name;
    std::vector<Member> members;
    bool keep_names;
    std::string cwd;
    std::string cause;
    stdfs::path never_written;
  } cases[] = {
      {"dot-dot entry",
       {{"../x", "escaped\n"}, {"kubo/ipfs", kNewBinary}},
       true,
       "sub",
       "archive entry outside the extraction directory: ../x",
       downloads_dir() / "x"},
      {"absolute entry",
       {{victim.string(), "escaped\n"}, {"kubo/ipfs", kNewBinary}},
       true,
       "",
       "archive entry outside the extraction directory: " + victim.string(),
       victim},
      {"absolute link",
       {{"kubo/ipfs", "", 0644, victim.string()}},
       false,
       "",
       "archive link leaves the extraction directory: kubo/ipfs -> " + victim.string(),
       downloads_dir() / kExtractName / "kubo" / "ipfs"},
      {"dot-dot link",
       {{"kubo/lib", "", 0644, "../../../.."}, {"kubo/ipfs", kNewBinary}},
       false,
       "",
       "archive link leaves the extraction directory: kubo/lib -> ../../../..",
       downloads_dir() / kExtractName / "kubo" / "lib"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so that no file from an earlier case can influence this one.
    stdfs::remove_all(data_);
    publish(build_archive(c.members, c.keep_names, c.cwd));
    auto path = download();
    ASSERT_FALSE(path);
    EXPECT_EQ(fmt::format("{:#}", path.error()), "Failed to extract kubo archive: " + c.cause);
    // symlink_status looks at the link itself. A plain exists() would follow a link to the absent
    // victim and report false even if the link had been made.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(c.never_written)));
    EXPECT_FALSE(stdfs::exists(exe()));
  }
}

TEST_F(KuboInstall, TransportAndSetUpFailuresNameTheirStep) {
  publish(build_archive(kStandardArchive));
  const auto port = test::closed_port();
  release_.base_url = "https://127.0.0.1:" + std::to_string(port) + "/kubo";
  auto refused = download();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Failed to download kubo tarball");
  // The outer message names only the step, so the cause is looked for in the chain. The closing
  // bracket right after the port means that the URL is shown without its path.
  EXPECT_TRUE(refused.error().chain_contains_ci(
      "error sending request for url (https://127.0.0.1:" + std::to_string(port) + ")"));
  EXPECT_TRUE(refused.error().chain_contains_ci("Connection refused"));

  // The address still points at the closed port, so getting this error instead of a refused
  // connection shows that the digest is looked up before anything is sent.
  release_.checksums.clear();
  auto no_digest = download();
  ASSERT_FALSE(no_digest);
  EXPECT_EQ(fmt::format("{:#}", no_digest.error()),
            "No hardcoded Kubo checksum for version v0.41.0 target linux-amd64");

  stdfs::remove_all(data_);
  // The checksums are still empty, so an error about the directory shows that it is created before
  // the digest is looked up.
  write_text(data_, "a file where the data directory should be");
  auto no_dir = download();
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().message(), "Failed to create kubo bin dir");
  EXPECT_TRUE(requests().empty());
}

}  // namespace
