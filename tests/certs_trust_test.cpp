// Trust in the local root: the system CA directory and Firefox's policy under a scratch
// system root, the real update-ca-certificates building the bundle there, and fake `id`
// and `pkexec` for the ordinary user's path.

#include "certs/certs.hpp"
#include "desktop/app_setup.hpp"
#include "platform/pem.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "support/temp_dir.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace {

namespace stdfs = std::filesystem;
using namespace tarvion;
using test::read_text;
using test::ScopedEnv;
using test::TempDir;
using test::write_text;

// Stands in for `id`: any first argument but -u exits with 3, and an unset or empty FAKE_UID
// prints 0. Tests therefore take the root branch unless they set FAKE_UID, as
// OrdinaryUserAsksOnceThroughPkexec does with 1000.
const char* const kFakeId = R"([ "$1" = "-u" ] || exit 3
echo "${FAKE_UID:-0}")";

// Logs its arguments, then runs them (as this test's user: root in CI) or refuses.
const char* const kFakePkexec = R"(printf '%s\n' "$@" > "$PKEXEC_LOG"
case "$PKEXEC_MODE" in
  deny) echo "Not authorized" >&2; exit 126;;
esac
exec "$@")";

// Uses lstat, so a link at the path reports its own mode and not its target's. A failed call gives
// 07777, which matches neither 0644 nor 0700, so a missing file fails the mode checks instead of
// slipping through.
mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777;
}

// Takes the program from argv[0] and the arguments from the rest, so argv must not be empty. A
// command that cannot be run at all throws and fails the test; a nonzero exit is returned in the
// status for the caller to judge.
process::Output run(std::vector<std::string> argv) {
  process::Command c;
  c.program = argv.front();
  c.args.assign(argv.begin() + 1, argv.end());
  auto out = process::run(c);
  if (!out) throw std::runtime_error(out.error().alternate());
  return *out;
}

