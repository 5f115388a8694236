/*
 * Builds the answer shown when a site could not be loaded, as an HTML page or as plain text, and
 * prepares the error detail it carries. summarize_error_detail reduces an upstream body to one
 * short line by stripping tags, decoding entities, collapsing white space and truncating.
 * build_site_error_response takes such a detail, derives the RPC settings hint from it and passes
 * both to one of two body builders; prefers_html_error_page can supply the choice between them.
 * The summary is unescaped text, and escaping happens only while the HTML is put together. The
 * functions share no mutable state.
 */
#include "web/site_error.hpp"

#include "config/constants.hpp"
#include "platform/http_message.hpp"
#include "platform/text.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace tarvion::web {

namespace bhttp = boost::beast::http;

namespace {

// Counted in UTF-8 sequences, not bytes, and without the "..." that truncate_text appends.
constexpr std::size_t kTruncateChars = 220;

// Must stay lower case, because they are searched for in a lowercased copy of the detail.
constexpr std::string_view kHintPhrases[] = {"all configured execution rpcs failed", "no execution rpcs configured"};

/// Length of the UTF-8 sequence at s[i]; an invalid byte counts as one character.
std::size_t sequence_length(std::string_view s, std::size_t i, char32_t& cp) {
  // Plain char may be signed, which would make bytes from 0x80 up negative and break the
  // comparisons below. The index i must be inside s, as the lead byte is read unchecked; both
  // callers loop while i is below the size.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  std::size_t len = 1;
  // The smallest code point that needs a sequence of this length; anything lower is an overlong
  // form and is refused after decoding.
  char32_t min = 0;
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  if ((lead & 0xE0) == 0xC0) {
    len = 2;
    cp = lead & 0x1Fu;
    min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3;
    cp = lead & 0x0Fu;
    min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4;
    cp = lead & 0x07u;
    min = 0x10000;
  } else {
    cp = 0xFFFD;
    return 1;
  }
  // The text ends in the middle of a sequence. Taking one byte keeps the loop below from reading
  // past the end and still moves the caller forward.
  if (i + len > s.size()) {
    cp = 0xFFFD;
    return 1;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      cp = 0xFFFD;
      return 1;
    }
    // Each continuation byte adds six bits. For E2 82 AC, cp starts at 0x2, becomes 0x82 and ends
    // as 0x20AC, the euro sign.
    cp = (cp << 6) | (byte(i + k) & 0x3Fu);
  }
  // Refuses overlong forms, values beyond Unicode and surrogates. C0 80 decodes to 0, below the
  // minimum of 0x80, so C0 counts as one invalid character and 80 is then judged on its own.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    cp = 0xFFFD;
    return 1;
  }
  return len;
}

// Does no validation: the code point must already be in range and not a surrogate, which
// decode_entity checks before calling. For example 0xE9 takes the two-byte branch and gives C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

/// An unsigned 32-bit number in `base` with an optional leading '+'; overflow fails.
std::optional<std::uint32_t> parse_u32(std::string_view digits, unsigned base) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // Checked after the sign is removed, so a lone "+" fails just as empty input does.
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    const int digit = text::hex_digit_value(c);
    if (digit < 0) return std::nullopt;
    const auto d = static_cast<unsigned>(digit);
    // The digit lookup also accepts a to f, which this refuses when the base is 10.
    if (d >= base) return std::nullopt;
    value = value * base + d;
    // Testing after each digit keeps the value within 32 bits before the next multiplication, so
    // the 64-bit accumulator cannot wrap however many digits follow.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

