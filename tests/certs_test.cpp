// The certificate authority's file set, its certificates (read back by OpenSSL, GnuTLS,
// NSS and python3-cryptography) and the per-host chain lookup.

#include "certs/certs.hpp"
#include "desktop/app_setup.hpp"
#include "platform/log.hpp"
#include "platform/pem.hpp"
#include "platform/process.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

namespace {

namespace stdfs = std::filesystem;
using namespace tarvion;
using test::read_text;
using test::TempDir;
using test::write_text;

// Checks the local certificate authority from three sides: the files it keeps on disk, the
// certificates it issues and the chain it returns for a host. Most tests use the CertSet fixture,
// which creates a real set in a temporary directory; they then alter files there and either run
// ensure_local_cert_files again or ask the manager for a chain. Outside programs judge the
// results, so openssl, certtool, certutil, vfychain and Python must be installed. The eight names
// below make up a full set, and loops over them leave out "version" where its content or absence
// is tested separately.
const char* const kSetFiles[] = {
    "root-ca-cert.pem",          "intermediate-eth-key.pem", "intermediate-eth-cert.pem", "intermediate-wei-key.pem",
    "intermediate-wei-cert.pem", "server-key.pem",           "ethereum-cert.pem",         "version"};

// Uses lstat, so a symbolic link reports its own mode and not its target's. A failed lookup gives
// 07777, which matches none of the modes expected in these tests, so a missing file shows up as a
// mismatch.
mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// Collects names and modes of the direct entries. Comparing the whole map catches an unexpected
// extra file as well as a wrong mode.
std::map<std::string, mode_t> modes_in(const stdfs::path& dir) {
  std::map<std::string, mode_t> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out[e.path().filename().string()] = mode_of(e.path());
  return out;
}

// Runs `body` in a forked child; its return value is the child's exit status.
int in_child(const std::function<int()>& body) {
  // Forking keeps process-wide changes such as umask, user id and log layers out of the test
  // process. The child leaves through _exit, so it runs no exit handlers and no destructors of
  // objects copied from the parent, such as the temporary directory. Failed gtest checks in the
  // child would not reach the parent, so outcomes travel as the exit status.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by a signal is mapped to 128 plus its number, as shells do: a SIGSEGV, number 11, gives
  // 139 and cannot pass for success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs a program to completion. The list must not be empty, because its first element is taken as
// the program name.
process::Output run(std::vector<std::string> argv) {
  process::Command c;
  c.program = argv.front();
  c.args.assign(argv.begin() + 1, argv.end());
  auto out = process::run(c);
  // An error from process::run becomes an exception, which gtest reports as a test failure. A
  // program that ran and returned non-zero is not an error here; callers look at its status.
  if (!out) throw std::runtime_error(out.error().alternate());
  return *out;
}

std::string pem_of(const std::vector<std::uint8_t>& der) { return pem::encode("CERTIFICATE", der); }

std::vector<std::string> messages(const Report& r) { return r.messages(); }

// Every test of this fixture starts with a complete set of its own, so tests may damage files
// freely.
class CertSet : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(desktop::ensure_local_cert_files(tmp.path())); }
  stdfs::path dir() const { return tmp / "certs"; }
  // The order of these two members matters: they are initialised top to bottom, and manager takes
  // its directory from tmp. The manager is built before SetUp has created the files, which works
  // because it only derives paths from the directory.
  TempDir tmp;
  certs::CertManager manager{tmp.path()};
};

// ---- the file set ----

TEST(CertFiles, ManagerNamesNinePathsAndRendersThem) {
  const certs::CertManager m("/data");
  EXPECT_EQ(
      m.debug(),
      "CertManager { cert_dir: \"/data/certs\", schema_version_path: \"/data/certs/version\", "
      "root_cert_path: \"/data/certs/root-ca-cert.pem\", intermediate_eth_key: "
      "\"/data/certs/intermediate-eth-key.pem\", intermediate_eth_cert: \"/data/certs/intermediate-eth-cert.pem\", "
      "intermediate_wei_key: \"/data/certs/intermediate-wei-key.pem\", intermediate_wei_cert: "
      "\"/data/certs/intermediate-wei-cert.pem\", server_key_path: \"/data/certs/server-key.pem\", "
      "ethereum_cert_path: \"/data/certs/ethereum-cert.pem\" }");
  // Constructing and printing a manager must not touch the disk, hence the check that the
  // directory has not appeared.
  EXPECT_FALSE(stdfs::exists("/data/certs"));
}

TEST(CertFiles, FreshSetHasExactModesWhateverTheUmask) {
  // 0077 would turn a requested 0644 into 0600, and 0000 would leave any overly wide creation mode
  // visible. Getting the same modes under all three values shows that they do not depend on the
  // caller's mask.
  for (mode_t umask_value : {mode_t{0077}, mode_t{0000}, mode_t{0022}}) {
    SCOPED_TRACE(umask_value);
    TempDir tmp;
    // The mask is set in a child because it belongs to the whole process. The target lies two
    // directories deep, so missing parents must be created as well.
    ASSERT_EQ(in_child([&] {
                ::umask(umask_value);
                return desktop::ensure_local_cert_files(tmp / "nested" / "data") ? 0 : 1;
              }),
              0);
    const auto dir = tmp / "nested" / "data" / "certs";
    EXPECT_EQ(mode_of(dir), 0700u);
    const std::map<std::string, mode_t> expected = {
        {"root-ca-cert.pem", 0644},          {"intermediate-eth-key.pem", 0600},
        {"intermediate-eth-cert.pem", 0644}, {"intermediate-wei-key.pem", 0600},
        {"intermediate-wei-cert.pem", 0644}, {"server-key.pem", 0600},
        {"ethereum-cert.pem", 0644},         {"version", 0644}};
    EXPECT_EQ(modes_in(dir), expected);
    EXPECT_EQ(read_text(dir / "version"), "3");
  }
}