// Every path the trust code touches is derived from `places`, and the commands it runs by name are
// found first in tmp/bin. SetUp leaves the local CA directory unmade, because several tests take
// its absence as proof that an install stopped before changing anything.
class Trust : public ::testing::Test {
 protected:
  void SetUp() override {
    places.system_root = tmp / "root";
    places.temp_dir = tmp / "tmp";
    stdfs::create_directories(tmp / "tmp");
    stdfs::create_directories(tmp / "bin");
    stdfs::create_directories(tmp / "hooks");
    stdfs::create_directories(places.system_root / "etc/ssl/certs");
    // Two distribution certificates, so the bundle is rebuilt from known contents.
    write_text(places.system_root / "etc/ca-certificates.conf",
               "mozilla/ISRG_Root_X1.crt\nmozilla/DigiCert_Global_Root_G2.crt\n");
    // The wrapper calls the real tool by absolute path, since looking it up through PATH would
    // find this script again. The options move its configuration, local certificates, output and
    // hooks into the scratch tree; the hooks directory is empty, so no hook of the host runs.
    test::write_script(tmp / "bin" / "update-ca-certificates",
                       "exec /usr/sbin/update-ca-certificates --certsconf '" +
                           (places.system_root / "etc/ca-certificates.conf").string() + "' --localcertsdir '" +
                           places.ca_dir().string() + "' --etccertsdir '" +
                           (places.system_root / "etc/ssl/certs").string() + "' --hooksdir '" +
                           (tmp / "hooks").string() + "' >/dev/null");
    test::write_script(tmp / "bin" / "id", kFakeId);
    test::write_script(tmp / "bin" / "pkexec", kFakePkexec);
    env.set("PATH", (tmp / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin")
        .set("PKEXEC_LOG", (tmp / "pkexec.log").string())
        .set("PKEXEC_MODE", std::nullopt)
        .set("FAKE_UID", std::nullopt);
    ASSERT_TRUE(desktop::ensure_local_cert_files(data_dir()));
  }

  stdfs::path data_dir() const { return tmp / "data"; }
  // Builds a new manager on each call, so a test that removes and regenerates the certificate
  // files does not go on with an object made before that.
  certs::CertManager manager() const { return certs::CertManager(data_dir()); }
  // Gives the path without creating the file. Tests that want a SecurityDevices entry in the
  // policy write an empty file here, which is enough for install to add it.
  stdfs::path module() const { return places.system_root / "usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-trust.so"; }
  // Computed from the root certificate now on disk, so it needs that file. Take the path before an
  // uninstall, which deletes the certificate directory.
  stdfs::path installed() const {
    return places.installed_root_path(*certs::cert_fingerprint_sha1(manager().root_cert_path));
  }
  stdfs::path bundle() const { return places.system_root / "etc/ssl/certs/ca-certificates.crt"; }

  // openssl's verdict on a site chain against the system bundle.
  bool site_verifies() {
    // Asks for a chain for a sample host, writes the leaf (index 0) and the intermediate (index 1)
    // as PEM and hands both to openssl. The intermediate goes in as untrusted: it helps to build
    // the path, but a trusted root must still be found. A chain that cannot be made counts as not
    // verified.
    auto chain = manager().get_chain_for_host("shop.eth");
    if (!chain) return false;
    write_text(tmp / "leaf.pem", pem::encode("CERTIFICATE", chain->certificates[0]));
    write_text(tmp / "mid.pem", pem::encode("CERTIFICATE", chain->certificates[1]));
    return run({"openssl", "verify", "-CAfile", bundle().string(), "-untrusted", (tmp / "mid.pem").string(),
                (tmp / "leaf.pem").string()})
        .status.success();
  }

  // Members are destroyed in reverse order, so `env`, whose PATH and log point into this
  // directory, goes before the directory does.
  TempDir tmp;
  ScopedEnv env;
  certs::TrustPlaces places;
};

TEST_F(Trust, FingerprintMatchesOpenSsl) {
  const auto out =
      run({"openssl", "x509", "-in", manager().root_cert_path.string(), "-noout", "-fingerprint", "-sha1"});
  // openssl prints a label, '=', then colon-separated hex and a newline. Cutting after '=' and
  // dropping colons and the newline turns "...=AB:CD" into "ABCD", the bare uppercase form the
  // library returns; the installed file name uses the same digits in lower case.
  std::string expected = out.stdout_text.substr(out.stdout_text.find('=') + 1);
  std::erase(expected, ':');
  std::erase(expected, '\n');
  EXPECT_EQ(*certs::cert_fingerprint_sha1(manager().root_cert_path), expected);
  EXPECT_EQ(installed().filename().string(), "tarvion-ca-" + tarvion::text::ascii_lower(expected) + ".crt");

  // An unreadable body and a missing file must give different messages, so that a damaged
  // certificate can be told from an absent one.
  write_text(tmp / "bad.pem", "-----BEGIN CERTIFICATE-----\r\nAB CD\r\n-----END CERTIFICATE-----\r\n");
  EXPECT_EQ(certs::cert_fingerprint_sha1(tmp / "bad.pem").error().message(), "Failed to decode certificate PEM");
  EXPECT_EQ(certs::cert_fingerprint_sha1(tmp / "missing.pem").error().message(), "Failed to read root certificate");
}

// With FAKE_UID unset the fake id answers 0, so install and removal act directly and not through
// pkexec.
TEST_F(Trust, RootInstallsAndRemovesDirectly) {
  write_text(module(), "");
  // Neither file holds a real certificate: which one is replaced is decided by the tarvion-ca-
  // name alone. The other file has to survive both install and removal.
  write_text(places.ca_dir() / "tarvion-ca-0000.crt", "an older root of ours");
  write_text(places.ca_dir() / "other-ca.crt", "someone else's");
  EXPECT_FALSE(*manager().is_root_installed(places));
  // The bundle has not been built yet, as SetUp only prepares its inputs; the install below makes
  // it through update-ca-certificates.
  EXPECT_FALSE(site_verifies());

  ASSERT_TRUE(certs::install_root_linux(manager().root_cert_path, places));
  EXPECT_EQ(read_text(installed()), read_text(manager().root_cert_path));
  EXPECT_EQ(mode_of(installed()), 0644u);
  EXPECT_FALSE(stdfs::exists(places.ca_dir() / "tarvion-ca-0000.crt"));
  EXPECT_TRUE(stdfs::exists(places.ca_dir() / "other-ca.crt"));
  // Compares the whole text, so indentation, key order and the missing final newline are all fixed
  // here. The policy names the copy in the CA directory, not the certificate in the user's data
  // directory.
  EXPECT_EQ(
      read_text(places.policy_path()),
      "{\n  \"policies\": {\n    \"Certificates\": {\n      \"Install\": [\n        \"" + installed().string() +
          "\"\n      ]\n    },\n    \"SecurityDevices\": {\n      \"Add\": {\n        \"Tarvion System Trust\": \"" +
          module().string() + "\"\n      }\n    }\n  }\n}");
  EXPECT_EQ(mode_of(places.policy_path()), 0644u);
  EXPECT_TRUE(*manager().is_root_installed(places));
  EXPECT_TRUE(site_verifies());

  // Without the policy the root does not count as installed, the CA copy notwithstanding.
  const std::string policy = read_text(places.policy_path());
  // Both the CA copy and the policy entry are needed for a yes. The policy is written back
  // afterwards so that the uninstall has an entry to take out.
  stdfs::remove(places.policy_path());
  EXPECT_FALSE(*manager().is_root_installed(places));
  write_text(places.policy_path(), policy);

  // Keeps the path while the fingerprint can still be read; after the uninstall the root
  // certificate it comes from is gone.
  const auto copy = installed();
  ASSERT_TRUE(certs::uninstall_certs(data_dir(), places));
  EXPECT_FALSE(stdfs::exists(places.policy_path()));  // it held only our entries
  EXPECT_FALSE(stdfs::exists(copy));
  EXPECT_TRUE(stdfs::exists(places.ca_dir() / "other-ca.crt"));
  EXPECT_FALSE(stdfs::exists(data_dir() / "certs"));
  // Makes certificate files again so there is a chain to check. The expected failure then reflects
  // the bundle and not a chain that could not be produced.
  ASSERT_TRUE(desktop::ensure_local_cert_files(data_dir()));
  EXPECT_FALSE(site_verifies());
}

TEST_F(Trust, RootBranchFollowsNoLinkAndReportsItsSteps) {
  // A link at the user's root certificate is refused, not read through.
  write_text(tmp / "elsewhere.pem", read_text(manager().root_cert_path));
  // The link leads to a byte-for-byte copy of the real root, so the refusal can come only from the
  // link and not from the contents. The CA directory is still absent afterwards, which shows that
  // the certificate is read before anything is changed.
  stdfs::rename(manager().root_cert_path, tmp / "real-root.pem");
  stdfs::create_symlink(tmp / "elsewhere.pem", manager().root_cert_path);
  auto r = certs::install_root_linux(manager().root_cert_path, places);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to read root certificate");
  EXPECT_FALSE(stdfs::exists(places.ca_dir()));
  stdfs::remove(manager().root_cert_path);
  stdfs::rename(tmp / "real-root.pem", manager().root_cert_path);

  // A directory in the way of the removal.
  stdfs::create_directories(places.ca_dir() / "tarvion-ca-x.crt");
  r = certs::install_root_linux(manager().root_cert_path, places);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to remove " + (places.ca_dir() / "tarvion-ca-x.crt").string());
  stdfs::remove(places.ca_dir() / "tarvion-ca-x.crt");

  // A store refresh that fails.
  test::write_script(tmp / "bin" / "update-ca-certificates", "exit 1");
  r = certs::install_root_linux(manager().root_cert_path, places);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "System CA certificate refresh failed");
}

// The policy is checked in full before the first write: after each failure the file holds the same
// bytes and the CA directory does not exist.
TEST_F(Trust, BadPolicyFilesStopBeforeAnyChange) {
  // The first case has a byte that is not valid UTF-8 and counts as a read failure, not a parse
  // failure. The third is 200 nested arrays, which is well-formed JSON but still refused as
  // unparsable. The rest have a wrong type at one level each, and the message names that level.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string("{\"policies\": \"\xff\"}"), "Failed to read Firefox policies"},
      {"{not json", "Failed to parse Firefox policies"},
      {std::string(200, '[') + std::string(200, ']'), "Failed to parse Firefox policies"},
      {"[1, 2]", "Firefox policies must be a JSON object"},
      {R"({"policies": "x"})", "Firefox policies.policies must be a JSON object"},
      {R"({"policies": {"Certificates": []}})", "Firefox Certificates policy must be a JSON object"},
      {R"({"policies": {"Certificates": {"Install": {}}}})", "Firefox Certificates.Install policy must be an array"},
      {R"({"policies": {"SecurityDevices": 1}})", "Firefox SecurityDevices policy must be a JSON object"},
      {R"({"policies": {"SecurityDevices": {"Add": []}}})", "Firefox SecurityDevices.Add policy must be a JSON object"},
  };
  write_text(module(), "");
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(error);
    write_text(places.policy_path(), text);
    auto r = certs::install_root_linux(manager().root_cert_path, places);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), error);
    EXPECT_EQ(read_text(places.policy_path()), text);
    EXPECT_FALSE(stdfs::exists(places.ca_dir()));
  }
}

