/*
 * Converts between bytes and base64, and between base64 and labelled PEM sections. Writing goes
 * from base64_encode() to encode(), which wraps the text and adds the marker lines. Reading runs
 * the other way: read_sections() walks the lines, gathers the body between two markers and passes
 * it to base64_decode(), and read_certs_and_keys() sorts the decoded sections by label. The
 * functions share only constant tables, so calls need no order. The first malformed section ends a
 * read with an error, and the sections found before it are dropped.
 */
#include "platform/pem.hpp"

#include "platform/text.hpp"

#include <array>
#include <optional>

namespace tarvion::pem {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// Unlisted characters must map to -1 rather than 0, because 0 is the value of 'A'. '=' maps to -1
// as well, so the decoder handles it before the lookup.
constexpr std::array<int, 256> make_decode_table() {
  std::array<int, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  return t;
}
constexpr auto kDecode = make_decode_table();

// The label of a marker line "-----<kind><label>-----", when the line is one.
std::optional<std::string_view> marker_label(std::string_view line, std::string_view kind) {
  // The length test keeps the prefix and the closing dashes from sharing characters. "-----BEGIN
  // -----" just passes at 11 + 5 = 16 characters and yields an empty label, which is different
  // from nullopt.
  if (line.size() < kind.size() + kDashes.size() || line.substr(0, kind.size()) != kind) return std::nullopt;
  if (line.substr(line.size() - kDashes.size()) != kDashes) return std::nullopt;
  return line.substr(kind.size(), line.size() - kind.size() - kDashes.size());
}

}  // namespace

std::optional<Bytes> base64_decode(std::string_view body, bool skip_whitespace) {
  std::string compact;
  compact.reserve(body.size());
  for (char c : body) {
    if (!skip_whitespace || !text::is_ascii_space(c)) compact.push_back(c);
  }
  // From here on there are at least four characters, so the look at the second to last one below
  // stays in range.
  if (compact.empty() || compact.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (compact.back() == '=') pad = compact[compact.size() - 2] == '=' ? 2 : 1;
  Bytes out;
  out.reserve(compact.size() / 4 * 3);
  for (std::size_t i = 0; i < compact.size(); i += 4) {
    const bool last = i + 4 == compact.size();
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = compact[i + k];
      int v = 0;
      if (c == '=') {
        // '=' may stand only in the last pad positions of the last group. In "A===" pad is 2, so
        // the '=' at k = 1 fails because 1 < 4 - 2.
        if (!last || k < 4 - pad) return std::nullopt;
      } else {
        v = kDecode[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
      }
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    // Padding must follow zero bits, as the canonical encoding writes them.
    if (last && pad == 1 && (group & 0xff) != 0) return std::nullopt;
    // "TQ==" gives the group 0x4D0000 and decodes to the byte 0x4D; "TR==" gives 0x4D1000 and is
    // refused, so two different texts cannot decode to the same bytes.
    if (last && pad == 2 && (group & 0xffff) != 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    // A final group gives 3 - pad bytes: one for "==", two for a single "=".
    if (!last || pad < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (!last || pad < 1) out.push_back(static_cast<std::uint8_t>(group));
  }
  return out;
}

std::string base64_encode(ByteView data) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t g = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[g >> 18];
    out += kAlphabet[(g >> 12) & 63];
    out += kAlphabet[(g >> 6) & 63];
    out += kAlphabet[g & 63];
  }
  // One or two bytes are left over. The missing low bits stay zero, which is what base64_decode()
  // demands: the single byte 0x4D becomes "TQ==".
  if (const std::size_t rest = data.size() - i; rest > 0) {
    std::uint32_t g = std::uint32_t{data[i]} << 16;
    if (rest == 2) g |= std::uint32_t{data[i + 1]} << 8;
    out += kAlphabet[g >> 18];
    out += kAlphabet[(g >> 12) & 63];
    out += rest == 2 ? kAlphabet[(g >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string encode(std::string_view label, ByteView der) {
  const std::string body = base64_encode(der);
  std::string out;
  // Room for CR LF on each 64-character line (2 / 64 = 1 / 32), both labels, and 34 characters of
  // markers with their line ends; the rest of the 40 covers a short last line.
  out.reserve(body.size() + body.size() / 32 + 2 * label.size() + 40);
  out.append(kBegin).append(label).append(kDashes).append("\r\n");
  for (std::size_t i = 0; i < body.size(); i += 64) out.append(body, i, 64).append("\r\n");
  out.append(kEnd).append(label).append(kDashes).append("\r\n");
  return out;
}

Result<std::vector<Section>> read_sections(std::string_view text) {
  std::vector<Section> sections;
  std::optional<std::string> open_label;
  std::string body;
  std::size_t line_no = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    // Trimming removes the CR of a CR LF ending, so both line styles match the markers.
    const std::string_view line = text::trim_ascii(text.substr(pos, eol - pos));
    pos = eol + 1;
    ++line_no;
    if (!open_label) {
      if (auto label = marker_label(line, kBegin)) {
        open_label = std::string(*label);
        body.clear();
      }
      continue;
    }
    if (marker_label(line, kBegin)) {
      return fail(fmt::format("PEM section \"{}\" has a begin line inside it (line {})", *open_label, line_no));
    }
    if (auto label = marker_label(line, kEnd)) {
      if (*label != *open_label) {
        return fail(fmt::format("PEM section \"{}\" ends with \"{}\" (line {})", *open_label, *label, line_no));
      }
      auto der = base64_decode(body, true);
      if (!der)
        return fail(fmt::format("PEM section \"{}\" holds invalid base64 (ending at line {})", *open_label, line_no));
      // A moved-from optional still holds a value, so the reset below is what marks the section as
      // closed.
      sections.push_back(Section{std::move(*open_label), std::move(*der)});
      open_label.reset();
      continue;
    }
    body.append(line);
  }
  if (open_label) return fail(fmt::format("PEM section \"{}\" has no end line", *open_label));
  return sections;
}

Result<CertsAndKeys> read_certs_and_keys(std::string_view text) {
  TRY(auto sections, read_sections(text));
  CertsAndKeys out;
  for (auto& s : sections) {
    // Labels must match exactly, so "RSA PRIVATE KEY" lands in neither list.
    if (s.label == "CERTIFICATE")
      out.certificates.push_back(std::move(s.der));
    else if (s.label == "PRIVATE KEY")
      out.private_keys.push_back(std::move(s.der));
  }
  return out;
}

}  // namespace tarvion::pem
