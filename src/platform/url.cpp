/*
 * Parses, checks and writes URLs in two ways. parse and parse_non_special build a normalised Url:
 * they clean the input, then take scheme, authority, path, query and fragment off the front of one
 * shrinking view, so the helpers must run in that order, and Url::href joins the parts again.
 * split_reference, parse_uri and split_target cut a text into its RFC 3986 or request-target parts
 * without rewriting them, and parse_uri also checks the characters. The host code for IPv4, IPv6
 * and domains sits below both, and parse_ipv6 serves as a normaliser for one and a mere check for
 * the other. Nothing is shared between calls.
 */
#include "platform/url.hpp"

#include "platform/text.hpp"

#include <idn2.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace tarvion::url {
namespace {

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The standard's percent-encode sets, as predicates over one byte.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
// The sets do not contain '%', so an escape already in the input passes through as written and is
// not encoded twice. Bytes above 0x7E count as controls, so each byte of a multi-byte UTF-8
// character gets its own escape: "é" becomes "%C3%A9".
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
// Differs from the query set in parse_non_special by the single quote, which is escaped only for
// the schemes that parse accepts.
bool in_special_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
}
bool in_path_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
         c == '{' || c == '}';
}
// Adds the characters that would otherwise end or split the user part. The range from '[' to '^'
// also covers '\' and ']'.
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

// The application/x-www-form-urlencoded set: every byte but ASCII letters, digits and
// "*-._" (a space is written '+' before the set is asked).
bool in_form_urlencoded_set(unsigned char c) {
  return !(is_ascii_alpha(static_cast<char>(c)) || is_ascii_digit(static_cast<char>(c)) || c == '*' || c == '-' ||
           c == '.' || c == '_');
}

// Takes an unsigned byte on purpose: with a signed char, a byte of 0x80 or more would give a
// negative index into the digit table.
void append_percent_encoded(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

template <class InSet>
void append_encoded(std::string& out, std::string_view input, InSet in_set) {
  for (char ch : input) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      append_percent_encoded(out, c);
    } else {
      out += ch;
    }
  }
}

// Doubles as the test for a scheme that parse handles: no value means parse refuses it. The
// comparison is exact, so the scheme must already be in lower case, as take_scheme returns it.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// parse_host asks this after percent-decoding and IDNA mapping, so an escaped delimiter is caught
// too: "a%2Fb" decodes to "a/b" and is refused. '%' is in the list because one that is still there
// after decoding belongs to no escape that was resolved.
bool is_forbidden_domain_byte(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
    case '%':
    case 0x7F: return true;
    default: return c < 0x20;
  }
}

// ---- IPv4

/// The standard's IPv4 number parser; nullopt on failure. Values above 2^32 saturate
/// (they fail the range checks anyway).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  // An empty part, as in "1..2", is a failure, whereas a bare "0x" is the number 0 (see below).
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // Only "0x" can get here with nothing left. A lone "0" is too short for the octal branch and is
  // read as decimal.
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : input) {
    int digit = 0;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = text::hex_digit_value(c);
    } else if (radix == 10 && is_ascii_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // Capping at 2^40 on every digit keeps the next multiplication by at most 16 far from 64-bit
    // overflow, however long the input. The cap still lies above 2^32, the largest limit in
    // parse_ipv4, so a capped value is refused there.
    if (value > (1ULL << 40)) value = 1ULL << 40;
  }
  return value;
}

// Gives at least one part, even for "" (one empty part), so callers may use back() without a
// check. The parts are views into the input and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view input) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = input.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(input.substr(start));
      break;
    }
    parts.push_back(input.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

// Decides in parse_host whether a domain must be an IPv4 address. One trailing dot is ignored.
// Once this is true there is no way back to a name: "foo.0x1" ends in a number, fails in
// parse_ipv4 and so is no valid host.
bool ends_in_a_number(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  // An all-digit part counts even when it does not parse: "09" is bad octal, yet it makes the host
  // an IPv4 candidate, which then fails.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts in decimal, octal or hex and writes four decimal ones. The last part
// fills all the bytes that the earlier ones leave: "0x7f.1" gives 127 and 1, so the address is
// 127.0.0.1.
std::optional<std::string> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::size_t count = numbers.size();
  // The last part may use 5 - count bytes: below 2^32 when it stands alone, below 2^8 when it is
  // the fourth. The count is 1 to 4 here, so the shift stays between 8 and 32.
  const std::uint64_t limit = 1ULL << (8 * (5 - count));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF);
}