// The render functions take policy text and return policy text, so no policy file is needed here.
// TrustPlaces is filled by position: system root, temporary directory, home, user data directory.
TEST(TrustPolicy, RenderingKeepsForeignContent) {
  TempDir tmp;
  certs::TrustPlaces places{tmp / "root", tmp / "tmp", tmp / "home", tmp / "home" / ".local" / "share"};
  const std::string ours = (places.ca_dir() / "tarvion-ca-aaaa.crt").string();
  const std::string old = (places.ca_dir() / "tarvion-ca-0000.crt").string();
  // No p11-kit module under this root: only the certificate goes in.
  auto text = certs::render_linux_firefox_policy_with_tarvion(
      R"({"policies": {"DisableTelemetry": true, "Certificates": {"Install": ["/foreign.crt", ")" + old +
          R"(", 7]}}, "zz": {"b": 1, "a": 2}})",
      ours, places);
  ASSERT_TRUE(text);
  // The old root's entry is dropped and the new one appended, while the foreign path and even the
  // non-string 7 keep their order. Object keys come out sorted, so "zz" shows a before b although
  // the input had b first.
  EXPECT_EQ(*text,
            "{\n  \"policies\": {\n    \"Certificates\": {\n      \"Install\": [\n        \"/foreign.crt\",\n"
            "        7,\n        \"" +
                ours +
                "\"\n      ]\n    },\n    \"DisableTelemetry\": true\n  },\n"
                "  \"zz\": {\n    \"a\": 2,\n    \"b\": 1\n  }\n}");

  // Removal keeps the rest and drops what became empty; a device entry goes even when no
  // module exists.
  auto without = certs::render_linux_firefox_policy_without_tarvion(
      R"({"policies": {"Certificates": {"Install": [")" + ours +
          R"("]}, "SecurityDevices": {"Add": {"Tarvion System Trust": "/x.so", "Other": "/y.so"}}}})",
      places);
  // There are two layers: the outer one says whether rendering worked, the inner one holds the new
  // text. An empty inner value means no policy remains and the file is to be deleted.
  ASSERT_TRUE(without && *without);
  EXPECT_EQ(**without,
            "{\n  \"policies\": {\n    \"SecurityDevices\": {\n      \"Add\": {\n        \"Other\": \"/y.so\"\n"
            "      }\n    }\n  }\n}");
  without = certs::render_linux_firefox_policy_without_tarvion(
      R"({"policies": {"Certificates": {"Install": [")" + ours +
          R"("]}, "SecurityDevices": {"Add": {"Tarvion System Trust": "/x.so"}}}})",
      places);
  ASSERT_TRUE(without);
  EXPECT_FALSE(*without);  // only ours: the file is deleted
  // An input that was already an empty object is kept as "{}", because nothing of ours was taken
  // out of it. No input at all gives no text.
  EXPECT_EQ(**certs::render_linux_firefox_policy_without_tarvion("{}", places), "{}");
  EXPECT_FALSE(*certs::render_linux_firefox_policy_without_tarvion(std::nullopt, places));

  // An entry is ours when it lies in the CA directory of the given places, starts with tarvion-ca-
  // and ends in .crt. The same /usr/local path is therefore refused for the scratch root and
  // accepted with the default places.
  EXPECT_TRUE(certs::is_tarvion_firefox_certificate_policy_entry(ours, places));
  EXPECT_FALSE(certs::is_tarvion_firefox_certificate_policy_entry(ours + ".bak", places));
  EXPECT_FALSE(
      certs::is_tarvion_firefox_certificate_policy_entry("/usr/local/share/ca-certificates/tarvion-ca-a.crt", places));
  EXPECT_TRUE(certs::is_tarvion_firefox_certificate_policy_entry("/usr/local/share/ca-certificates/tarvion-ca-a.crt"));
  // A single quote cannot be escaped inside single quotes, so it becomes '\'': close the string,
  // add an escaped quote, open it again. In the next check the invalid byte 0xff turns into the
  // three bytes of U+FFFD.
  EXPECT_EQ(certs::shell_quote_str("/data/it's/x"), "'/data/it'\\''s/x'");
  EXPECT_EQ(certs::shell_quote_path(std::string("/a\xff")), "'/a\xef\xbf\xbd'");
}

