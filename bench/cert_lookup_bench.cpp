// The per-handshake certificate lookup for an existing site (files read, PEM parsed, the
// DER made into OpenSSL objects as the TLS resolver does) beside OpenSSL's own PEM
// readers on the same three files, in the same run; and new-site issues per second.
//
//   build/bench/cert_lookup_bench [seconds=2]
#include "certs/certs.hpp"
#include "desktop/app_setup.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double per_second(double seconds, F&& body) {
  const auto start = Clock::now();
  long n = 0;
  while (true) {
    for (int i = 0; i < 16; ++i) body(n++);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (elapsed >= seconds) return static_cast<double>(n) / elapsed;
  }
}

// What the TLS resolver does with a chain: every certificate and the key as objects.
bool to_objects(const tarvion::certs::CertChain& chain) {
  bool ok = true;
  for (const auto& der : chain.certificates) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ok = ok && x != nullptr;
    X509_free(x);
  }
  const unsigned char* p = chain.private_key.data();
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(chain.private_key.size()));
  ok = ok && key != nullptr;
  EVP_PKEY_free(key);
  return ok;
}

// OpenSSL's PEM readers on the same files, the same objects made.
bool read_with_openssl(const std::filesystem::path& leaf, const std::filesystem::path& mid,
                       const std::filesystem::path& root, const std::filesystem::path& key_path) {
  bool ok = true;
  for (const auto* path : {&leaf, &mid, &root}) {
    BIO* bio = BIO_new_file(path->c_str(), "rb");
    X509* x = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    ok = ok && x != nullptr;
    X509_free(x);
    BIO_free(bio);
  }
  BIO* bio = BIO_new_file(key_path.c_str(), "rb");
  EVP_PKEY* key = bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  ok = ok && key != nullptr;
  EVP_PKEY_free(key);
  BIO_free(bio);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  char templ[] = "/tmp/tarvion-cert-bench-XXXXXX";
  if (::mkdtemp(templ) == nullptr) return 1;
  const std::filesystem::path dir = templ;
  if (!tarvion::desktop::ensure_local_cert_files(dir)) return 1;
  const tarvion::certs::CertManager m(dir);
  if (!m.get_chain_for_host("shop.eth")) return 1;
  const auto site = m.cert_dir / "wildcard-shop-eth-cert.pem";

  bool ok = true;
  const double ours = per_second(seconds, [&](long) {
    auto chain = m.get_chain_for_host("shop.eth");
    ok = ok && chain && to_objects(*chain);
  });
  const double openssl = per_second(seconds, [&](long) {
    ok = ok && read_with_openssl(site, m.intermediate_eth_cert, m.root_cert_path, m.server_key_path);
  });
  // Issuing itself, without the store's bound and rate.
  const tarvion::certs::CertManager unbounded(dir, {SIZE_MAX, UINT_MAX, std::chrono::seconds(0)});
  const double issues = per_second(seconds, [&](long n) {
    ok = ok && unbounded.get_chain_for_host("site" + std::to_string(n) + ".eth").has_value();
  });
  const bool met = ours >= 0.9 * openssl;
  std::printf(
      "lookup of an existing site: %.0f/s; OpenSSL PEM readers on the same files: %.0f/s; "
      "ratio %.2fx (target >= 0.9x): %s\n",
      ours, openssl, ours / openssl, met ? "met" : "MISSED");
  std::printf("new-site issues: %.0f/s\n", issues);
  std::filesystem::remove_all(dir);
  if (!ok) {
    std::printf("a lookup or a read failed\n");
    return 2;
  }
  return met ? 0 : 1;
}
