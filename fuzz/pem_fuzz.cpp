// libFuzzer target for the PEM section reader. Properties: nothing crashes; every section
// read re-encodes to a text that reads back as the same section; the certificate and key
// view agrees with the sections.
//
// Build with -DTARVION_FUZZ=ON (clang); fuzz/replay_main.cpp runs saved inputs without it.
#include "platform/pem.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace pem = tarvion::pem;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto sections = pem::read_sections(text);
  auto view = pem::read_certs_and_keys(text);
  check(sections.has_value() == view.has_value());
  if (!sections) return 0;
  std::size_t certs = 0, keys = 0;
  for (const auto& s : *sections) {
    check(!s.der.empty());
    auto again = pem::read_sections(pem::encode(s.label, s.der));
    check(again.has_value() && again->size() == 1 && again->front() == s);
    if (s.label == "CERTIFICATE") check(view->certificates.at(certs++) == s.der);
    if (s.label == "PRIVATE KEY") check(view->private_keys.at(keys++) == s.der);
  }
  check(certs == view->certificates.size() && keys == view->private_keys.size());
  return 0;
}