TEST_F(Trust, OrdinaryUserAsksOnceThroughPkexec) {
  env.set("FAKE_UID", "1000");
  // A data directory with a quote in its path.
  const stdfs::path data = tmp / "it's data";
  ASSERT_TRUE(desktop::ensure_local_cert_files(data));
  const certs::CertManager m(data);
  const auto copy = places.installed_root_path(*certs::cert_fingerprint_sha1(m.root_cert_path));
  const auto q = [](const stdfs::path& p) { return certs::shell_quote_path(p); };

  env.set("PKEXEC_MODE", "deny");
  auto r = certs::install_root_linux(m.root_cert_path, places);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Root cert install failed");
  // The new policy is first written to the user's temporary directory for the elevated command to
  // install, and it must be cleaned up after a refusal too.
  EXPECT_TRUE(stdfs::is_empty(tmp / "tmp")) << "no temporary policy file is left";
  // The fake pkexec writes one argument per line and truncates the log on each call, so a read
  // shows the latest call alone.
  const std::string line = read_text(tmp / "pkexec.log");
  ASSERT_TRUE(line.starts_with("/bin/sh\n-c\n")) << line;
  // Cuts out the quoted temporary path, whose random part cannot be predicted. "install -m 0644 "
  // is 16 characters, so the cut begins at the opening quote; subtracting 15 and not 16 from the
  // closing quote's position keeps that quote as well. The result can go into the expected line
  // unchanged.
  const auto tmp_file = line.substr(line.find("install -m 0644 ") + 16,
                                    line.find("' ", line.find("install -m")) - line.find("install -m 0644 ") - 15);
  // All the work sits in one shell line, so the user is asked once, and && stops it at the first
  // failing step. The tarvion-ca-*.crt pattern stands outside quotes because the shell has to
  // expand it.
  EXPECT_EQ(line, "/bin/sh\n-c\nmkdir -p " + places.ca_dir().string() + " " + places.policy_dir().string() +
                      " && rm -f " + places.ca_dir().string() + "/tarvion-ca-*.crt && cp " + q(m.root_cert_path) + " " +
                      q(copy) + " && install -m 0644 " + tmp_file + " " + q(places.policy_path()) +
                      " && update-ca-certificates\n");
  EXPECT_NE(line.find("'" + (tmp / "it'\\''s data").string() + "/certs/root-ca-cert.pem'"), std::string::npos);
  EXPECT_FALSE(stdfs::exists(copy));

  env.set("PKEXEC_MODE", std::nullopt);
  ASSERT_TRUE(certs::install_root_linux(m.root_cert_path, places));
  EXPECT_TRUE(*m.is_root_installed(places));
  EXPECT_EQ(mode_of(places.policy_path()), 0644u);
  EXPECT_TRUE(stdfs::is_empty(tmp / "tmp"));

  // Removal with a foreign policy left: it is installed back from a temporary file.
  write_text(places.policy_path(),
             R"({"policies": {"Certificates": {"Install": [")" + copy.string() + R"(", "/keep.crt"]}}})");
  ASSERT_TRUE(certs::uninstall_certs(data, places));
  const std::string removal = read_text(tmp / "pkexec.log");
  // The policy goes back through a temporary file because /keep.crt remains in it; when nothing
  // remains, as in the next case, the line has rm -f in its place.
  EXPECT_TRUE(removal.starts_with("/bin/sh\n-c\nrm -f " + places.ca_dir().string() +
                                  "/tarvion-ca-*.crt && install -m 0644 '" + (tmp / "tmp").string() +
                                  "/tarvion-firefox-policies-"))
      << removal;
  EXPECT_TRUE(removal.ends_with("' " + q(places.policy_path()) + " && update-ca-certificates\n")) << removal;
  EXPECT_EQ(read_text(places.policy_path()),
            "{\n  \"policies\": {\n    \"Certificates\": {\n      \"Install\": [\n        \"/keep.crt\"\n      ]\n"
            "    }\n  }\n}");
  EXPECT_FALSE(stdfs::exists(copy));
  EXPECT_FALSE(stdfs::exists(data / "certs"));
  EXPECT_TRUE(stdfs::is_empty(tmp / "tmp"));

  // Nothing of ours left in the policy: the line deletes the file.
  ASSERT_TRUE(desktop::ensure_local_cert_files(data));
  // `copy` names the file of the earlier set, yet the entry is still removed: it is recognised by
  // directory and name, whatever fingerprint the new set has.
  write_text(places.policy_path(), R"({"policies": {"Certificates": {"Install": [")" + copy.string() + R"("]}}})");
  ASSERT_TRUE(certs::uninstall_certs(data, places));
  EXPECT_EQ(read_text(tmp / "pkexec.log"), "/bin/sh\n-c\nrm -f " + places.ca_dir().string() +
                                               "/tarvion-ca-*.crt && rm -f " + q(places.policy_path()) +
                                               " && update-ca-certificates\n");
  EXPECT_FALSE(stdfs::exists(places.policy_path()));

  // A refused removal keeps the certificate files.
  ASSERT_TRUE(desktop::ensure_local_cert_files(data));
  // The system side is undone first and the local files are deleted after that succeeds, so a
  // refusal leaves the root available for another try. The error has a single layer, with no cause
  // beneath it.
  env.set("PKEXEC_MODE", "deny");
  r = certs::uninstall_certs(data, places);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().layers().size(), 1u);
  EXPECT_EQ(r.error().message(), "Failed to remove CA certificates");
  EXPECT_TRUE(stdfs::exists(data / "certs"));

  // Narrowing PATH to the scratch directory also hides any pkexec of the host. A pkexec that
  // cannot be started gives a different message from one that ran and was refused.
  stdfs::remove(tmp / "bin" / "pkexec");
  env.set("PATH", (tmp / "bin").string());
  r = certs::install_root_linux(m.root_cert_path, places);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to install root cert");
}

}  // namespace

