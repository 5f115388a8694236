#pragma once
// Error answers of site serving: an HTML page in the dashboard's visual design for a
// browser loading a document or frame, a short plain text otherwise, both "no-store";
// plus the text processing that condenses an upstream error body into one line.
// Pure: no state, no I/O; safe on any thread.

#include "platform/server.hpp"

#include <boost/beast/http/fields.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tarvion::web {

/// The answer shown instead of a site's content: `status`, Content-Type (HTML or
/// plain text by `prefer_html`), Cache-Control "no-store", nothing else. `detail` is
/// shown only when it is not blank; an empty `path` counts as "/".
web::Response build_site_error_response(unsigned status, bool prefer_html, std::string_view title,
                                        std::string_view summary, const std::optional<std::string>& detail,
                                        std::string_view host, std::string_view path);

/// Whether the request is a document or frame load (first Sec-Fetch-Dest value), or
/// else accepts HTML (first Accept value).
bool prefers_html_error_page(const boost::beast::http::fields& headers);

/// One readable line out of an upstream error body (HTML or text), at most 223
/// characters of valid UTF-8; nullopt for a blank body.
std::optional<std::string> summarize_error_detail(const std::optional<std::string>& content_type,
                                                  std::string_view body);

/// Whether the detail shows that every configured execution endpoint failed, or that
/// none is configured.
bool should_show_execution_rpc_settings_hint(const std::optional<std::string>& detail);

/// & < > " ' as entities, ampersands first.
std::string escape_html(std::string_view text);
/// Drops every '<' ... '>' run and every stray '>'.
std::string strip_html_tags(std::string_view text);
/// Runs of Unicode white space become one space; none at either end.
std::string collapse_whitespace(std::string_view text);
/// One left-to-right pass over the named entities amp, lt, gt, quot, apos and the
/// numeric ones that name a Unicode scalar value; anything else is kept as written.
std::string decode_html_entities(std::string_view text);
/// At most 220 characters (code points), then "..." when cut.
std::string truncate_text(std::string_view text);

}  // namespace tarvion::web