// ---- IPv6

std::optional<std::string> parse_ipv6(std::string_view input) {
  // Takes the text without its brackets and returns the shortest form with them. `piece` is the
  // next slot to fill and `compress` the slot just after the "::", if there was one.
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t i = 0;
  // Reads past the end give a NUL, which matches none of the characters looked for, so looking
  // ahead needs no bounds check of its own.
  const auto at = [&](std::size_t k) -> char { return k < input.size() ? input[k] : '\0'; };
  const auto eof = [&] { return i >= input.size(); };
  // A leading colon is valid only as part of "::". The "::" takes up a slot itself, so it stands
  // for at least one zero piece.
  if (at(i) == ':') {
    if (at(i + 1) != ':') return std::nullopt;
    i += 2;
    ++piece;
    compress = piece;
  }
  while (!eof()) {
    if (piece == 8) return std::nullopt;
    // A colon where a piece should start is the second one of "::", because the first was consumed
    // after the previous piece. A second "::" would make the lengths ambiguous and is refused.
    if (at(i) == ':') {
      if (compress) return std::nullopt;
      ++i;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && !eof() && is_ascii_hex(at(i))) {
      value = value * 16 + static_cast<unsigned>(text::hex_digit_value(at(i)));
      ++i;
      ++length;
    }
    if (!eof() && at(i) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex were really the first decimal number, so the position goes
      // back to read them again. The four numbers fill two slots, hence the limit of piece 6.
      i -= length;
      if (piece > 6) return std::nullopt;
      std::size_t numbers_seen = 0;
      while (!eof()) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(i) == '.' && numbers_seen < 4) {
            ++i;
          } else {
            return std::nullopt;
          }
        }
        if (eof() || !is_ascii_digit(at(i))) return std::nullopt;
        while (!eof() && is_ascii_digit(at(i))) {
          const auto number = static_cast<unsigned>(at(i) - '0');
          if (!ipv4_piece) {
            // The first digit sets the value. A further digit after a 0 is refused, so "0" is
            // valid and "01" is not; checking for 255 on every digit keeps the value small.
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++i;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      // The dotted part has to end the address, and its slots are already written, so the code
      // that stores a hex piece is skipped.
      break;
    }
    if (!eof() && at(i) == ':') {
      ++i;
      // A single colon must be followed by something: "1:" fails here, while "1::" goes on and
      // sets `compress`.
      if (eof()) return std::nullopt;
    } else if (!eof()) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces written after "::" to the end, last one first, leaving zeros in the gap.
    // For "::1" the 1 sits in slot 1 with compress 1 and piece 2, so one swap takes it to slot 7.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::" all eight pieces must be given.
    return std::nullopt;
  }

  // Serialization: the first longest run of two or more zero pieces is compressed.
  std::optional<std::size_t> run_start;
  // Starting at 1 leaves a lone zero piece uncompressed, and the strict comparison below keeps the
  // first of two equal runs: 2001:db8:0:0:1:0:0:1 becomes [2001:db8::1:0:0:1].
  std::size_t run_length = 1;
  for (std::size_t k = 0; k < 8;) {
    if (address[k] != 0) {
      ++k;
      continue;
    }
    std::size_t end = k;
    while (end < 8 && address[end] == 0) ++end;
    if (end - k > run_length) {
      run_start = k;
      run_length = end - k;
    }
    k = end;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t k = 0; k < 8; ++k) {
    if (ignore0 && address[k] == 0) continue;
    ignore0 = false;
    if (run_start && *run_start == k) {
      // After an earlier piece one colon is already in the output, so one more completes the "::".
      // At the start both have to be written.
      out += k == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", address[k]);
    if (k != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- Domains

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  // Plain ASCII names only get lower-cased and skip libidn2. A name with "xn--" in it goes through
  // the library even when it is ASCII, so that its encoded labels are validated.
  const bool ascii =
      std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string lowered = text::ascii_lower(domain);
  const bool has_a_label = lowered.find("xn--") != std::string::npos;
  if (ascii && !has_a_label) return lowered;
  // libidn2 takes a C string and would stop at a NUL, converting only the front of the name.
  if (domain.find('\0') != std::string::npos) return std::nullopt;
  char* output = nullptr;
  // Nontransitional processing keeps letters such as "ß" instead of mapping them to "ss". The
  // output buffer belongs to the library and is released with idn2_free on both paths.
  const int rc = idn2_to_ascii_8z(domain.c_str(), &output, IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK || output == nullptr) {
    if (output) idn2_free(output);
    return std::nullopt;
  }
  std::string result(output);
  idn2_free(output);
  return result;
}

Report invalid(std::string_view why) { return Report(fmt::format("invalid URL: {}", why)); }

// Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
std::string cleaned_input(std::string_view raw) {
  while (!raw.empty() && is_c0_or_space(static_cast<unsigned char>(raw.front()))) raw.remove_prefix(1);
  while (!raw.empty() && is_c0_or_space(static_cast<unsigned char>(raw.back()))) raw.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  // Invalid UTF-8 becomes U+FFFD before any part is cut out, so the parts are encoded from valid
  // text.
  return text::to_utf8_lossy(cleaned);
}

// The scheme (lower-cased) and the ':' after it, taken off the front of `rest`.
Result<std::string> take_scheme(std::string_view& rest) {
  // On failure `rest` is left untouched; only a complete scheme with its colon is taken off.
  if (rest.empty() || !is_ascii_alpha(rest.front())) return fail(invalid("no scheme"));
  std::size_t colon = 0;
  while (colon < rest.size() && (is_ascii_alpha(rest[colon]) || is_ascii_digit(rest[colon]) || rest[colon] == '+' ||
                                 rest[colon] == '-' || rest[colon] == '.')) {
    ++colon;
  }
  if (colon >= rest.size() || rest[colon] != ':') return fail(invalid("no scheme"));
  std::string scheme = text::ascii_lower(rest.substr(0, colon));
  rest.remove_prefix(colon + 1);
  return scheme;
}

// The authority up to the first of `ends`, taken off the front of `rest`.
std::string_view take_authority(std::string_view& rest, std::string_view ends) {
  // The byte that ended the authority stays at the front of `rest`, where the path and query code
  // expects it. With no end byte the authority is everything and `rest` becomes empty.
  const auto authority_end = rest.find_first_of(ends);
  const std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  return authority;
}

// Credentials end at the last '@'; an earlier '@' belongs to them (encoded).
Status take_credentials(std::string_view& authority, Url& url) {
  // Searching from the back makes "a@b@host" the user "a%40b" at "host". The password starts at
  // the first colon, so later colons belong to it and are encoded.
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return {};
  const auto credentials = authority.substr(0, at);
  authority.remove_prefix(at + 1);
  if (authority.empty()) return fail(invalid("credentials without a host"));
  const auto password_colon = credentials.find(':');
  append_encoded(url.username, credentials.substr(0, password_colon), in_userinfo_set);
  if (password_colon != std::string_view::npos) {
    append_encoded(url.password, credentials.substr(password_colon + 1), in_userinfo_set);
  }
  return {};
}

// Where the host ends: the first ':' outside brackets, or the end.
std::size_t host_end_of(std::string_view authority) {
  // Colons within an IPv6 literal are skipped: in "[::1]:8080" the host ends at index 5.
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) return i;
  }
  return authority.size();
}

// Returns 0 for an empty text, so callers test for that first and treat "host:" as having no port.
// The range check inside the loop stops long digit strings before they can overflow; leading zeros
// are fine.
Result<std::uint16_t> parse_port(std::string_view port_text) {
  std::uint64_t port = 0;
  for (char c : port_text) {
    if (!is_ascii_digit(c)) return fail(invalid("invalid port"));
    port = port * 10 + static_cast<std::uint64_t>(c - '0');
    if (port > 65535) return fail(invalid("port out of range"));
  }
  return static_cast<std::uint16_t>(port);
}

// The path up to '?' or '#', taken off the front of `rest`, as its encoded segments:
// split at any of `separators`, "." and ".." (also percent-encoded) resolved. An empty
// path has no segments.
std::vector<std::string> take_path_segments(std::string_view& rest, std::string_view separators) {
  // A path that is not empty starts with a separator, because take_authority stopped there. An
  // empty segment is kept, so "/a//b" has three.
  const auto path_end = rest.find_first_of("?#");
  std::string_view path = rest.substr(0, path_end);
  rest = path_end == std::string_view::npos ? std::string_view{} : rest.substr(path_end);
  std::vector<std::string> segments;
  if (path.empty()) return segments;
  path.remove_prefix(1);  // the separator that ended the authority
  while (true) {
    const auto sep = path.find_first_of(separators);
    const bool last = sep == std::string_view::npos;
    const auto segment = path.substr(0, sep);
    const std::string lowered = text::ascii_lower(segment);
    const bool single = lowered == "." || lowered == "%2e";
    const bool dbl = lowered == ".." || lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e";
    if (dbl) {
      // ".." at the root has nothing to remove and is dropped, so a path cannot climb above its
      // start.
      if (!segments.empty()) segments.pop_back();
      // A final "." or ".." leaves an empty segment to keep the trailing slash: "/a/b/.." gives
      // "a" and "", written as "/a/".
      if (last) segments.emplace_back();
    } else if (single) {
      if (last) segments.emplace_back();
    } else {
      std::string encoded;
      append_encoded(encoded, segment, in_path_set);
      segments.push_back(std::move(encoded));
    }
    if (last) break;
    path.remove_prefix(sep + 1);
  }
  return segments;
}

// Each segment gets a slash in front, so a lone empty segment gives "/" and no segments give an
// empty path.
void append_path(Url& url, const std::vector<std::string>& segments) {
  for (const auto& segment : segments) {
    url.path += '/';
    url.path += segment;
  }
}

// The query and the fragment, whatever is left.
template <class InQuerySet>
void read_query_and_fragment(std::string_view rest, Url& url, InQuerySet in_query_set) {
  // A '?' or '#' with nothing after it still sets the field to an empty text, which href writes
  // back; without the mark the field stays unset.
  if (!rest.empty() && rest.front() == '?') {
    rest.remove_prefix(1);
    const auto hash = rest.find('#');
    std::string query;
    append_encoded(query, rest.substr(0, hash), in_query_set);
    url.query = std::move(query);
    rest = hash == std::string_view::npos ? std::string_view{} : rest.substr(hash);
  }
  if (!rest.empty() && rest.front() == '#') {
    std::string fragment;
    append_encoded(fragment, rest.substr(1), in_fragment_set);
    url.fragment = std::move(fragment);
  }
}

// ---- RFC 3986

bool is_unreserved(char c) {
  return is_ascii_alpha(c) || is_ascii_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool is_sub_delim(char c) { return c != '\0' && std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }
bool is_pchar(char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@'; }
bool is_query_char(char c) { return is_pchar(c) || c == '/' || c == '?'; }

/// Whether every byte of `text` is `allowed` or part of a "%XX" escape.
template <class Allowed>
bool is_encoded(std::string_view text, Allowed allowed) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // Both digits must lie within the text, so a '%' among the last two bytes is refused.
      if (i + 2 >= text.size() || !is_ascii_hex(text[i + 1]) || !is_ascii_hex(text[i + 2])) return false;
      i += 2;
    } else if (!allowed(text[i])) {
      return false;
    }
  }
  return true;
}