/// The text an entity (without '&' and ';') stands for; nullopt when not recognised.
std::optional<std::string> decode_entity(std::string_view entity) {
  // Names are compared bytewise, so "AMP" is not recognised and decode_html_entities leaves it as
  // written.
  if (entity == "amp") return "&";
  if (entity == "lt") return "<";
  if (entity == "gt") return ">";
  if (entity == "quot") return "\"";
  if (entity == "apos") return "'";
  // The size test also makes the read of entity[1] below valid.
  if (entity.size() < 2 || entity.front() != '#') return std::nullopt;
  std::optional<std::uint32_t> number;
  // "#x41" parses "41" in base 16 and "#65" parses "65" in base 10; both give 65, the letter A.
  if (entity[1] == 'x' || entity[1] == 'X')
    number = parse_u32(entity.substr(2), 16);
  else
    number = parse_u32(entity.substr(1), 10);
  // Numbers that are no Unicode scalar value are refused here, since append_utf8 would encode them
  // into invalid UTF-8.
  if (!number || *number > 0x10FFFF || (*number >= 0xD800 && *number <= 0xDFFF)) return std::nullopt;
  std::string out;
  append_utf8(out, *number);
  return out;
}

// The result points into the header storage, so it must not outlive the fields or a change to
// them. A value that fails the field text check is treated like a missing header.
std::optional<std::string_view> first_text_value(const bhttp::fields& headers, std::string_view name) {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  const std::string_view value(it->value().data(), it->value().size());
  if (!tarvion::http::is_field_text(value)) return std::nullopt;
  return value;
}

// Empty text counts as blank as well.
bool is_blank(std::string_view text) { return text::trim(text).empty(); }

std::string rpc_settings_url() { return fmt::format("https://{}/settings", kDashboardHost); }

// The status is padded to three digits, and "Error" stands in when the lookup has no phrase, so
// the badge and the status card are never left with a bare number.
std::string status_line(unsigned status) {
  const auto phrase = text::reason_phrase(status);
  return fmt::format("{:03} {}", status, phrase.empty() ? std::string_view("Error") : phrase);
}

/// The ENS profile link for a host that is an ENS name, else nothing.
std::string ens_profile_button(std::string_view host) {
  std::string_view name = text::trim(host);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  const std::string lower = text::ascii_lower(name);
  // The size test comes first because size() - 4 would wrap around on a shorter name. A host such
  // as "Name.ETH." loses its final dot and matches through the lowercased copy, while
  // "name.eth.localhost" and .wei names get no button.
  if (lower.size() < 4 || lower.compare(lower.size() - 4, 4, ".eth") != 0) return {};
  // Built from name, not lower, so the link keeps the letter case of the host.
  const std::string url = fmt::format("https://{}/profile/?name={}", kEnsAppHost, name);
  return fmt::format(R"(<a class="brelt-button-secondary" href="{}">Open in ENS app</a>)", escape_html(url));
}