TEST_F(CertSet, PemFilesUseCrLfAnd64CharacterLinesAndPkcs8Keys) {
  for (const char* name : kSetFiles) {
    if (std::string_view(name) == "version") continue;
    SCOPED_TRACE(name);
    const std::string text = read_text(dir() / name);
    const bool key = std::string_view(name).find("key") != std::string_view::npos;
    const std::string label = key ? "PRIVATE KEY" : "CERTIFICATE";
    // rfind with start position 0 can match only at the beginning, so this is a prefix test that
    // does not search the rest of the text.
    ASSERT_EQ(text.rfind("-----BEGIN " + label + "-----\r\n", 0), 0u);
    ASSERT_TRUE(text.ends_with("-----END " + label + "-----\r\n"));
    std::size_t pos = 0, lines = 0;
    // Splits strictly at CR LF. A line that ended in a bare LF would stay joined to its successor,
    // and the search for '\n' inside the piece would find it.
    while (pos < text.size()) {
      const auto eol = text.find("\r\n", pos);
      ASSERT_NE(eol, std::string::npos);
      const auto line = text.substr(pos, eol - pos);
      EXPECT_EQ(line.find('\n'), std::string::npos);
      // Marker lines begin with a dash, a character outside the base64 alphabet used in PEM, so
      // they are exempt from the length limit.
      if (line[0] != '-') {
        EXPECT_LE(line.size(), 64u);
      }
      pos = eol + 2;
      ++lines;
    }
    // Three lines is the least a block can have: the opening marker, one body line and the closing
    // marker.
    EXPECT_GE(lines, 3u);
    if (key) {
      // The stored key is what a PKCS #8 reader expects.
      const auto out = run({"openssl", "pkey", "-in", (dir() / name).string(), "-noout", "-text"});
      EXPECT_TRUE(out.status.success()) << out.stderr_text;
      // prime256v1 is OpenSSL's name for the P-256 curve.
      EXPECT_NE(out.stdout_text.find("prime256v1"), std::string::npos);
    }
  }
  // Every body line but the last is exactly 64 characters.
  const std::string root = read_text(dir() / "root-ca-cert.pem");
  std::vector<std::string> body;
  for (std::size_t pos = 0; pos < root.size();) {
    const auto eol = root.find("\r\n", pos);
    body.push_back(root.substr(pos, eol - pos));
    pos = eol + 2;
  }
  ASSERT_GE(body.size(), 4u);
  // Index 0 is the opening marker, the last index the closing one, and the one before it the short
  // final body line. With five lines this checks 1 and 2 and skips 3. Writing i + 2 on the left
  // avoids subtracting from an unsigned size.
  for (std::size_t i = 1; i + 2 < body.size(); ++i) EXPECT_EQ(body[i].size(), 64u);
}

TEST_F(CertSet, SchemaFileDecidesWhetherTheSetIsReplaced) {
  struct Case {
    std::string schema;  // "<none>": no schema file
    bool replaced;
  };
  // "2": a set made with the earlier profile, whose intermediates could sign addresses.
  const std::vector<Case> cases = {{"3", false}, {"3\n", false}, {" 3 ", false}, {"\t3\r\n", false}, {"2", true},
                                   {"4", true},  {"03", true},   {"", true},     {"<none>", true}};
  // The version text is compared after outer whitespace is trimmed, not as a number: "\t3\r\n"
  // keeps the set, yet "03" replaces it. A higher version such as "4" is replaced just like a
  // lower one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    // Runs again for each case, because the previous one may have left an odd version text behind.
    ASSERT_TRUE(desktop::ensure_local_cert_files(tmp.path()));
    // One file follows the site certificate naming and the other is unrelated. Both must vanish on
    // replacement and both must survive otherwise, which shows that replacing clears the whole
    // directory.
    write_text(dir() / "wildcard-shop-eth-cert.pem", "site");
    write_text(dir() / "stray.txt", "stray");
    const std::string root = read_text(dir() / "root-ca-cert.pem");
    if (c.schema == "<none>")
      stdfs::remove(dir() / "version");
    else
      write_text(dir() / "version", c.schema);
    ASSERT_TRUE(desktop::ensure_local_cert_files(tmp.path()));
    // A new set has a new root certificate, so comparing the text before and after tells whether
    // it was made again.
    EXPECT_EQ(read_text(dir() / "root-ca-cert.pem") != root, c.replaced);
    EXPECT_EQ(!stdfs::exists(dir() / "wildcard-shop-eth-cert.pem"), c.replaced);
    EXPECT_EQ(!stdfs::exists(dir() / "stray.txt"), c.replaced);
    if (c.replaced) {
      EXPECT_EQ(read_text(dir() / "version"), "3");
    }
  }
}

TEST_F(CertSet, AnyMissingFileOfTheSetReplacesItAll) {
  for (const char* name : kSetFiles) {
    if (std::string_view(name) == "version") continue;
    SCOPED_TRACE(name);
    const std::string root = read_text(dir() / "root-ca-cert.pem");
    write_text(dir() / "wildcard-shop-eth-cert.pem", "site");
    stdfs::remove(dir() / name);
    ASSERT_TRUE(desktop::ensure_local_cert_files(tmp.path()));
    // Even a single lost leaf or key renews the root, so files from two generations are not mixed
    // in one directory.
    EXPECT_NE(read_text(dir() / "root-ca-cert.pem"), root);
    EXPECT_FALSE(stdfs::exists(dir() / "wildcard-shop-eth-cert.pem"));
    // Eight entries means the full set came back and the site certificate did not.
    EXPECT_EQ(modes_in(dir()).size(), 8u);
  }
}

TEST_F(CertSet, UnreadableSchemaStopsTheFlowAndDeletesNothing) {
  // The bytes FF FE are not valid UTF-8. The leading "2" would by itself call for a replacement,
  // so this shows that a version which cannot be read stops the work before anything is deleted.
  write_text(dir() / "version", std::string("2\xff\xfe", 3));
  write_text(dir() / "wildcard-shop-eth-cert.pem", "site");
  const std::string root = read_text(dir() / "root-ca-cert.pem");
  auto r = desktop::ensure_local_cert_files(tmp.path());
  ASSERT_FALSE(r);
  const auto m = messages(r.error());
  // Messages run from the outermost context inwards. The third one, the underlying cause, must
  // exist but its text is not pinned.
  ASSERT_GE(m.size(), 3u);
  EXPECT_EQ(m[0], "Failed to create certificates");
  EXPECT_EQ(m[1], "Failed to read cert schema version");
  EXPECT_EQ(read_text(dir() / "root-ca-cert.pem"), root);
  EXPECT_TRUE(stdfs::exists(dir() / "wildcard-shop-eth-cert.pem"));
}

