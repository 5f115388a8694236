// libFuzzer target for the error-page text processing: the upstream body summary and
// the entity decoder. Properties: the summary is valid UTF-8 of at most 223 code
// points; decoding an escaped text gives the text back; stripped text holds no angle
// bracket; collapsed text has no leading, trailing or doubled space.
//
// The first input byte picks the content type (none, HTML, plain text); the rest is
// the body. fuzz/replay_main.cpp runs saved inputs through the same entry point.
#include "web/site_error.hpp"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace site_error_fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

/// Code points of valid UTF-8, nullopt when the text is not valid UTF-8.
inline std::optional<std::size_t> utf8_length(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t len = lead < 0x80             ? 1
                      : (lead & 0xE0) == 0xC0 ? 2
                      : (lead & 0xF0) == 0xE0 ? 3
                      : (lead & 0xF8) == 0xF0 ? 4
                                              : 0;
    if (len == 0 || i + len > s.size()) return std::nullopt;
    char32_t cp = len == 1 ? lead : lead & (0x7Fu >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (c & 0x3Fu);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    i += len;
  }
  return count;
}

inline int run_one(const std::uint8_t* data, std::size_t size) {
  namespace se = tarvion::web;
  if (size == 0) return 0;
  std::optional<std::string> content_type;
  if (data[0] % 3 == 1) content_type = "text/html; charset=utf-8";
  if (data[0] % 3 == 2) content_type = "text/plain";
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  if (auto summary = se::summarize_error_detail(content_type, body)) {
    const auto length = utf8_length(*summary);
    check(length.has_value() && *length <= 223);
  }
  const std::string decoded = se::decode_html_entities(body);
  if (utf8_length(body)) check(utf8_length(decoded).has_value());
  check(se::decode_html_entities(se::escape_html(body)) == body);
  check(se::strip_html_tags(body).find_first_of("<>") == std::string::npos);
  const std::string collapsed = se::collapse_whitespace(body);
  check(collapsed.empty() || (collapsed.front() != ' ' && collapsed.back() != ' '));
  check(collapsed.find("  ") == std::string::npos);
  return 0;
}

}  // namespace site_error_fuzz

#ifndef SITE_ERROR_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return site_error_fuzz::run_one(data, size);
}
#endif