// The light set's text tokens (--muted, --soft, --error-text, the primary button's
// gradient under white text) are dark enough for WCAG AA, 4.5:1, over the panels and
// tints of the page; the dark set's were already.
constexpr std::string_view kStyles = R"css(
:root {
  color-scheme: light;
  --primary: #6f6cf6;
  --secondary: #9d86f7;
  --accent: #53c7e8;
  --error: #ef6b8f;
  --warning: #f2a65a;
  --base-100: #ffffff;
  --base-200: #f7f8fc;
  --base-300: #e7e9f3;
  --base-content: #27304a;
  --muted: rgba(39, 48, 74, 0.8);
  --soft: rgba(39, 48, 74, 0.75);
  --panel-bg: rgba(255, 255, 255, 0.82);
  --subtle-bg: rgba(255, 255, 255, 0.72);
  --border: rgba(39, 48, 74, 0.1);
  --panel-shadow: 0 18px 50px rgba(111, 108, 246, 0.06), inset 0 1px 0 rgba(255, 255, 255, 0.45);
  --subtle-shadow: 0 10px 30px rgba(111, 108, 246, 0.04), inset 0 1px 0 rgba(255, 255, 255, 0.38);
  --button-shadow: 0 10px 24px rgba(111, 108, 246, 0.18), inset 0 1px 0 rgba(255, 255, 255, 0.24);
  --button-text: #ffffff;
  --error-text: #b4234d;
  --button-start: #5753e5;
  --button-end: #6e4fd8;
}
@media (prefers-color-scheme: dark) {
  :root {
    color-scheme: dark;
    --primary: #8f8cff;
    --secondary: #be9cff;
    --accent: #67d8f4;
    --error: #ff819f;
    --warning: #f3b474;
    --base-100: #161b2e;
    --base-200: #1d243b;
    --base-300: #313a57;
    --base-content: #eef2ff;
    --muted: rgba(238, 242, 255, 0.7);
    --soft: rgba(238, 242, 255, 0.52);
    --panel-bg: rgba(22, 27, 46, 0.82);
    --subtle-bg: rgba(22, 27, 46, 0.7);
    --border: rgba(238, 242, 255, 0.1);
    --panel-shadow: 0 18px 50px rgba(143, 140, 255, 0.06), inset 0 1px 0 rgba(255, 255, 255, 0.08);
    --subtle-shadow: 0 10px 30px rgba(143, 140, 255, 0.04), inset 0 1px 0 rgba(255, 255, 255, 0.08);
    --button-shadow: 0 10px 24px rgba(143, 140, 255, 0.18), inset 0 1px 0 rgba(255, 255, 255, 0.12);
    --button-text: #14182c;
    --error-text: var(--error);
    --button-start: var(--primary);
    --button-end: var(--secondary);
  }
}
*, *::before, *::after { box-sizing: border-box; }
html {
  min-height: 100%;
  background:
    radial-gradient(circle at top left, color-mix(in srgb, var(--primary) 12%, transparent), transparent 42%),
    radial-gradient(circle at top right, color-mix(in srgb, var(--accent) 10%, transparent), transparent 38%),
    linear-gradient(180deg, var(--base-100), var(--base-200));
  background-attachment: fixed;
}
body {
  margin: 0;
  font-family: Inter, ui-sans-serif, system-ui, -apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif;
  font-size: 16px;
  line-height: 1.5;
  color: var(--base-content);
}
body::before {
  content: "";
  position: fixed;
  inset: 0;
  z-index: -1;
  pointer-events: none;
  background:
    radial-gradient(circle at 20% 80%, color-mix(in srgb, var(--secondary) 8%, transparent), transparent 40%),
    radial-gradient(circle at 85% 60%, color-mix(in srgb, var(--accent) 6%, transparent), transparent 36%);
}
.brelt-shell { min-height: 100vh; padding: 16px; }
.brelt-frame {
  margin: 0 auto;
  width: min(980px, 100%);
  min-height: calc(100vh - 32px);
  display: flex;
  flex-direction: column;
  justify-content: center;
}
.brelt-panel, .brelt-subtle-panel {
  border: 1px solid var(--border);
  backdrop-filter: blur(12px) saturate(120%);
  -webkit-backdrop-filter: blur(12px) saturate(120%);
}
.brelt-panel {
  width: 100%;
  border-radius: 24px;
  padding: 28px;
  background: var(--panel-bg);
  box-shadow: var(--panel-shadow);
}
.brelt-subtle-panel {
  border-radius: 18px;
  background: var(--subtle-bg);
  box-shadow: var(--subtle-shadow);
}
.hero { display: flex; flex-direction: column; gap: 24px; }
.hero-top { display: flex; flex-wrap: wrap; justify-content: space-between; gap: 16px; }
.brand-title { margin: 0; font-weight: 700; font-size: 1.1rem; }
.brand-copy { margin: 0; color: var(--muted); font-size: 0.9rem; }
.badge-row { display: flex; flex-wrap: wrap; gap: 8px; align-items: flex-start; }
.brelt-badge {
  display: inline-flex;
  align-items: center;
  border-radius: 999px;
  padding: 4px 10px;
  font-size: 11px;
  font-weight: 600;
  text-transform: uppercase;
  letter-spacing: 0.14em;
  border: 1px solid var(--border);
  background: var(--subtle-bg);
}
.brelt-badge.error {
  color: var(--error-text);
  border-color: color-mix(in srgb, var(--error) 24%, transparent);
  background: color-mix(in srgb, var(--error) 10%, transparent);
}
.headline h1 {
  margin: 0;
  font-weight: 600;
  font-size: clamp(2rem, 4vw, 3.2rem);
  line-height: 1.02;
  letter-spacing: -0.04em;
}
.summary { margin: 12px 0 0; color: var(--muted); font-size: 1rem; line-height: 1.7; max-width: 42rem; }
.notice {
  padding: 16px 18px;
  border-color: color-mix(in srgb, var(--error) 18%, transparent);
  background: color-mix(in srgb, var(--error) 8%, var(--base-100));
}
.notice p { margin: 6px 0 0; color: var(--muted); }
.meta-grid { display: grid; grid-template-columns: repeat(2, minmax(0, 1fr)); gap: 14px; }
.meta-card { padding: 18px; }
.detail-card { grid-column: 1 / -1; }
.meta-label {
  margin: 0 0 6px;
  font-size: 11px;
  font-weight: 600;
  text-transform: uppercase;
  letter-spacing: 0.14em;
  color: var(--soft);
}
.meta-value { margin: 0 0 6px; font-size: 1rem; font-weight: 600; }
.meta-copy { margin: 0; color: var(--muted); font-size: 0.95rem; line-height: 1.65; overflow-wrap: anywhere; }
.mono {
  font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, "Liberation Mono", monospace;
  font-size: 0.93rem;
}
.actions { display: flex; flex-wrap: wrap; gap: 12px; }
.brelt-button-primary, .brelt-button-secondary {
  display: inline-flex;
  align-items: center;
  justify-content: center;
  min-height: 48px;
  padding: 0 18px;
  border-radius: 16px;
  font: inherit;
  font-size: 0.95rem;
  font-weight: 600;
  text-decoration: none;
  cursor: pointer;
  transition: transform 120ms ease;
}
.brelt-button-primary {
  border: 0;
  color: var(--button-text);
  background: linear-gradient(135deg, var(--button-start), var(--button-end));
  box-shadow: var(--button-shadow);
}
.brelt-button-secondary {
  color: var(--base-content);
  border: 1px solid var(--border);
  background: var(--subtle-bg);
  box-shadow: var(--subtle-shadow);
}
.brelt-button-primary:hover, .brelt-button-secondary:hover { transform: translateY(-1px); }
.brelt-button-primary:focus-visible, .brelt-button-secondary:focus-visible {
  outline: 2px solid var(--accent);
  outline-offset: 3px;
}
@media (max-width: 720px) {
  .brelt-panel { padding: 22px; border-radius: 22px; }
  .meta-grid { grid-template-columns: minmax(0, 1fr); }
}
)css";

