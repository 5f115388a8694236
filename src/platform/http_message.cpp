/*
 * Checks and trims the parts of HTTP messages and builds the reports of failed requests. The
 * character checks are the base on which a request's method and header fields are accepted or
 * refused. On failure, a cause, such as one from the `failure` functions, goes through
 * transport_failure, which wraps it in a context naming only the redacted URL. The functions share
 * no state and need no order of calls.
 */
#include "platform/http_message.hpp"

#include "platform/text.hpp"
#include "platform/url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

namespace tarvion::http {

// The empty test is needed because all_of is true for an empty range.
bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar); }

bool is_field_value(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the 0x20 test without
    // this cast.
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7F);
  });
}

bool is_field_text(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7E);
  });
}

// The result views the caller's buffer, so it must not outlive it.
std::string_view trim_field_value(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::optional<std::string> header_value(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    // The first match wins over later duplicates; a field present but empty gives an empty string,
    // not nullopt.
    if (text::iequals_ascii(n, name)) return v;
  }
  return std::nullopt;
}

Status check_request_fields(const Request& request) {
  if (!is_token(request.method)) return fail(fmt::format("invalid HTTP method {:?}", request.method));
  for (const auto& [name, value] : request.headers) {
    // The message quotes the name with {:?}, which escapes control characters, and leaves the
    // value out.
    if (!is_token(name) || !is_field_value(value)) return fail(fmt::format("invalid header field {:?}", name));
  }
  return {};
}

std::string redact_url(std::string_view input) {
  std::string scheme;
  std::string host;
  if (auto parsed = url::parse_uri(input); parsed && parsed->host_kind != url::Uri::HostKind::none) {
    scheme = text::ascii_lower(parsed->scheme);
    host = text::ascii_lower(parsed->host_and_port);
  } else {
    // Not a URI (a bare "host/path", a typo): the text up to where a path would start,
    // without a user part, so nothing past the authority shows.
    std::string_view rest = input;
    if (auto pos = input.find("://"); pos != std::string_view::npos) {
      scheme = text::ascii_lower(input.substr(0, pos));
      rest = input.substr(pos + 3);
    }
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
    // The last '@' counts, so a user part that itself holds an '@' goes whole: "a@b@Host/x" gives
    // "host".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    host = text::ascii_lower(authority);
  }
  // The port goes only if it is the default of this very scheme: http with "a.b:80" gives "a.b",
  // while https keeps ":80", as does a text without a scheme.
  if ((scheme == "http" && host.ends_with(":80")) || (scheme == "https" && host.ends_with(":443"))) {
    host.resize(host.rfind(':'));
  }
  if (scheme.empty()) return host;
  return scheme + "://" + host;
}

Report transport_failure(Report cause, std::string_view url, TransportError kind, bool response_started) {
  return std::move(cause).context(fmt::format("error sending request for url ({})", redact_url(url)),
                                  std::make_shared<TransportErrorDetail>(kind, response_started));
}

namespace failure {

Report timed_out() { return Report("operation timed out"); }

Report cancelled() { return Report("operation was cancelled"); }

Report dns(std::string_view resolver_text) {
  return Report(fmt::format("dns error: failed to lookup address information: {}", resolver_text));
}

Report destination_refused(std::string_view address) {
  return Report(fmt::format("destination address {} is not allowed", address));
}

Report body_too_large(std::size_t limit) { return Report(fmt::format("response body is larger than {} bytes", limit)); }

}  // namespace failure

}  // namespace tarvion::http
