#pragma once
// PEM text (RFC 7468): the writer of the files this program stores and a section reader
// for files from disk. Pure: no I/O.

#include "platform/bytes.hpp"
#include "platform/report.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvion::pem {

/// "-----BEGIN <label>-----", the standard base64 of `der` in lines of 64 characters,
/// "-----END <label>-----"; every line, the markers included, ends in CR LF.
std::string encode(std::string_view label, ByteView der);

struct Section {
  std::string label;
  Bytes der;
  bool operator==(const Section&) const = default;
};

/// Every section of a PEM text, in order. Text outside the sections is ignored. A section
/// is malformed (an error) when it has no matching end line, holds another begin line, or
/// its body is empty or not standard padded base64 (whitespace inside the body is ignored).
/// Safe on any input.
Result<std::vector<Section>> read_sections(std::string_view text);

/// The certificates ("CERTIFICATE") and PKCS #8 private keys ("PRIVATE KEY") of a PEM
/// text, as DER in file order; sections with other labels are skipped, but a malformed
/// section of any label fails the whole read.
struct CertsAndKeys {
  std::vector<Bytes> certificates;
  std::vector<Bytes> private_keys;
};
Result<CertsAndKeys> read_certs_and_keys(std::string_view text);

/// Standard base64 with padding.
std::string base64_encode(ByteView data);
/// Strict standard base64 with padding (canonical: zero bits before the padding); with
/// skip_whitespace, white space anywhere is ignored, else it is an error. Empty: nullopt.
std::optional<Bytes> base64_decode(std::string_view text, bool skip_whitespace);

}  // namespace tarvion::pem
