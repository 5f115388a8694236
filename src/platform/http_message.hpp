#pragma once
// The HTTP message core that both outbound clients, the server toolkit and the proxies
// share: the token and field rules of RFC 9110, the request and answer types of the
// clients, and the texts of a failed request. Pure; any thread.

#include "platform/report.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvion::http {

// ---------------------------------------------------------------------------
// Tokens and field values (RFC 9110 §5.5, §5.6.2)
// ---------------------------------------------------------------------------

/// tchar: "!" / "#" / "$" / "%" / "&" / "'" / "*" / "+" / "-" / "." / "^" / "_" / "`" /
/// "|" / "~" / DIGIT / ALPHA.
constexpr bool is_tchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

/// token = 1*tchar: a method or a field name.
bool is_token(std::string_view s);

/// Field value bytes: VCHAR, obs-text (0x80-0xFF), SP and HTAB; NUL, CR, LF, DEL and every
/// other control character refused. Leading and trailing white space is not refused (the
/// callers that care trim first). The empty value is valid.
bool is_field_value(std::string_view s);

/// The ASCII subset of a field value: VCHAR, SP and HTAB only (no obs-text), for values
/// that are read as text (a content type, a host name).
bool is_field_text(std::string_view s);

/// OWS (SP, HTAB) off both ends of a received field value, and off its end any CR or
/// LF left over from the line's ending.
std::string_view trim_field_value(std::string_view s);

// ---------------------------------------------------------------------------
// Requests and answers of the outbound clients
// ---------------------------------------------------------------------------

/// Header fields in the order they came; names compare case-insensitively.
using Headers = std::vector<std::pair<std::string, std::string>>;

/// The value of the first field named `name` (case-insensitive).
std::optional<std::string> header_value(const Headers& headers, std::string_view name);

/// One part of a multipart/form-data body. A part without a content type is sent
/// without a Content-Type field, whatever its file name.
struct MultipartPart {
  std::string name;
  std::optional<std::string> filename{};
  std::optional<std::string> content_type{};
  std::string data{};
};

struct Request {
  std::string method = "GET";
  std::string url{};
  Headers headers{};
  /// Sent as is; give a Content-Type header with it (none is added).
  std::string body{};
  /// When not empty, the body is multipart/form-data built from these parts and
  /// `body` is ignored.
  std::vector<MultipartPart> multipart{};
  /// Refuse an answer whose (decoded) body grows past this many bytes; the smaller of
  /// this and the client's max_body_bytes applies.
  std::optional<std::size_t> max_body_bytes{};
};

struct Response {
  unsigned status = 0;
  /// The final answer's header fields (those of followed redirects are dropped).
  /// When the body was decoded, Content-Encoding and Content-Length are removed.
  Headers headers;
  std::string body;
  /// The URL of the final answer, after followed redirects.
  std::string effective_url;

  std::optional<std::string> header(std::string_view name) const { return header_value(headers, name); }
};

/// The method and header fields as every client sends them: the method and each name
/// a token, each value a field value. Fails with "invalid HTTP method \"M\"" or
/// "invalid header field \"Name\"" (the first bad one).
Status check_request_fields(const Request& request);

// ---------------------------------------------------------------------------
// Failed requests
// ---------------------------------------------------------------------------

/// What failed, for callers that act on the kind of transport failure.
enum class TransportError {
  connect,              // connect, send or receive failed (the OS text is beneath)
  dns,                  // name resolution failed
  timeout,              // the client's time-out passed
  destination_refused,  // allow_destination refused every address
  body_too_large,       // max_body_bytes passed
  too_many_redirects,
  cancelled,
  other,  // TLS, protocol, bad URL, ...
};

/// Attached to the outer layer of every failed request of either client.
struct TransportErrorDetail final : ReportDetail {
  TransportErrorDetail(TransportError k, bool started) : kind(k), response_started(started) {}
  TransportError kind;
  /// The answer's status line had arrived when the failure happened (the body
  /// could not be read).
  bool response_started;
};

/// scheme://host[:port] of a URL, for logs and messages (no user part, path or query;
/// the scheme's default port left out). A text without "://" gives its part before the
/// first '/', '?', '#' or '\'.
std::string redact_url(std::string_view url);

/// The report of a failed request: `cause` beneath "error sending request for url
/// (scheme://host[:port])", with a TransportErrorDetail.
Report transport_failure(Report cause, std::string_view url, TransportError kind, bool response_started);

/// The causes both clients give for the same failure.
namespace failure {
Report timed_out();                                    // "operation timed out"
Report cancelled();                                    // "operation was cancelled"
Report dns(std::string_view resolver_text);            // "dns error: failed to lookup address information: ..."
Report destination_refused(std::string_view address);  // "destination address A is not allowed"
Report body_too_large(std::size_t limit);              // "response body is larger than N bytes"
}  // namespace failure

}  // namespace tarvion::http