// The arguments arrive as raw text and are escaped here, so callers must not escape them first or
// entities would show up literally. A new value added to the page needs the same treatment.
// Optional parts are prepared as strings that stay empty when they do not apply, which lets the
// assembly below append them without conditions.
std::string build_html_page(unsigned status, std::string_view title, std::string_view summary,
                            std::string_view trimmed_detail, bool hint, std::string_view host, std::string_view path) {
  const std::string title_html = escape_html(title);
  const std::string status_html = escape_html(status_line(status));
  // The scheme is fixed, and the path follows the host directly, so it needs its own leading
  // slash; build_site_error_response puts in "/" for an empty one.
  const std::string url_html = escape_html(fmt::format("https://{}{}", host, path));
  std::string detail_card;
  // Without a detail the card is left out altogether rather than shown empty.
  if (!trimmed_detail.empty()) {
    detail_card = fmt::format(
        "<article class=\"brelt-subtle-panel meta-card detail-card\">\n"
        "<p class=\"meta-label\">Detail</p>\n"
        "<p class=\"meta-copy\">{}</p>\n"
        "</article>\n",
        escape_html(trimmed_detail));
  }
  std::string fix_card;
  std::string settings_button;
  // The hint adds two separate parts: the explanation goes into the card grid and the link into
  // the row of buttons.
  if (hint) {
    fix_card =
        "<article class=\"brelt-subtle-panel meta-card detail-card\">\n"
        "<p class=\"meta-label\">Possible fix</p>\n"
        "<p class=\"meta-copy\">Current Ethereum execution RPC endpoints did not respond. You can add "
        "custom execution RPC endpoints in Tarvion settings.</p>\n"
        "</article>\n";
    settings_button = fmt::format("<a class=\"brelt-button-secondary\" href=\"{}\">Open RPC settings</a>\n",
                                  escape_html(rpc_settings_url()));
  }
  std::string profile_button = ens_profile_button(host);
  // The newline is added only to a real button, so a host that is not an ENS name leaves no blank
  // line in the markup.
  if (!profile_button.empty()) profile_button += '\n';

  std::string page;
  // Room for the stylesheet plus an estimate for the markup; a longer page still works but makes
  // the string grow.
  page.reserve(kStyles.size() + 4096);
  page +=
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta name=\"color-scheme\" content=\"dark light\">\n";
  page += fmt::format("<title>{} | Tarvion</title>\n<style>", title_html);
  // Appended directly and not through fmt::format, which would read the braces of the CSS as
  // replacement fields.
  page += kStyles;
  page +=
      "</style>\n</head>\n<body>\n<div class=\"brelt-shell\">\n<main class=\"brelt-frame\">\n"
      "<section class=\"brelt-panel hero\">\n"
      "<div class=\"hero-top\">\n<div class=\"brand\">\n"
      "<p class=\"brand-title\">Tarvion</p>\n"
      "<p class=\"brand-copy\">Local-first .eth and .wei browsing</p>\n</div>\n"
      "<div class=\"badge-row\">\n<span class=\"brelt-badge error\">Tarvion error page</span>\n";
  page += fmt::format("<span class=\"brelt-badge\">{}</span>\n</div>\n</div>\n", status_html);
  page += fmt::format("<div class=\"headline\">\n<h1>{}</h1>\n<p class=\"summary\">{}</p>\n</div>\n", title_html,
                      escape_html(summary));
  page +=
      "<section class=\"brelt-subtle-panel notice\">\n<strong>Requested site did not load.</strong>\n"
      "<p>Tarvion generated this page because content could not be loaded from resolver or local Kubo "
      "gateway. This is not actual website response.</p>\n</section>\n";
  page += fmt::format(
      "<section class=\"meta-grid\">\n"
      "<article class=\"brelt-subtle-panel meta-card\">\n<p class=\"meta-label\">Requested URL</p>\n"
      "<p class=\"meta-copy mono\">{}</p>\n</article>\n"
      "<article class=\"brelt-subtle-panel meta-card\">\n<p class=\"meta-label\">Status</p>\n"
      "<p class=\"meta-value\">{}</p>\n"
      "<p class=\"meta-copy\">Error happened before requested site content could render.</p>\n</article>\n",
      url_html, status_html);
  // Both cards must go in before the closing section tag below, because their detail-card class
  // spans the columns of the meta-grid that is still open here.
  page += detail_card;
  page += fix_card;
  page +=
      "</section>\n<div class=\"actions\">\n"
      "<button class=\"brelt-button-secondary\" type=\"button\" onclick=\"window.location.reload()\">"
      "Retry this page</button>\n";
  page += profile_button;
  page += settings_button;
  page += fmt::format("<a class=\"brelt-button-primary\" href=\"https://{}\">Open Tarvion dashboard</a>\n",
                      escape_html(kDashboardHost));
  page += "</div>\n</section>\n</main>\n</div>\n</body>\n</html>\n";
  return page;
}

