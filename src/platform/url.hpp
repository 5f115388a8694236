#pragma once
// URL parsing as browsers do it (the WHATWG URL Standard's basic parser, without a base
// URL), for the special schemes http, https, ws, wss and ftp; and the
// application/x-www-form-urlencoded parser with its percent-decoding.
//
// Input is any byte string: invalid UTF-8 is read as U+FFFD, as a browser would see it.
// Hosts come out lower-cased and in ASCII form (UTS #46 through libidn2), IPv4 hosts in
// dotted-decimal form (after the standard's number forms: 0x.., octal, fewer parts),
// IPv6 hosts compressed and in brackets. Nothing here allocates beyond the input's size
// times a small factor, so hostile header values are fine to hand in.

#include "platform/report.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvion::url {

struct Url {
  std::string scheme;                   // lower case, without ':'
  std::string username;                 // percent-encoded
  std::string password;                 // percent-encoded
  std::string host;                     // serialized host: "example.com", "127.0.0.1", "[::1]"
  std::optional<std::uint16_t> port;    // nullopt when absent or the scheme's default
  std::string path;                     // serialized path, always starting with '/'
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'

  /// The serialization ("href").
  std::string href() const;
};

/// Parses an absolute URL. Fails ("invalid URL: ...") for relative input, for schemes
/// other than the special ones (file included), and wherever the standard fails.
Result<Url> parse(std::string_view input);

/// Parses an absolute URL of a non-special scheme that has an authority ("scheme://..."),
/// as the standard does: the host is opaque (letter case kept, C0 controls and non-ASCII
/// percent-encoded, forbidden host code points refused) or a bracketed IPv6 address; the
/// port is 0-65535 with no default; the path is empty when nothing follows the authority.
/// Fails ("invalid URL: ...") for anything else, a special scheme included.
Result<Url> parse_non_special(std::string_view input);

/// A URI reference split as RFC 3986's appendix B does it: views into the text, nothing
/// checked, decoded or normalized. The path ends at the first '?' or '#', the query at
/// the first '#' after it.
struct Reference {
  std::optional<std::string_view> scheme;     // without ':'
  std::optional<std::string_view> authority;  // without "//"
  std::string_view path;
  std::optional<std::string_view> query;     // without '?'
  std::optional<std::string_view> fragment;  // without '#'
};

Reference split_reference(std::string_view input);

/// An absolute URI as RFC 3986 writes it (its "URI" rule): views into the text it was
/// read from, nothing decoded or normalized.
struct Uri {
  enum class HostKind { none, name, ipv4, ipv6, ipv_future };
  std::string_view scheme;                   // as written, without ':'
  HostKind host_kind = HostKind::none;       // none: no authority
  std::optional<std::string_view> userinfo;  // without '@'
  std::string_view host;                     // as written; brackets kept for an IP literal
  std::optional<std::string_view> port;      // digits only, possibly none
  std::string_view host_and_port;            // the authority without its user part
  std::string_view path;
  std::optional<std::string_view> query;     // without '?'
  std::optional<std::string_view> fragment;  // without '#'
};

/// Reads an absolute URI strictly: fails ("invalid URL: ...") for any character or form
/// the grammar refuses (a space, a backslash, a bad percent escape, a second '@', a port
/// that is not digits, ...). Nothing is trimmed, and no scheme is special.
Result<Uri> parse_uri(std::string_view input);

/// An HTTP request target split as it stands (no decoding). '#' is an ordinary byte here:
/// a target carries no fragment.
struct Target {
  /// The origin form's path up to the first '?'; the absolute form's path ("/" when it
  /// has none); nullopt for any other target (empty, '*', an authority).
  std::optional<std::string_view> path;
  /// What follows the target's first '?', when it has one.
  std::optional<std::string_view> query;
};

Target split_target(std::string_view target);

/// The standard's host parser for special schemes (percent-decoding, UTS #46, IPv4
/// number forms, IPv6); the serialized host, or nullopt on failure.
std::optional<std::string> parse_host(std::string_view input);

/// Percent-decoding: "%XX" becomes the byte; a '%' not followed by two hex digits stays.
std::string percent_decode(std::string_view input);

/// The application/x-www-form-urlencoded serializer for one name or value: ASCII
/// letters, digits and "*-._" stay, a space becomes '+', every other byte "%XX"
/// (upper-case hex).
std::string form_urlencode(std::string_view input);

/// The application/x-www-form-urlencoded parser: pieces split at '&' (empty ones
/// skipped), name and value split at the first '=', '+' as space, percent-decoded,
/// then invalid UTF-8 replaced by U+FFFD. Pairs in input order, repeats kept.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

}  // namespace tarvion::url