// ---- the user's NSS database, with the real certutil and NSS's own chain check ----

class BrowserDb : public Trust {
 protected:
  // Only the home directory itself is made. Tests can then check that .local does not appear when
  // a lookup or a failed install should leave nothing behind.
  void SetUp() override {
    Trust::SetUp();
    places.home = tmp / "home";
    places.user_data_dir = tmp / "home" / ".local" / "share";
    stdfs::create_directories(tmp / "home");
  }
  stdfs::path legacy_db() const { return tmp / "home" / ".pki" / "nssdb"; }
  stdfs::path xdg_db() const { return tmp / "home" / ".local" / "share" / "pki" / "nssdb"; }
  std::string nickname() const {
    return certs::browser_db_nickname(*certs::cert_fingerprint_sha1(manager().root_cert_path));
  }
  // The entries of a database as certutil lists them.
  std::vector<std::pair<std::string, std::string>> entries(const stdfs::path& db) {
    // The sql: prefix selects the SQLite form of the NSS database. EXPECT is used because gtest's
    // ASSERT macros need a function that returns void; after a failed listing the text is still
    // parsed and returned.
    auto listing = run({"certutil", "-L", "-d", "sql:" + db.string()});
    EXPECT_TRUE(listing.status.success()) << listing.stderr_text;
    return certs::parse_certutil_listing(listing.stdout_text);
  }
  // The empty password keeps later certutil calls from asking for one. A failing ASSERT leaves
  // this helper, not the test that called it.
  void make_db(const stdfs::path& db) {
    stdfs::create_directories(db);
    ASSERT_TRUE(run({"certutil", "-N", "--empty-password", "-d", "sql:" + db.string()}).status.success());
  }
  // The trust string has three comma-separated fields, for SSL, S/MIME and JAR/XPI. "C,," trusts a
  // CA to issue TLS server certificates and gives it no trust for the other two uses.
  void add(const stdfs::path& db, const std::string& name, const std::string& trust, const stdfs::path& pem) {
    ASSERT_TRUE(run({"certutil", "-A", "-d", "sql:" + db.string(), "-n", name, "-t", trust, "-i", pem.string()})
                    .status.success());
  }
  // NSS's verdict on a site chain as a TLS server (usage 1) against a database.
  bool site_verifies_in(const stdfs::path& db) {
    auto chain = manager().get_chain_for_host("shop.eth");
    if (!chain) return false;
    // vfychain reads DER unless told otherwise, so the bytes are written as they are, without PEM
    // encoding. The leaf is passed first, then its intermediate.
    write_text(tmp / "leaf.der", std::string(chain->certificates[0].begin(), chain->certificates[0].end()));
    write_text(tmp / "mid.der", std::string(chain->certificates[1].begin(), chain->certificates[1].end()));
    return run({"vfychain", "-d", "sql:" + db.string(), "-u", "1", (tmp / "leaf.der").string(),
                (tmp / "mid.der").string()})
        .status.success();
  }
  // Another CA of someone else's, as a PEM file.
  stdfs::path foreign_ca() {
    // The key is left unencrypted so openssl does not stop for a passphrase. The output path is
    // fixed, so a second call in one test would overwrite the first certificate.
    const auto pem = tmp / "foreign.pem";
    EXPECT_TRUE(
        run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             (tmp / "foreign-key.pem").string(), "-out", pem.string(), "-subj", "/CN=Foreign CA", "-days", "2"})
            .status.success());
    return pem;
  }
};