// The values go in unescaped, since the answer is sent as text/plain. Each optional line brings
// its own leading newline, so the body ends without one whether or not the detail and hint are
// present.
std::string build_text_body(std::string_view title, std::string_view summary, std::string_view trimmed_detail,
                            bool hint, std::string_view host, std::string_view path) {
  std::string body = fmt::format("{}\n{}\nHost: {}\nPath: {}", title, summary, host, path);
  if (!trimmed_detail.empty()) body += fmt::format("\nDetail: {}", trimmed_detail);
  if (hint) {
    body += fmt::format("\nHint: Configure custom Ethereum execution RPC endpoints in Tarvion settings: {}",
                        rpc_settings_url());
  }
  return body;
}

}  // namespace

// The status is used as given, both for the answer itself and for the HTML page; the text body
// does not repeat it.
web::Response build_site_error_response(unsigned status, bool prefer_html, std::string_view title,
                                        std::string_view summary, const std::optional<std::string>& detail,
                                        std::string_view host, std::string_view path) {
  if (path.empty()) path = "/";
  const bool hint = should_show_execution_rpc_settings_hint(detail);
  // A view into the caller's detail, valid throughout this call. A detail made only of white space
  // becomes empty here and is then treated like a missing one by both builders.
  const std::string_view trimmed = detail ? text::trim(*detail) : std::string_view{};
  // Beast writes the HTTP version as major times ten plus minor, so 11 is HTTP/1.1.
  web::Response response{static_cast<bhttp::status>(status), 11};
  if (prefer_html) {
    response.set(bhttp::field::content_type, "text/html; charset=utf-8");
    response.body() = build_html_page(status, title, summary, trimmed, hint, host, path);
  } else {
    response.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    response.body() = build_text_body(title, summary, trimmed, hint, host, path);
  }
  // Keeps the error out of caches, so that a retry asks again instead of showing a stored failure.
  response.set(bhttp::field::cache_control, "no-store");
  return response;
}