TEST_F(CertSet, PermissionPassTouchesTheSetAndSiteFilesOnly) {
  // Loosens every file of the set first, so the checks below can tell a corrected mode from one
  // that was right already.
  for (const char* name : kSetFiles) ::chmod((dir() / name).c_str(), 0666);
  ::chmod(dir().c_str(), 0755);
  write_text(dir() / "wildcard-shop-eth-cert.pem", "x");
  // The prefix "wildcard-" and the suffix "-cert.pem" are nine characters each, but this name has
  // only 17. They would have to share a dash, so the name counts as no site file.
  write_text(dir() / "wildcard-cert.pem", "x");  // too short to carry a name
  write_text(dir() / "shop-wildcard-cert.pem", "x");
  // The byte FF makes this name invalid UTF-8. It has the right prefix and suffix, yet it must be
  // left as it is.
  write_text(dir() / std::string("wildcard-\xff-cert.pem"), "x");
  // 0600 differs from the 0644 given to site certificates, so a file that the pass wrongly
  // included would be noticed.
  for (const char* n : {"wildcard-shop-eth-cert.pem", "wildcard-cert.pem", "shop-wildcard-cert.pem"})
    ::chmod((dir() / n).c_str(), 0600);
  ::chmod((dir() / std::string("wildcard-\xff-cert.pem")).c_str(), 0600);
  ASSERT_TRUE(desktop::ensure_local_cert_files(tmp.path()));
  // The map is a non-const copy because operator[] needs one. A name that is absent reads as mode
  // 0, which fails these comparisons.
  auto modes = modes_in(dir());
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(modes["server-key.pem"], 0600u);
  EXPECT_EQ(modes["intermediate-eth-key.pem"], 0600u);
  EXPECT_EQ(modes["root-ca-cert.pem"], 0644u);
  EXPECT_EQ(modes["version"], 0644u);
  EXPECT_EQ(modes["wildcard-shop-eth-cert.pem"], 0644u);
  EXPECT_EQ(modes["wildcard-cert.pem"], 0600u);
  EXPECT_EQ(modes["shop-wildcard-cert.pem"], 0600u);
  EXPECT_EQ(modes[std::string("wildcard-\xff-cert.pem")], 0600u);
}

TEST_F(CertSet, ExistingServerKeyIsKeptAndResecured) {
  const std::string key = read_text(manager.server_key_path);
  ::chmod(manager.server_key_path.c_str(), 0644);
  // An existing key must keep its content, since issued certificates carry its public half; a new
  // key would no longer fit them. Only the mode is brought back to 0600.
  ASSERT_TRUE(certs::ensure_server_key(manager.server_key_path));
  EXPECT_EQ(read_text(manager.server_key_path), key);
  EXPECT_EQ(mode_of(manager.server_key_path), 0600u);
}

TEST_F(CertSet, KeyOwnedByAnotherUserGivesOneWarningAndSuccess) {
  // The set belongs to uid 65534, except one key that stays root's.
  for (const auto& p : {tmp.path(), dir()}) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  // Handing files to another user requires the test to run as root. Leaving one key with root sets
  // up a chmod that the unprivileged child is not permitted to do.
  for (const char* name : kSetFiles) {
    if (std::string_view(name) != "server-key.pem") {
      ASSERT_EQ(::chown((dir() / name).c_str(), 65534, 65534), 0);
    }
  }
  ::chmod(manager.server_key_path.c_str(), 0640);
  // The exit codes 10 to 13 name the step that failed, since the child cannot report through
  // gtest.
  const int status = in_child([&] {
    // The group has to change first: once the user id is given up, the process no longer has the
    // right to switch groups.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;
    std::vector<std::string> warnings;
    // The layer is added inside the child, so it disappears with that process and does not collect
    // messages from other tests.
    log::add_layer([&](const log::Event& e) {
      if (e.level == log::Level::warn && e.target == "tarvion::certs") warnings.emplace_back(e.message);
    });
    if (!desktop::ensure_local_cert_files(tmp.path())) return 11;
    if (warnings.size() != 1) return 12;
    const std::string want = "Skipping permission hardening for " + manager.server_key_path.string() +
                             ": Failed to set permissions on " + manager.server_key_path.string();
    return warnings[0] == want ? 0 : 13;
  });
  EXPECT_EQ(status, 0);
  // The mode is still the 0640 set beforehand, so the warning stands for a step that really was
  // skipped.
  EXPECT_EQ(mode_of(manager.server_key_path), 0640u);
}

TEST_F(CertSet, PlantedLinksAreNeverFollowed) {
  TempDir outside;
  // The modes are chosen to reveal a chmod through a link: a key would be set to 0600 and a site
  // certificate to 0644, while these targets start with 0640 and 0600 respectively.
  write_text(outside / "secret", "secret");
  ::chmod((outside / "secret").c_str(), 0640);
  write_text(outside / "victim", "victim");
  ::chmod((outside / "victim").c_str(), 0600);
  stdfs::remove(manager.intermediate_wei_key);
  stdfs::create_symlink(outside / "secret", manager.intermediate_wei_key);
  stdfs::create_symlink(outside / "victim", dir() / "wildcard-evil-eth-cert.pem");
  ASSERT_TRUE(desktop::ensure_local_cert_files(tmp.path()));
  EXPECT_EQ(mode_of(outside / "secret"), 0640u);
  EXPECT_EQ(mode_of(outside / "victim"), 0600u);

  // A directory link in place of certs is replaced by a real directory; its target stays.
  write_text(outside / "d" / "root-ca-cert.pem", "outside");
  ::chmod((outside / "d").c_str(), 0755);
  for (const char* name : kSetFiles) {
    // Fills the linked directory with all the names of a set, including a version of "2". If the
    // link were followed, this would look like an outdated set and its files would be deleted.
    if (std::string_view(name) != "root-ca-cert.pem") write_text(outside / "d" / name, "2");
  }
  stdfs::remove_all(dir());
  stdfs::create_directory_symlink(outside / "d", dir());
  ASSERT_TRUE(desktop::ensure_local_cert_files(tmp.path()));
  // The link itself has to go and a real directory take its place. The checks after this one
  // confirm that neither the content nor the modes behind the link changed.
  EXPECT_FALSE(stdfs::is_symlink(dir()));
  EXPECT_EQ(read_text(outside / "d" / "root-ca-cert.pem"), "outside");
  EXPECT_EQ(mode_of(outside / "d"), 0755u);
  // Hardening through the link would have set this key to 0600.
  EXPECT_EQ(mode_of(outside / "d" / "server-key.pem") & 0777, 0644u);

  // Removing the set removes a link inside it, not what it points at.
  stdfs::create_symlink(outside / "d", dir() / "wildcard-x-eth-cert.pem");
  ASSERT_TRUE(certs::cleanup_cert_files(tmp.path()));
  EXPECT_FALSE(stdfs::exists(dir()));
  EXPECT_EQ(read_text(outside / "d" / "root-ca-cert.pem"), "outside");
  ASSERT_TRUE(certs::cleanup_cert_files(tmp.path()));  // nothing left: no error
}