TEST_F(BrowserDb, FreshHomeGetsTheDatabaseChromiumWouldMakeTrustingOnlyOurRoot) {
  const auto root = manager().root_cert_path;
  EXPECT_EQ(*certs::browser_db_dir(places), xdg_db());
  // No database yet is a plain "no", not an error.
  EXPECT_FALSE(*certs::is_root_in_browser_db(root, places));
  EXPECT_FALSE(stdfs::exists(tmp / "home" / ".local")) << "the check creates nothing";

  ASSERT_TRUE(certs::install_root_browser_db(root, places));
  EXPECT_EQ(mode_of(xdg_db()), 0700u);
  EXPECT_FALSE(stdfs::exists(legacy_db()));
  EXPECT_EQ(entries(xdg_db()), (std::vector<std::pair<std::string, std::string>>{{nickname(), "C,,"}}));
  EXPECT_TRUE(nickname().starts_with("Tarvion Local Root CA "));
  EXPECT_TRUE(*certs::is_root_in_browser_db(root, places));
  EXPECT_TRUE(site_verifies_in(xdg_db()));

  ASSERT_TRUE(certs::remove_root_browser_db(places));
  // Removal empties the database but does not delete it: the listing here must still succeed.
  EXPECT_TRUE(entries(xdg_db()).empty());
  EXPECT_FALSE(*certs::is_root_in_browser_db(root, places));
  EXPECT_FALSE(site_verifies_in(xdg_db()));
}

