/*
 * Runs a local HTTPS server in a Python child process and steers it through files in a temporary
 * directory. answer() and fail_with() change one provider's entry in answers_ and rewrite
 * answers.json, whose path the peer gets at start; what the peer has seen comes back through a log
 * file that requests() reads. The server certificate is signed by a throwaway CA that openssl
 * makes on first use and that the instances in one program share.
 */
#include "support/checkpoint_providers.hpp"

#include "platform/process.hpp"
#include "support/paths.hpp"

#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace tarvion::test {

namespace {

namespace stdfs = std::filesystem;

void run_checked(std::vector<std::string> args) {
  process::Command command;
  command.program = "openssl";
  command.args = std::move(args);
  auto out = process::run(command);
  if (!out || !out->status.success()) {
    throw std::runtime_error("openssl failed: " + (out ? out->stderr_text : out.error().message()));
  }
}

// A CA and a certificate for 127.0.0.1 it signed, made once per test program.
struct Ca {
  // Must outlive the peers and the HTTP clients, which reach the certificate files in it by path;
  // the static in ca() sees to that.
  TempDir dir;
  Ca() {
    const auto d = dir.path();
    // Clients check an IP address in a URL against the subjectAltName, not the CN. The extension
    // goes in at signing through -extfile, since the request made below doesn't carry it.
    write_text(d / "leaf.ext", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    run_checked({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                 (d / "ca.key").string(), "-out", (d / "ca.pem").string(), "-days", "2", "-subj",
                 "/CN=Checkpoint Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                 "keyUsage=critical,keyCertSign"});
    run_checked({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                 (d / "leaf.key").string(), "-out", (d / "leaf.csr").string(), "-subj", "/CN=127.0.0.1"});
    run_checked({"x509", "-req", "-in", (d / "leaf.csr").string(), "-CA", (d / "ca.pem").string(), "-CAkey",
                 (d / "ca.key").string(), "-CAcreateserial", "-out", (d / "leaf.pem").string(), "-days", "2",
                 "-extfile", (d / "leaf.ext").string()});
  }
};

// If openssl fails, the exception leaves the static unmade and the next call tries again.
const Ca& ca() {
  static const Ca made;
  return made;
}

}  // namespace

stdfs::path StandInProviders::ca_file() { return ca().dir.path() / "ca.pem"; }

StandInProviders::StandInProviders() {
  const auto& c = ca();
  ::setenv("SSL_CERT_FILE", ca_file().c_str(), 1);
  write_answers();
  // Created empty before the peer starts, so requests() has a file to read even before the first
  // request.
  write_text(dir_ / "log", "");
  peer_ = std::make_unique<PeerProcess>(
      std::vector<std::string>{"python3", test::peers_dir() + "/checkpoint_provider.py", "--cert",
                               (c.dir.path() / "leaf.pem").string(), "--key", (c.dir.path() / "leaf.key").string(),
                               "--answers", (dir_ / "answers.json").string(), "--log", (dir_ / "log").string()});
}

StandInProviders::~StandInProviders() = default;

std::string StandInProviders::url(const std::string& name) const {
  return "https://127.0.0.1:" + std::to_string(peer_ ? peer_->port() : 0) + "/" + name;
}

void StandInProviders::write_answers() {
  // Replaced whole, so a request never reads half a file.
  write_text(dir_ / "answers.json.new", answers_.dump());
  stdfs::rename(dir_ / "answers.json.new", dir_ / "answers.json");
}

void StandInProviders::answer(const std::string& name, std::uint64_t epoch, const std::string& root) {
  answers_[name] = {{"epoch", epoch}, {"root", root}};
  write_answers();
}

// Replaces the provider's whole entry: an epoch and root set earlier are gone until answer() sets
// them again.
void StandInProviders::fail_with(const std::string& name, int status) {
  answers_[name] = {{"status", status}};
  write_answers();
}

std::vector<std::string> StandInProviders::requests() const {
  std::vector<std::string> out;
  std::istringstream lines(read_text(dir_ / "log"));
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

}  // namespace tarvion::test