bool is_scheme(std::string_view text) {
  return !text.empty() && is_ascii_alpha(text.front()) && std::all_of(text.begin(), text.end(), [](char c) {
    return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
  });
}

// IPv4address: four dec-octets (0-255, no leading zero), dot-separated.
bool is_dotted_quad(std::string_view text) {
  const auto parts = split_dots(text);
  if (parts.size() != 4) return false;
  return std::all_of(parts.begin(), parts.end(), [](std::string_view part) {
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), is_ascii_digit)) return false;
    if (part.size() > 1 && part.front() == '0') return false;
    // At most three digits get this far, so atoi cannot overflow.
    return std::atoi(std::string(part).c_str()) <= 255;
  });
}

// IPvFuture: "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" ), the "v" in lower case.
bool is_ipv_future(std::string_view text) {
  // The shortest valid text is four characters long, such as "v1.a". The dot at index 2 or later
  // guarantees a version digit, and something must follow it.
  if (text.size() < 4 || text.front() != 'v') return false;
  const auto dot = text.find('.');
  if (dot == std::string_view::npos || dot < 2 || dot + 1 == text.size()) return false;
  const auto version = text.substr(1, dot - 1);
  const auto rest = text.substr(dot + 1);
  return std::all_of(version.begin(), version.end(), is_ascii_hex) &&
         std::all_of(rest.begin(), rest.end(), [](char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':'; });
}