bool prefers_html_error_page(const bhttp::fields& headers) {
  if (auto dest = first_text_value(headers, "sec-fetch-dest"); dest && !dest->empty()) {
    const std::string lower = text::ascii_lower(*dest);
    if (lower == "document" || lower == "iframe") return true;
  }
  const auto accept = first_text_value(headers, "accept");
  if (!accept) return false;
  const std::string lower = text::ascii_lower(*accept);
  // A substring search, because accept is usually a list with parameters. A wildcard alone does
  // not count as asking for HTML.
  return lower.find("text/html") != std::string::npos || lower.find("application/xhtml+xml") != std::string::npos;
}

std::optional<std::string> summarize_error_detail(const std::optional<std::string>& content_type,
                                                  std::string_view body_bytes) {
  // Made valid UTF-8 first, so that the later steps and the resulting detail work on well-formed
  // text.
  const std::string body = text::to_utf8_lossy(body_bytes);
  if (is_blank(body)) return std::nullopt;
  // Positions found in this copy are used further down to cut body, which relies on ASCII lowering
  // leaving each byte in its place.
  const std::string lower_body = text::ascii_lower(body);
  bool html = content_type && text::ascii_lower(*content_type).find("text/html") != std::string::npos;
  if (!html) {
    // A missing or different content type does not rule out HTML, so the start of the body is
    // examined too, past any leading white space.
    const std::string_view rest = text::trim(lower_body);
    html = rest.starts_with("<!doctype html") || rest.starts_with("<html");
  }
  if (!html) return truncate_text(collapse_whitespace(body));

  // Tags go before entities are decoded. In the other order "&lt;b&gt;" would turn into a tag and
  // vanish, whereas now it survives as the visible text "<b>".
  const std::string plain = decode_html_entities(collapse_whitespace(strip_html_tags(body)));
  // A resolver message says more than the page around it, so it wins over the title. "Error:
  // Failed to resolve a.eth" is found in the lowercased copy and cut from plain, giving "Failed to
  // resolve a.eth" with its case intact.
  if (auto at = text::ascii_lower(plain).find("failed to resolve "); at != std::string::npos) {
    return truncate_text(text::trim(std::string_view(plain).substr(at)));
  }
  // The search omits the closing bracket so that a title tag with attributes matches too. If the
  // bracket, the end tag or any text between them is missing, control falls through to the plain
  // text below.
  if (auto open = lower_body.find("<title"); open != std::string::npos) {
    if (auto close_angle = lower_body.find('>', open); close_angle != std::string::npos) {
      if (auto end = lower_body.find("</title>", close_angle + 1); end != std::string::npos) {
        const std::string_view inner = std::string_view(body).substr(close_angle + 1, end - close_angle - 1);
        // White space is collapsed last here, so spaces and line breaks written as numeric
        // entities are folded as well.
        const std::string title = collapse_whitespace(decode_html_entities(strip_html_tags(inner)));
        if (!title.empty()) return truncate_text(title);
      }
    }
  }
  if (!plain.empty()) return truncate_text(plain);
  // Reached when the body is not blank but holds nothing except markup, such as "<html></html>".
  return std::string("Gateway returned HTML error page instead of site content.");
}