// A browser's existing database (~/.pki/nssdb wins): ours added, an entry of an earlier
// root of ours replaced, everything else kept with its trust; removal takes ours only.
TEST_F(BrowserDb, ExistingDatabaseKeepsEverythingButOurEntries) {
  const auto root = manager().root_cert_path;
  make_db(legacy_db());
  const auto foreign = foreign_ca();
  add(legacy_db(), "Foreign CA", "CT,C,C", foreign);
  // The certificate of an earlier set, under its own nickname.
  const auto old_set = tmp / "old";
  ASSERT_TRUE(desktop::ensure_local_cert_files(old_set));
  const auto old_root = certs::CertManager(old_set).root_cert_path;
  // The nickname carries the fingerprint, so roots of different sets can sit side by side, and an
  // older one is found by the form of its name.
  const auto old_nickname = certs::browser_db_nickname(*certs::cert_fingerprint_sha1(old_root));
  add(legacy_db(), old_nickname, "C,,", old_root);
  EXPECT_EQ(*certs::browser_db_dir(places), legacy_db());
  EXPECT_FALSE(*certs::is_root_in_browser_db(root, places));

  ASSERT_TRUE(certs::install_root_browser_db(root, places));
  auto listed = entries(legacy_db());
  // Sorted so the check does not depend on the order certutil lists entries in; the expected list
  // is written in sorted order.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{{"Foreign CA", "CT,C,C"}, {nickname(), "C,,"}}));
  EXPECT_FALSE(stdfs::exists(xdg_db()));
  EXPECT_TRUE(*certs::is_root_in_browser_db(root, places));
  EXPECT_TRUE(site_verifies_in(legacy_db()));
  // Once there, a second install changes nothing.
  ASSERT_TRUE(certs::install_root_browser_db(root, places));
  EXPECT_EQ(entries(legacy_db()).size(), 2u);

  // A trust taken away by hand counts as missing.
  ASSERT_TRUE(
      run({"certutil", "-M", "-d", "sql:" + legacy_db().string(), "-n", nickname(), "-t", ",,"}).status.success());
  EXPECT_FALSE(*certs::is_root_in_browser_db(root, places));

  // Removal looks at both places; a database it finds empty of ours stays as it is.
  make_db(xdg_db());
  add(xdg_db(), old_nickname, "C,,", old_root);
  ASSERT_TRUE(certs::remove_root_browser_db(places));
  EXPECT_EQ(entries(legacy_db()), (std::vector<std::pair<std::string, std::string>>{{"Foreign CA", "CT,C,C"}}));
  EXPECT_TRUE(entries(xdg_db()).empty());
}