// The authority's parts, checked: [userinfo "@"] host [":" port].
Status read_authority(std::string_view authority, Uri& uri) {
  // Splits at the first '@'. A second one lands in the host part, where it is not allowed, so it
  // must be written as "%40" in the user part.
  if (const auto at = authority.find('@'); at != std::string_view::npos) {
    uri.userinfo = authority.substr(0, at);
    if (!is_encoded(*uri.userinfo, [](char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':'; })) {
      return fail(invalid("invalid user part"));
    }
    authority.remove_prefix(at + 1);
  }
  uri.host_and_port = authority;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail(invalid("unclosed IP literal"));
    uri.host = authority.substr(0, close + 1);
    const auto inside = uri.host.substr(1, uri.host.size() - 2);
    if (is_ipv_future(inside)) {
      uri.host_kind = Uri::HostKind::ipv_future;
    } else if (parse_ipv6(inside)) {
      uri.host_kind = Uri::HostKind::ipv6;
    } else {
      return fail(invalid("invalid IP literal"));
    }
    authority.remove_prefix(close + 1);
    if (!authority.empty()) {
      if (authority.front() != ':') return fail(invalid("invalid host"));
      uri.port = authority.substr(1);
    }
  } else {
    const auto colon = authority.find(':');
    uri.host = authority.substr(0, colon);
    if (!is_encoded(uri.host, [](char c) { return is_unreserved(c) || is_sub_delim(c); })) {
      return fail(invalid("invalid host"));
    }
    uri.host_kind = is_dotted_quad(uri.host) ? Uri::HostKind::ipv4 : Uri::HostKind::name;
    if (colon != std::string_view::npos) uri.port = authority.substr(colon + 1);
  }
  // The port may be present but empty, as in "host:", and only its characters are checked, not its
  // range.
  if (uri.port && !std::all_of(uri.port->begin(), uri.port->end(), is_ascii_digit)) {
    return fail(invalid("invalid port"));
  }
  return {};
}

}  // namespace