// Matches anywhere in the detail and ignores ASCII case, so the phrase may sit inside a longer
// message. It sees only the detail it is given: a phrase that truncation has cut off no longer
// triggers the hint.
bool should_show_execution_rpc_settings_hint(const std::optional<std::string>& detail) {
  if (!detail) return false;
  const std::string lower = text::ascii_lower(*detail);
  for (auto phrase : kHintPhrases) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

// Handles both quote characters, so the result fits inside attribute values as well as element
// text. Each input character is looked at once, so the ampersands it writes are not escaped again,
// but calling it twice on the same text would do that.
std::string escape_html(std::string_view text) {
  std::string out;
  // Leaves an eighth of extra room for entities, which is a guess and not a limit.
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A two-state scan, not a parser: a "<" that is never closed drops the rest of the text, and a ">"
// outside a tag is dropped as well.
std::string strip_html_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_tag = false;
  for (char c : text) {
    if (c == '<')
      in_tag = true;
    else if (c == '>')
      in_tag = false;
    else if (!in_tag)
      out += c;
  }
  return out;
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    const auto len = sequence_length(text, i, cp);
    if (text::is_white_space(cp)) {
      // The space is only noted here and written before the next visible character. Leading white
      // space sets nothing because out is still empty, and a trailing run is never written, so "
      // a \n b " becomes "a b".
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      // Copies the original bytes, not the decoded code point, so an invalid byte passes through
      // unchanged.
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

// Decodes in a single pass and does not look at its own output again: "&amp;lt;" becomes "&lt;"
// and not "<", because the scan resumes after the first semicolon.
std::string decode_html_entities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    const auto semi = text.find(';', amp + 1);
    // With no semicolon left, nothing further can be an entity, so the remainder is copied as it
    // is.
    if (semi == std::string_view::npos) {
      out.append(text.substr(amp));
      break;
    }
    const std::string_view entity = text.substr(amp + 1, semi - amp - 1);
    if (auto decoded = decode_entity(entity)) {
      out += *decoded;
    } else {
      // An unknown entity is put back with the "&" and ";" that were cut off around it.
      out += '&';
      out.append(entity);
      out += ';';
    }
    i = semi + 1;
  }
  return out;
}

// Steps over whole sequences, so the cut never falls inside a character. Exactly 220 characters
// come back unchanged, while 221 give the first 220 followed by "...", 223 in total.
std::string truncate_text(std::string_view text) {
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < text.size() && chars < kTruncateChars) {
    char32_t cp;
    i += sequence_length(text, i, cp);
    ++chars;
  }
  // The loop may stop because the text ran out or because the limit was reached; only text left
  // beyond i calls for the dots.
  if (i >= text.size()) return std::string(text);
  std::string out(text.substr(0, i));
  out += "...";
  return out;
}

}  // namespace tarvion::web