TEST(CertFiles, FileWritesKeepTheirErrorSteps) {
  TempDir tmp;
  stdfs::create_directory(tmp / "dir");
  // Opening a directory for writing fails, as does a file whose parent does not exist. Both must
  // report the final path the caller gave.
  auto r = certs::write_pem_file(tmp / "dir", "x", 0644);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to open " + (tmp / "dir").string());
  r = certs::write_pem_file(tmp / "missing" / "f", "x", 0644);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to open " + (tmp / "missing" / "f").string());
  r = certs::set_path_mode(tmp / "missing", 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to set permissions on " + (tmp / "missing").string());
  // The same missing path that made set_path_mode return an error gives just a false result here.
  EXPECT_FALSE(certs::best_effort_set_existing_path_mode(tmp / "missing", 0600));
  ASSERT_TRUE(certs::write_pem_file(tmp / "f", "abc", 0640));
  // The second write is shorter and has a different mode. Reading back "de" shows that no "c" is
  // left over from the first, and the mode follows the latest call even though the file already
  // existed.
  ASSERT_TRUE(certs::write_pem_file(tmp / "f", "de", 0600));
  EXPECT_EQ(read_text(tmp / "f"), "de");
  EXPECT_EQ(mode_of(tmp / "f"), 0600u);
  EXPECT_EQ(modes_in(tmp.path()).size(), 2u);  // no temporary left beside "f" and "dir"
}

// ---- issuing ----

TEST(CertIssuing, SerialNumbersFollowTheHashRecipe) {
  // Reference values computed independently (Python hashlib).
  EXPECT_EQ(certs::serial_number_from(static_cast<unsigned __int128>(1765843200123456789ULL), 7, 4242,
                                      {"Tarvion Intermediate CA (ETH)", ".eth"}),
            6794522846010187663ULL);
  // With the inputs passed in explicitly the result is fixed, even for zeros and an empty list.
  // Changing how the inputs are combined would break these constants.
  EXPECT_EQ(certs::serial_number_from(0, 0, 1, {}), 7303526809091509686ULL);
  const auto a = certs::fresh_serial_number({"x"});
  const auto b = certs::fresh_serial_number({"x"});
  // Both calls get the same text, so the difference has to come from something other than the
  // argument.
  EXPECT_NE(a, b);
  for (auto v : {a, b}) {
    EXPECT_NE(v, 0u);
    // Below 2^63 the top bit of a 64-bit value is clear, so its DER integer is positive and fits
    // in eight bytes with no leading zero byte. Zero is ruled out as well, because a certificate
    // serial must be positive.
    EXPECT_LT(v, 1ULL << 63);
  }
}

// Runs the Python reader on a certificate and its issuer and turns its "name=value" lines into a
// map, so each property can be compared by itself.
std::map<std::string, std::string> profile(const stdfs::path& cert, const stdfs::path& issuer) {
  const auto out = run({"/usr/bin/python3", test::peers_dir() + "/cert_profile.py", cert.string(), issuer.string()});
  EXPECT_TRUE(out.status.success()) << out.stderr_text;
  std::map<std::string, std::string> facts;
  std::size_t pos = 0;
  while (pos < out.stdout_text.size()) {
    auto eol = out.stdout_text.find('\n', pos);
    const auto line = out.stdout_text.substr(pos, eol - pos);
    // Splits at the first equals sign, so a value may contain further ones.
    const auto eq = line.find('=');
    facts[line.substr(0, eq)] = line.substr(eq + 1);
    pos = eol + 1;
  }
  return facts;
}

// Builds the expected subject with its attribute order and string type, because both affect the
// encoded name. Only the common name varies between the certificates.
std::string subject_for(const std::string& cn) {
  return "C=US:UTF8String/ST=Local:UTF8String/L=Local:UTF8String/O=Tarvion:UTF8String/"
         "OU=Development:UTF8String/CN=" +
         cn + ":UTF8String";
}

TEST_F(CertSet, CertificatesCarryTheProfileAsAnIndependentReaderSeesIt) {
  // Site certificates are made on demand. This call writes wildcard-shop-eth-cert.pem, which the
  // table below reads.
  ASSERT_TRUE(manager.get_chain_for_host("shop.eth"));
  const auto site = dir() / "wildcard-shop-eth-cert.pem";
  struct Case {
    stdfs::path cert, issuer;
    std::string cn, extensions, aki, basic, key_usage, san, eku, constraints;
  };
  // The root is listed as its own issuer. A path length of 0 forbids another authority below an
  // intermediate. Permitting ".eth" restricts only DNS names, because name constraints work per
  // name type, so the two excluded ranges are needed to cover the whole of IPv4 and IPv6.
  const std::vector<Case> cases = {
      {manager.root_cert_path, manager.root_cert_path, "Tarvion Root CA", "KU!,SKI,BC!", "none", "ca:True pathlen:None",
       "key_cert_sign,crl_sign", "none", "none", "none"},
      {manager.intermediate_eth_cert, manager.root_cert_path, "Tarvion Intermediate CA (ETH)",
       "AKI,KU!,EKU,NC!,SKI,BC!", "issuer_ski", "ca:True pathlen:0", "key_cert_sign,crl_sign", "none",
       "1.3.6.1.5.5.7.3.1", "permitted:.eth excluded:IPAddress:0.0.0.0/0,IPAddress:::/0"},
      {manager.intermediate_wei_cert, manager.root_cert_path, "Tarvion Intermediate CA (WEI)",
       "AKI,KU!,EKU,NC!,SKI,BC!", "issuer_ski", "ca:True pathlen:0", "key_cert_sign,crl_sign", "none",
       "1.3.6.1.5.5.7.3.1", "permitted:.wei excluded:IPAddress:0.0.0.0/0,IPAddress:::/0"},
      {manager.ethereum_cert_path, manager.root_cert_path, "tarvion.localhost", "AKI,SAN,KU!,EKU,SKI,BC!", "issuer_ski",
       "ca:False pathlen:None", "digital_signature", "tarvion.localhost,ipfs.localhost,*.ipfs.localhost",
       "1.3.6.1.5.5.7.3.1", "none"},
      {site, manager.intermediate_eth_cert, "shop.eth", "AKI,SAN,KU!,EKU,SKI,BC!", "issuer_ski",
       "ca:False pathlen:None", "digital_signature", "shop.eth,*.shop.eth", "1.3.6.1.5.5.7.3.1", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cn);
    // Facts are looked up with operator[], so one the script did not print reads as an empty
    // string and fails its comparison.
    auto f = profile(c.cert, c.issuer);
    EXPECT_EQ(f["subject"], subject_for(c.cn));
    EXPECT_EQ(f["issuer_is_signer_subject"], "True");
    EXPECT_EQ(f["version"], "v3");
    EXPECT_EQ(f["signature"], "ecdsa-with-SHA256");
    EXPECT_EQ(f["serial_ok"], "True");
    EXPECT_EQ(f["validity"], "1975-01-01T00:00:00/4096-01-01T00:00:00");
    EXPECT_EQ(f["extensions"], c.extensions);
    EXPECT_EQ(f["ski_method1"], "True");
    EXPECT_EQ(f["aki"], c.aki);
    EXPECT_EQ(f["basic"], c.basic);
    EXPECT_EQ(f["key_usage"], c.key_usage);
    EXPECT_EQ(f["san"], c.san);
    EXPECT_EQ(f["eku"], c.eku);
    EXPECT_EQ(f["name_constraints"], c.constraints);
    // X.509 writes dates up to 2049 as UTCTime with a two-digit year and later ones as
    // GeneralizedTime. So 1975 appears as 75 and 4096 in full, and the start must come before the
    // end.
    const auto asn1 = run({"openssl", "asn1parse", "-in", c.cert.string()});
    const auto utc = asn1.stdout_text.find("UTCTIME           :750101000000Z");
    const auto gen = asn1.stdout_text.find("GENERALIZEDTIME   :40960101000000Z");
    EXPECT_NE(utc, std::string::npos) << asn1.stdout_text;
    EXPECT_NE(gen, std::string::npos);
    EXPECT_LT(utc, gen);
  }
  // Every leaf carries the one server key.
  const auto leaf_key = run({"openssl", "x509", "-in", site.string(), "-noout", "-pubkey"}).stdout_text;
  // Comparing public keys ties the local leaf, the site leaf and the key file together: whichever
  // certificate is served, the same private key has to fit it.
  EXPECT_EQ(run({"openssl", "x509", "-in", manager.ethereum_cert_path.string(), "-noout", "-pubkey"}).stdout_text,
            leaf_key);
  EXPECT_EQ(run({"openssl", "pkey", "-in", manager.server_key_path.string(), "-pubout"}).stdout_text, leaf_key);
}

// ---- verification by three TLS libraries ----

struct ChainFiles {
  // The verifiers want the chain in different shapes: openssl takes the leaf and the other
  // certificates separately, while certtool reads one file with the leaf first.
  stdfs::path leaf, untrusted, bundle;  // bundle: leaf then intermediates
};

ChainFiles write_chain(const TempDir& tmp, const std::string& tag, const certs::CertChain& chain) {
  ChainFiles f{tmp / (tag + "-leaf.pem"), tmp / (tag + "-untrusted.pem"), tmp / (tag + "-bundle.pem")};
  std::string untrusted, bundle = pem_of(chain.certificates.front());
  write_text(f.leaf, pem_of(chain.certificates.front()));
  // Takes the certificates between the leaf and the root. A chain of three contributes index 1; a
  // chain of two contributes nothing.
  for (std::size_t i = 1; i + 1 < chain.certificates.size(); ++i) untrusted += pem_of(chain.certificates[i]);
  // For a chain of two the root is written instead, so the file is not empty. The bundle below
  // still uses the empty string and then holds just the leaf.
  write_text(f.untrusted, untrusted.empty() ? pem_of(chain.certificates.back()) : untrusted);
  write_text(f.bundle, bundle + untrusted);
  return f;
}

// Each library's verdict with its output, for the reason of a refusal.
struct Verdict {
  bool ok = false;
  std::string output;
};
struct Verdicts {
  Verdict openssl, gnutls, nss;
};

// The exit status is the verdict. Both output streams are joined so that callers can search for a
// reason without knowing which one a tool writes to.
Verdict verdict_of(std::vector<std::string> argv) {
  auto out = run(std::move(argv));
  return {out.status.success(), out.stdout_text + out.stderr_text};
}

// An NSS database trusting `root` for TLS servers and for mail (trust "C,C,C").
stdfs::path nss_db(const stdfs::path& root, const TempDir& tmp) {
  const auto db = tmp / "nssdb";
  // The database is built once for each temporary directory and then reused, so the root passed in
  // the first call remains the trusted one for that test.
  if (!stdfs::exists(db)) {
    stdfs::create_directory(db);
    run({"certutil", "-N", "-d", "sql:" + db.string(), "--empty-password"});
    run({"certutil", "-A", "-d", "sql:" + db.string(), "-n", "tarvion-root", "-t", "C,C,C", "-i", root.string()});
  }
  return db;
}

// vfychain for a usage (1: TLS server, 4: mail signer); each further certificate is its own argument.
Verdict nss_verdict(const stdfs::path& root, const ChainFiles& f, const char* usage, const TempDir& tmp) {
  std::vector<std::string> args = {"vfychain", "-d",           "sql:" + nss_db(root, tmp).string(), "-u", usage,
                                   "-a",       f.leaf.string()};
  auto pieces = pem::read_certs_and_keys(read_text(f.untrusted));
  // The certificates are split into numbered files because each -a argument names one of them.
  // Later calls overwrite the files with the same numbers.
  for (std::size_t i = 0; i < pieces->certificates.size(); ++i) {
    const auto p = tmp / ("nss-extra-" + std::to_string(i) + ".pem");
    write_text(p, pem_of(pieces->certificates[i]));
    args.push_back("-a");
    args.push_back(p.string());
  }
  return verdict_of(args);
}

// `openssl verify` for a purpose, with further options (the name to check).
Verdict openssl_verdict(const stdfs::path& root, const ChainFiles& f, const char* purpose,
                        std::vector<std::string> options = {}) {
  std::vector<std::string> args = {"openssl",  "verify", "-CAfile", root.string(), "-untrusted", f.untrusted.string(),
                                   "-purpose", purpose};
  // The extra options have to stand before the leaf, since openssl verify takes what follows its
  // options as certificate files.
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(f.leaf.string());
  return verdict_of(args);
}

Verdict gnutls_verdict(const stdfs::path& root, const ChainFiles& f, const std::string& host) {
  // The OID is the one for TLS server authentication, the same purpose that "sslserver" selects
  // for openssl.
  return verdict_of({"certtool", "--verify", "--load-ca-certificate", root.string(), "--infile", f.bundle.string(),
                     "--verify-hostname", host, "--verify-purpose", "1.3.6.1.5.5.7.3.1"});
}

// Asks the three libraries about the same files as a TLS server chain. The host name goes to
// OpenSSL and GnuTLS only, so an NSS success says nothing about the name.
Verdicts verify_everywhere(const stdfs::path& root, const ChainFiles& f, const std::string& host, const TempDir& tmp) {
  return {openssl_verdict(root, f, "sslserver", {"-verify_hostname", host}), gnutls_verdict(root, f, host),
          nss_verdict(root, f, "1", tmp)};
}

// A leaf for the server key with the extensions `ext` (openssl's extension syntax), signed
// by an intermediate's key as any process of the user could.
ChainFiles leaf_signed_by(const stdfs::path& ca_cert, const stdfs::path& ca_key, const stdfs::path& leaf_key,
                          const std::string& tag, const std::string& ext, const TempDir& tmp) {
  const auto csr = tmp / "req.csr", ext_file = tmp / "ext.cnf";
  // The intermediate's own file serves as the untrusted part, so no copy is written for it.
  ChainFiles f{tmp / (tag + ".pem"), ca_cert, tmp / (tag + "-bundle.pem")};
  write_text(ext_file, ext);
  // The request supplies the public key and a fixed common name. The names under test come in
  // through the extension file, which is applied when the certificate is signed in the next step.
  EXPECT_TRUE(run({"openssl", "req", "-new", "-key", leaf_key.string(), "-subj", "/CN=attacker", "-out", csr.string()})
                  .status.success());
  EXPECT_TRUE(run({"openssl", "x509", "-req", "-in", csr.string(), "-CA", ca_cert.string(), "-CAkey", ca_key.string(),
                   "-set_serial", "7", "-days", "30", "-extfile", ext_file.string(), "-out", f.leaf.string()})
                  .status.success());
  // The issuer follows the leaf, the same order that write_chain uses for its bundle.
  write_text(f.bundle, read_text(f.leaf) + read_text(ca_cert));
  return f;
}

TEST_F(CertSet, ChainsVerifyInOpenSslGnuTlsAndNss) {
  // Two hosts use the local certificate directly below the root, and two get a site certificate
  // through the .eth or .wei intermediate, so both chain lengths pass through the verifiers.
  for (const char* host : {"tarvion.localhost", "x.ipfs.localhost", "shop.eth", "app.wei"}) {
    SCOPED_TRACE(host);
    auto chain = manager.get_chain_for_host(host);
    ASSERT_TRUE(chain) << chain.error().alternate();
    const auto f = write_chain(tmp, host, *chain);
    const auto v = verify_everywhere(manager.root_cert_path, f, host, tmp);
    EXPECT_TRUE(v.openssl.ok) << v.openssl.output;
    EXPECT_TRUE(v.gnutls.ok) << v.gnutls.output;
    EXPECT_TRUE(v.nss.ok) << v.nss.output;
  }
  // The wildcard covers one label only.
  auto deep = manager.get_chain_for_host("a.b.shop.eth");
  ASSERT_TRUE(deep);
  // The lookup itself succeeds, because the host shares the certificate of shop.eth. That covers
  // shop.eth and *.shop.eth, so two further labels match neither and the refusal is left to the
  // client.
  const auto f = write_chain(tmp, "deep", *deep);
  const auto v = verify_everywhere(manager.root_cert_path, f, "a.b.shop.eth", tmp);
  EXPECT_FALSE(v.openssl.ok);
  EXPECT_NE(v.openssl.output.find("hostname mismatch"), std::string::npos) << v.openssl.output;
  EXPECT_FALSE(v.gnutls.ok);
  EXPECT_NE(v.gnutls.output.find("does not match the expected"), std::string::npos) << v.gnutls.output;
  EXPECT_TRUE(v.nss.ok);  // vfychain checks no host name: the chain itself is sound
}

TEST_F(CertSet, IntermediatesSignOnlyUnderTheirTopLevelDomain) {
  // Leaves the test signs itself with the .eth intermediate's key.
  for (const char* host : {"evil.com", "x.wei"}) {
    SCOPED_TRACE(host);
    // The signature and the server purpose are in order, so the name is the one thing wrong with
    // this leaf. "x.wei" shows that one intermediate cannot stand in for the other.
    const auto f =
        leaf_signed_by(manager.intermediate_eth_cert, manager.intermediate_eth_key, manager.server_key_path, host,
                       std::string("subjectAltName=DNS:") + host + "\nextendedKeyUsage=serverAuth\n", tmp);
    const auto v = verify_everywhere(manager.root_cert_path, f, host, tmp);
    EXPECT_FALSE(v.openssl.ok);
    // Checking the reason as well as the refusal keeps the test from passing because of some
    // unrelated error.
    EXPECT_NE(v.openssl.output.find("permitted subtree violation"), std::string::npos) << v.openssl.output;
    EXPECT_FALSE(v.gnutls.ok);
    EXPECT_NE(v.gnutls.output.find("violates the signer's constraints"), std::string::npos) << v.gnutls.output;
    EXPECT_FALSE(v.nss.ok);
    EXPECT_NE(v.nss.output.find("-8080"), std::string::npos) << v.nss.output;  // not permitted to issue this name
  }
}

TEST_F(CertSet, IntermediatesSignNoAddressAndNoMail) {
  const std::pair<stdfs::path, stdfs::path> intermediates[] = {
      {manager.intermediate_eth_cert, manager.intermediate_eth_key},
      {manager.intermediate_wei_cert, manager.intermediate_wei_key},
  };
  for (const auto& [cert, key] : intermediates) {
    SCOPED_TRACE(cert.filename().string());
    for (const char* ip : {"93.184.216.34", "2001:db8::1"}) {
      SCOPED_TRACE(ip);
      const auto f = leaf_signed_by(cert, key, manager.server_key_path, "ip",
                                    std::string("subjectAltName=IP:") + ip +
                                        "\nextendedKeyUsage=serverAuth\nkeyUsage=critical,digitalSignature\n",
                                    tmp);
      // Verifies without and with a requested address. The first run shows that the excluded range
      // alone is enough for a refusal, even when the client does not compare addresses.
      for (const auto& options : {std::vector<std::string>{}, std::vector<std::string>{"-verify_ip", ip}}) {
        const auto v = openssl_verdict(manager.root_cert_path, f, "sslserver", options);
        EXPECT_FALSE(v.ok) << v.output;
        EXPECT_NE(v.output.find("excluded subtree violation"), std::string::npos) << v.output;
      }
      const auto gnutls = gnutls_verdict(manager.root_cert_path, f, ip);
      EXPECT_FALSE(gnutls.ok);
      EXPECT_NE(gnutls.output.find("violates the signer's constraints"), std::string::npos) << gnutls.output;
      const auto nss = nss_verdict(manager.root_cert_path, f, "1", tmp);
      EXPECT_FALSE(nss.ok);
      EXPECT_NE(nss.output.find("-8080"), std::string::npos) << nss.output;
    }
    // A signing certificate for a mail address: refused for mail, whose trust the root has in
    // the NSS database too.
    const auto mail = leaf_signed_by(cert, key, manager.server_key_path, "mail",
                                     "subjectAltName=email:someone@bank.example\nextendedKeyUsage=emailProtection\n"
                                     "keyUsage=critical,digitalSignature\n",
                                     tmp);
    // The leaf asks for mail protection, while the intermediates are limited to server
    // authentication, so the purpose check fails at the issuer.
    const auto openssl = openssl_verdict(manager.root_cert_path, mail, "smimesign");
    EXPECT_FALSE(openssl.ok);
    EXPECT_NE(openssl.output.find("unsuitable certificate purpose"), std::string::npos) << openssl.output;
    // Usage "4" asks NSS about a mail signer, where "1" asked about a TLS server.
    const auto nss = nss_verdict(manager.root_cert_path, mail, "4", tmp);
    EXPECT_FALSE(nss.ok);
    EXPECT_NE(nss.output.find("-8156"), std::string::npos) << nss.output;  // the intermediate is no mail CA
  }
}

// ---- per-host lookup ----

TEST_F(CertSet, HostSelection) {
  struct Case {
    std::string host;
    std::size_t chain_length;  // 0: fails
    std::string error;
  };
  // A DNS label may have at most 63 characters. This one is a single character too long, and the
  // table also holds a 63-character label that must be accepted.
  const std::string long_label(64, 'a');
  // A length of 2 is leaf and root; 3 has an intermediate in between. Case is ignored and subnames
  // are accepted under .eth and .wei, but just one label may precede ipfs.localhost. Labels with a
  // slash, an underscore or no characters are refused, which matters because the base name becomes
  // part of a file name.
  const std::vector<Case> cases = {
      {"tarvion.localhost", 2, ""},
      {"IPFS.localhost", 2, ""},
      {"bafy.ipfs.localhost", 2, ""},
      {"x.y.ipfs.localhost", 0, "Unsupported host for TLS: x.y.ipfs.localhost"},
      {".ipfs.localhost", 0, "Unsupported host for TLS: .ipfs.localhost"},
      {"Name.ETH", 3, ""},
      {"a.b.name.eth", 3, ""},
      {"app.wei", 3, ""},
      {".eth", 0, "Invalid host for eth: .eth"},
      {".wei", 0, "Invalid host for wei: .wei"},
      {"eth", 0, "Unsupported host for TLS: eth"},
      {"x.eth.localhost", 0, "Unsupported host for TLS: x.eth.localhost"},
      {"x.wei.localhost", 0, "Unsupported host for TLS: x.wei.localhost"},
      {"example.com", 0, "Unsupported host for TLS: example.com"},
      {"", 0, "Unsupported host for TLS: "},
      {"a/b.eth", 0, "Unsupported host for TLS: a/b.eth"},
      {"../x.eth", 0, "Unsupported host for TLS: ../x.eth"},
      {"a_b.eth", 0, "Unsupported host for TLS: a_b.eth"},
      {"x..name.eth", 0, "Unsupported host for TLS: x..name.eth"},
      {long_label + ".eth", 0, "Unsupported host for TLS: " + long_label + ".eth"},
      {std::string(63, 'b') + ".eth", 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // A refused host must leave the directory as it was, so the listing is taken before the call
    // and compared afterwards.
    const auto before = modes_in(dir());
    auto chain = manager.get_chain_for_host(c.host);
    if (c.chain_length == 0) {
      ASSERT_FALSE(chain);
      EXPECT_EQ(chain.error().message(), c.error);
      EXPECT_EQ(modes_in(dir()), before);
      continue;
    }
    ASSERT_TRUE(chain) << chain.error().alternate();
    EXPECT_EQ(chain->certificates.size(), c.chain_length);
    // The key returned is the DER content of the server key file, whichever leaf was chosen.
    EXPECT_EQ(chain->private_key, pem::read_certs_and_keys(read_text(manager.server_key_path))->private_keys[0]);
  }
  // One file per base name, the mixed-case name and its subname sharing one.
  EXPECT_TRUE(stdfs::exists(dir() / "wildcard-name-eth-cert.pem"));
  EXPECT_TRUE(stdfs::exists(dir() / "wildcard-app-wei-cert.pem"));
  // Five accepted .eth and .wei hosts lead to three site files: name.eth for two of them plus
  // repeats, app.wei, and the 63-letter name. With the eight files of the set that makes 11.
  EXPECT_EQ(modes_in(dir()).size(), 8u + 3u);

  // Keeps the last label before the top-level domain, so "a.b.name.eth" gives "name.eth". A host
  // without the suffix has it added, the bare domain is refused, and an empty last label is
  // invalid.
  EXPECT_EQ(*certs::base_domain_pattern("a.b.name.eth", "eth"), "name.eth");
  EXPECT_EQ(*certs::base_domain_pattern("name", "eth"), "name.eth");
  EXPECT_EQ(certs::base_domain_pattern("eth", "eth").error().message(), "Unsupported bare TLD: eth");
  EXPECT_EQ(certs::base_domain_pattern("..eth", "eth").error().message(), "Invalid host for eth: ..eth");
}

TEST_F(CertSet, ExistingSiteFileIsReusedAndReadAsItIsOnDisk) {
  auto first = manager.get_chain_for_host("name.eth");
  ASSERT_TRUE(first);
  auto again = manager.get_chain_for_host("shop.name.eth");
  ASSERT_TRUE(again);
  // A newly issued certificate would have a different serial number, so equal bytes show that the
  // subname was served from the existing file.
  EXPECT_EQ(again->certificates, first->certificates);
  // A leaf file with two certificates yields both, before the chain files.
  const auto site = dir() / "wildcard-name-eth-cert.pem";
  // Plants the leaf, a block with an unknown label, and the root. The unknown block has to be
  // skipped without an error.
  write_text(site, pem_of(first->certificates[0]) + "-----BEGIN X-----\r\nAAAA\r\n-----END X-----\r\n" +
                       pem_of(first->certificates[2]));
  auto two = manager.get_chain_for_host("name.eth");
  ASSERT_TRUE(two);
  // Four is the two certificates from the site file followed by the intermediate and the root. The
  // file is served as found and is not cut down to its first entry.
  ASSERT_EQ(two->certificates.size(), 4u);
  EXPECT_EQ(two->certificates[1], first->certificates[2]);
  EXPECT_EQ(two->certificates[2], first->certificates[1]);
}

TEST_F(CertSet, BadFilesGiveTheirTexts) {
  const auto site = dir() / "wildcard-name-eth-cert.pem";
  const auto key = manager.server_key_path;
  const std::string good_key = read_text(key);
  const auto key_der = pem::read_certs_and_keys(good_key)->private_keys[0];
  // Issues the site certificate beforehand, so the cases below meet an existing file and exercise
  // reading, not issuing.
  ASSERT_TRUE(manager.get_chain_for_host("name.eth"));
  const std::string good_leaf = read_text(site);
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::vector<std::string> error;  // leading messages
  };
  // Converts the key to the older "EC PRIVATE KEY" form. It is the same key under another label,
  // and the lookup accepts the PKCS #8 label alone.
  const auto sec1 = run({"openssl", "ec", "-in", key.string()}).stdout_text;  // "EC PRIVATE KEY"
  const std::vector<Case> cases = {
      {"truncated leaf",
       [&] { write_text(site, good_leaf.substr(0, good_leaf.size() / 2)); },
       {"Failed to parse leaf cert"}},
      {"leaf without end line",
       [&] { write_text(site, good_leaf.substr(0, good_leaf.find("-----END"))); },
       {"Failed to parse leaf cert"}},
      {"leaf with bad base64",
       [&] { write_text(site, "-----BEGIN CERTIFICATE-----\nAB!D\n-----END CERTIFICATE-----\n"); },
       {"Failed to parse leaf cert"}},
      {"leaf without certificate",
       [&] { write_text(site, pem::encode("PRIVATE KEY", key_der)); },
       {"Failed to parse leaf cert"}},
      {"leaf is a directory",
       [&] {
         stdfs::remove(site);
         stdfs::create_directory(site);
       },
       {"Failed to read leaf cert"}},
      {"chain file wrong label",
       [&] { write_text(manager.root_cert_path, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END X509 CRL-----\n"); },
       {"Failed to parse chain cert"}},
      {"chain file missing", [&] { stdfs::remove(manager.root_cert_path); }, {"Failed to read chain cert"}},
      {"SEC1 key", [&] { write_text(key, sec1); }, {"No private key found"}},
      {"key unterminated", [&] { write_text(key, good_key.substr(0, good_key.size() - 10)); }, {"Failed to parse key"}},
      {"key is a directory",
       [&] {
         stdfs::remove(key);
         stdfs::create_directory(key);
       },
       {"Failed to read key"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The root is saved in each round because two of the cases overwrite or remove it.
    const std::string root = read_text(manager.root_cert_path);
    c.plant();
    auto chain = manager.get_chain_for_host("name.eth");
    ASSERT_FALSE(chain);
    auto m = messages(chain.error());
    // Cuts the list to the leading messages being compared. If there were fewer, resize would pad
    // with empty strings and the comparison would fail.
    m.resize(c.error.size());
    EXPECT_EQ(m, c.error);
    // Put the set back for the next case.
    stdfs::remove_all(site);
    // remove_all is used because a case may have left a directory under this name, which could not
    // be written as a file.
    stdfs::remove_all(key);
    write_text(site, good_leaf);
    write_text(key, good_key);
    write_text(manager.root_cert_path, root);
  }
}

TEST_F(CertSet, KeysInTheKeyFile) {
  // With the site certificate already in place, the first lookup below has no need to sign
  // anything.
  ASSERT_TRUE(manager.get_chain_for_host("name.eth"));
  const std::string good_key = read_text(manager.server_key_path);
  const auto other = pem::encode("PRIVATE KEY", std::vector<std::uint8_t>{1, 2, 3});
  // Several keys: the last one is served.
  write_text(manager.server_key_path,
             other + "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n" + good_key);
  auto chain = manager.get_chain_for_host("name.eth");
  ASSERT_TRUE(chain);
  // The first block holds just the bytes 1, 2, 3. The lookup still succeeds, so that block is
  // passed over and not treated as an error.
  EXPECT_EQ(chain->private_key, pem::read_certs_and_keys(good_key)->private_keys[0]);
  // A key file that holds no usable key stops every new site certificate.
  write_text(manager.server_key_path, "not a key");
  // A name without a certificate forces the issuing path, which has to parse the server key. It
  // fails before a file is written, so the name is not left with an unusable certificate.
  auto issued = manager.get_chain_for_host("fresh.eth");
  ASSERT_FALSE(issued);
  EXPECT_EQ(issued.error().message(), "Failed to parse key " + manager.server_key_path.string());
  EXPECT_FALSE(stdfs::exists(dir() / "wildcard-fresh-eth-cert.pem"));
  // A broken signer certificate.
  write_text(manager.server_key_path, good_key);
  // The root certificate is readable but is not the one for the .wei intermediate's key, so the
  // failure comes when the signer is loaded. The two cases after it fail earlier, at parsing and
  // at reading, and each step has its own message.
  write_text(manager.intermediate_wei_cert, read_text(manager.root_cert_path));
  issued = manager.get_chain_for_host("fresh.wei");
  ASSERT_FALSE(issued);
  EXPECT_EQ(issued.error().message(), "Failed to load signer cert " + manager.intermediate_wei_cert.string());
  write_text(manager.intermediate_wei_cert, "garbage");
  issued = manager.get_chain_for_host("fresh.wei");
  ASSERT_FALSE(issued);
  EXPECT_EQ(issued.error().message(), "Failed to parse signer cert " + manager.intermediate_wei_cert.string());
  stdfs::remove(manager.intermediate_wei_cert);
  issued = manager.get_chain_for_host("fresh.wei");
  ASSERT_FALSE(issued);
  EXPECT_EQ(issued.error().message(), "Failed to read cert " + manager.intermediate_wei_cert.string());
}

// Verifies a DER chain against the root in process (the many-thread case below).
bool chain_verifies(const certs::CertChain& chain, const std::string& host) {
  std::vector<X509*> certs;
  for (const auto& der : chain.certificates) {
    // d2i_X509 advances the pointer it is given past the bytes it consumed, so it works on a local
    // copy.
    const unsigned char* p = der.data();
    certs.push_back(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  }
  X509_STORE* store = X509_STORE_new();
  // The last certificate of the chain is the root and becomes the sole trust anchor; the ones
  // between it and the leaf are handed over as untrusted.
  X509_STORE_add_cert(store, certs.back());
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (std::size_t i = 1; i + 1 < certs.size(); ++i) sk_X509_push(untrusted, certs[i]);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, certs.front(), untrusted);
  // Makes the host name part of the verification, so a sound chain for another name is refused
  // too.
  X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), host.c_str(), host.size());
  const bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  // sk_X509_free releases the list but not its entries, and the store holds a reference of its own
  // to the root. Each certificate is therefore freed exactly once at the end.
  sk_X509_free(untrusted);
  X509_STORE_free(store);
  for (auto* c : certs) X509_free(c);
  return ok;
}

TEST_F(CertSet, ManyHandshakesForOneNewNameAllGetAWholeChain) {
  constexpr int kThreads = 12;
  std::atomic<int> ready{0};
  // One slot per thread, so the threads write to separate elements and need no lock. A slot left
  // empty marks a lookup that failed.
  std::vector<std::optional<certs::CertChain>> chains(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Each thread reports in and then waits until all twelve have, so the lookups start close
      // together while the site file does not exist yet.
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      // Even threads ask for the name and odd ones for its subname. Both map to the same file, so
      // they compete to create it.
      auto c = manager.get_chain_for_host(i % 2 == 0 ? "busy.eth" : "www.busy.eth");
      if (c) chains[static_cast<std::size_t>(i)] = std::move(*c);
    });
  }
  // Joining first makes the slots complete and readable without further synchronisation.
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(chains[static_cast<std::size_t>(i)]) << i;
    EXPECT_TRUE(chain_verifies(*chains[static_cast<std::size_t>(i)], i % 2 == 0 ? "busy.eth" : "www.busy.eth"));
  }
  const auto modes = modes_in(dir());
  // Nine is the eight files of the set plus one site certificate, so the competing threads left no
  // temporary files behind.
  EXPECT_EQ(modes.size(), 9u);
  EXPECT_EQ(modes.at("wildcard-busy-eth-cert.pem"), 0644u);
}

}  // namespace