// Cannot fail, because it only looks for delimiters and leaves the checking to parse_uri. A colon
// ends a scheme only when it comes before any '/', '?' or '#' and is not the first character:
// "a:b" has the scheme "a", "a/b:c" has none.
Reference split_reference(std::string_view input) {
  Reference ref;
  std::string_view rest = input;
  if (const auto end = rest.find_first_of(":/?#"); end != std::string_view::npos && end > 0 && rest[end] == ':') {
    ref.scheme = rest.substr(0, end);
    rest.remove_prefix(end + 1);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    ref.authority = take_authority(rest, "/?#");
  }
  const auto path_end = rest.find_first_of("?#");
  ref.path = rest.substr(0, path_end);
  rest = path_end == std::string_view::npos ? std::string_view{} : rest.substr(path_end);
  if (!rest.empty() && rest.front() == '?') {
    rest.remove_prefix(1);
    const auto hash = rest.find('#');
    ref.query = rest.substr(0, hash);
    rest = hash == std::string_view::npos ? std::string_view{} : rest.substr(hash);
  }
  if (!rest.empty() && rest.front() == '#') ref.fragment = rest.substr(1);
  return ref;
}

// Requires a scheme but not an authority, so "mailto:a@b" passes with only a scheme and a path.
// Nothing is decoded or normalised.
Result<Uri> parse_uri(std::string_view input) {
  const Reference ref = split_reference(input);
  if (!ref.scheme) return fail(invalid("no scheme"));
  if (!is_scheme(*ref.scheme)) return fail(invalid("invalid scheme"));
  Uri uri;
  uri.scheme = *ref.scheme;
  if (ref.authority) {
    TRY_VOID(read_authority(*ref.authority, uri));
  }
  uri.path = ref.path;
  if (!is_encoded(uri.path, [](char c) { return is_pchar(c) || c == '/'; })) return fail(invalid("invalid path"));
  uri.query = ref.query;
  if (uri.query && !is_encoded(*uri.query, is_query_char)) return fail(invalid("invalid query"));
  uri.fragment = ref.fragment;
  if (uri.fragment && !is_encoded(*uri.fragment, is_query_char)) return fail(invalid("invalid fragment"));
  return uri;
}