TEST_F(BrowserDb, FailuresNameTheDatabaseAndLeaveNothingHalfMade) {
  const auto root = manager().root_cert_path;
  const std::string add_error = "Failed to add the root certificate to the browser certificate database ";
  // No certutil: a clear line, and no directory made.
  env.set("PATH", (tmp / "bin").string());
  auto r = certs::install_root_browser_db(root, places);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().messages(),
            (std::vector<std::string>{add_error + xdg_db().string(),
                                      "certutil is not installed (Debian package libnss3-tools)"}));
  EXPECT_FALSE(stdfs::exists(tmp / "home" / ".local"));
  env.set("PATH", (tmp / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin");

  // A certificate certutil refuses: the database made for it goes again.
  write_text(tmp / "broken.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  r = certs::install_root_browser_db(tmp / "broken.pem", places);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), add_error + xdg_db().string());
  EXPECT_TRUE(r.error().messages().back().starts_with("certutil failed: ")) << r.error().alternate();
  EXPECT_FALSE(stdfs::exists(tmp / "home" / ".local"));

  // Another user's database is never edited.
  stdfs::create_directories(legacy_db());
  // Giving the directory to another user needs root, so this test stops here when run as an
  // ordinary user. Install and removal both refuse, and the directory stays empty.
  ASSERT_EQ(::chown(legacy_db().c_str(), 1, 1), 0);
  r = certs::install_root_browser_db(root, places);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().messages(), (std::vector<std::string>{add_error + legacy_db().string(),
                                                            legacy_db().string() + " belongs to another user"}));
  EXPECT_TRUE(stdfs::is_empty(legacy_db()));
  r = certs::remove_root_browser_db(places);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().messages().back(), legacy_db().string() + " belongs to another user");

  // A relative home yields an error and not a path that would depend on the working directory.
  places.home = "relative/home";
  EXPECT_FALSE(certs::browser_db_dir(places));
}

TEST(BrowserDbNames, NicknamesAndListing) {
  const std::string fp(40, 'A');
  EXPECT_EQ(certs::browser_db_nickname(fp), "Tarvion Local Root CA " + fp);
  EXPECT_TRUE(certs::is_tarvion_browser_db_nickname("Tarvion Local Root CA " + fp));
  // Near misses, one fault each: 39 digits, 41 digits, lower-case digits, a lower-case first
  // letter, and no fingerprint. The match has to be exact because removal deletes whatever it
  // accepts.
  const std::vector<std::string> others = {
      "Tarvion Local Root CA " + std::string(39, 'A'), "Tarvion Local Root CA " + fp + "0",
      "Tarvion Local Root CA " + std::string(40, 'a'), "tarvion Local Root CA " + fp, "Tarvion Local Root CA"};
  for (const auto& other : others) {
    EXPECT_FALSE(certs::is_tarvion_browser_db_nickname(other)) << other;
  }
  // The header and blank lines must not become entries, and nicknames contain spaces, so the trust
  // flags are taken from the end of the line. Our nickname is 22 + 40 = 62 characters, longer than
  // the padded column, and just one space separates it from its flags.
  const std::string listing =
      "\nCertificate Nickname                                         Trust Attributes\n"
      "                                                             SSL,S/MIME,JAR/XPI\n\n"
      "My CA                                                        CT,C,C\n"
      "Tarvion Local Root CA " +
      fp + " C,,\n";
  EXPECT_EQ(certs::parse_certutil_listing(listing), (std::vector<std::pair<std::string, std::string>>{
                                                        {"My CA", "CT,C,C"}, {"Tarvion Local Root CA " + fp, "C,,"}}));
}