Target split_target(std::string_view target) {
  Target out;
  if (const auto mark = target.find('?'); mark != std::string_view::npos) out.query = target.substr(mark + 1);
  if (target.empty()) return out;
  if (target.front() == '/') {
    out.path = target.substr(0, target.find('?'));
    return out;
  }
  // The absolute form: the path after the authority, up to '?'.
  const auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return out;
  const auto rest = target.substr(scheme_end + 3);
  const auto path_start = rest.find_first_of("/?");
  if (path_start == std::string_view::npos || rest[path_start] == '?') {
    out.path = std::string_view("/");
    return out;
  }
  const auto path = rest.substr(path_start);
  out.path = path.substr(0, path.find('?'));
  return out;
}

// Does not fail: a '%' without two hex digits after it is copied as it stands. Decoding happens
// once, so "%2541" gives "%41". The result may hold any bytes, NUL and invalid UTF-8 included.
std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex(input[i + 1]) && is_ascii_hex(input[i + 2])) {
      out += static_cast<char>(text::hex_digit_value(input[i + 1]) * 16 + text::hex_digit_value(input[i + 2]));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

// The order matters: decode, map to ASCII, then look for forbidden bytes and numbers, so an
// address or delimiter hidden in escapes or in Unicode forms is judged by its final text. IPv6
// results come back with brackets.
std::optional<std::string> parse_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  const std::string domain = text::to_utf8_lossy(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii || ascii->empty()) return std::nullopt;
  for (char c : *ascii) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

Result<Url> parse(std::string_view raw) {
  const std::string input = cleaned_input(raw);
  // `rest` and the parts cut from it point into `input`, which therefore has to live until the end
  // of the function.
  std::string_view rest = input;
  Url url;
  TRY(url.scheme, take_scheme(rest));
  if (!default_port(url.scheme)) return fail(invalid(fmt::format("unsupported scheme {}", url.scheme)));

  // Special authority: any run of slashes and backslashes, then the authority up to
  // the first '/', '\', '?' or '#'.
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::string_view authority = take_authority(rest, "/\\?#");
  TRY_VOID(take_credentials(authority, url));

  const std::size_t host_end = host_end_of(authority);
  const auto host_text = authority.substr(0, host_end);
  if (host_text.empty()) return fail(invalid("empty host"));
  auto host = parse_host(host_text);
  if (!host) return fail(invalid("invalid host"));
  url.host = std::move(*host);
  if (host_end < authority.size()) {
    const auto port_text = authority.substr(host_end + 1);
    if (!port_text.empty()) {
      TRY(const std::uint16_t port, parse_port(port_text));
      if (port != *default_port(url.scheme)) url.port = port;
    }
  }

  // Path: segments split at '/' and '\'; never empty.
  auto segments = take_path_segments(rest, "/\\");
  if (segments.empty()) segments.emplace_back();
  append_path(url, segments);
  read_query_and_fragment(rest, url, in_special_query_set);
  return url;
}

Result<Url> parse_non_special(std::string_view raw) {
  const std::string input = cleaned_input(raw);
  std::string_view rest = input;
  Url url;
  TRY(url.scheme, take_scheme(rest));
  // "file" has no entry in default_port, so it has to be named here.
  if (default_port(url.scheme) || url.scheme == "file") {
    return fail(invalid(fmt::format("{} is a special scheme", url.scheme)));
  }
  if (rest.substr(0, 2) != "//") return fail(invalid("no authority"));
  rest.remove_prefix(2);

  // Only '/' ends the authority here; a backslash is an ordinary (forbidden) host byte.
  std::string_view authority = take_authority(rest, "/?#");
  TRY_VOID(take_credentials(authority, url));

  const std::size_t host_end = host_end_of(authority);
  const auto host_text = authority.substr(0, host_end);
  if (!host_text.empty() && host_text.front() == '[') {
    if (host_text.back() != ']') return fail(invalid("unclosed IPv6 address"));
    auto v6 = parse_ipv6(host_text.substr(1, host_text.size() - 2));
    if (!v6) return fail(invalid("invalid IPv6 address"));
    url.host = std::move(*v6);
  } else {
    for (char ch : host_text) {
      const auto c = static_cast<unsigned char>(ch);
      // '%' is let through so that escapes in the host survive. Control characters other than NUL
      // are let through as well, because append_encoded below escapes them.
      if (c != '%' && is_forbidden_domain_byte(c) && c != 0x7F && c >= 0x20) return fail(invalid("invalid host"));
      if (c == 0x00) return fail(invalid("invalid host"));
    }
    append_encoded(url.host, host_text, in_c0_control_set);
  }
  if (host_end < authority.size()) {
    if (url.host.empty()) return fail(invalid("port without a host"));
    const auto port_text = authority.substr(host_end + 1);
    if (!port_text.empty()) {
      TRY(url.port, parse_port(port_text));
    }
  }

  // Path: segments split at '/' only; may be empty.
  append_path(url, take_path_segments(rest, "/"));
  read_query_and_fragment(rest, url, [](unsigned char c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  });
  return url;
}

// Joins the parts without encoding, so they must already be encoded as the parsers leave them. The
// '@' is written when either credential is set; a password without a user gives ":p@".
std::string Url::href() const {
  std::string out = scheme + "://";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ':' + password;
    out += '@';
  }
  out += host;
  if (port) out += fmt::format(":{}", *port);
  out += path;
  if (query) out += '?' + *query;
  if (fragment) out += '#' + *fragment;
  return out;
}

// Unlike the URL sets, this one escapes '%' too, so any input survives a round trip: "a b%"
// becomes "a+b%25".
std::string form_urlencode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (char ch : input) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ') {
      out += '+';
    } else if (in_form_urlencoded_set(c)) {
      append_percent_encoded(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

// Keeps the pairs in input order, duplicates included. Empty pieces are skipped and a name without
// '=' gets an empty value: "a=1&&b" gives a with "1" and b with "". Only the first '=' splits, so
// "a=b=c" has the value "b=c".
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const auto decode = [](std::string_view part) {
    std::string plus_as_space(part);
    // Has to come before percent-decoding; otherwise the '+' that "%2B" stands for would turn into
    // a space as well.
    std::replace(plus_as_space.begin(), plus_as_space.end(), '+', ' ');
    return text::to_utf8_lossy(percent_decode(plus_as_space));
  };
  while (!input.empty()) {
    const auto amp = input.find('&');
    const auto piece = input.substr(0, amp);
    input = amp == std::string_view::npos ? std::string_view{} : input.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    pairs.emplace_back(decode(piece.substr(0, eq)),
                       eq == std::string_view::npos ? std::string{} : decode(piece.substr(eq + 1)));
  }
  return pairs;
}

}  // namespace tarvion::url
