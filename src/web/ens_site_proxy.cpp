/*
 * Serves the site named by the Host header: it resolves the name to an IPFS or IPNS target and
 * relays the request to the local gateway. proxy_request fixes the request's facts in an Analysis,
 * then obtains a ServeDecision from a fresh lookup, from the cached record when the lookup backend
 * fails, or from one more lookup after the light client recovers. serve_from_gateway records the
 * use in the site cache, fetches the content and passes it back with redirects adapted to the site
 * host. Lookup and gateway failures become error answers, while a failed cache update is only
 * logged.
 */
#include "web/ens_site_proxy.hpp"

#include "chain/helios_manager.hpp"
#include "config/constants.hpp"
#include "ipfs/cache.hpp"
#include "platform/cid.hpp"
#include "platform/http_adapter.hpp"
#include "platform/http_message.hpp"
#include "platform/http_pool.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "web/proxy_headers.hpp"
#include "web/site_error.hpp"

#include <fmt/format.h>

#include <array>

namespace tarvion::web::site_proxy {

namespace bhttp = web::beast_http;

namespace {

constexpr std::string_view kEnsSiteProxyLog = "tarvion::ens";
/// An error body a page is made from is read up to this size.
constexpr std::size_t kErrorBodyLimit = 1024 * 1024;
/// The lag at or beyond which a request waits for the light client's restart.
constexpr std::uint64_t kRestartLagSeconds = 3600;

constexpr std::string_view kLookupFailedTitle = "Name lookup failed";
constexpr std::string_view kLookupFailedSummary = "Tarvion could not resolve contenthash for this .eth or .wei domain.";
constexpr std::string_view kContentFailedTitle = "Content load failed";

using http::is_field_text;
bool is_request_hop_by_hop(std::string_view name) { return web::is_not_forwarded(name); }
bool is_response_dropped(std::string_view name) { return web::is_not_passed_back(name); }

// Of a repeated field the first one counts. The view points into `fields`, so it must not outlive
// the request.
std::optional<std::string_view> first_value(const bhttp::fields& fields, std::string_view name) {
  auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

/// The facts of a request fixed before anything else happens.
struct Analysis {
  // The strings are copies, because the request is moved on to the gateway step while these facts
  // are still in use.
  std::string site;
  std::string path;
  // nullopt means that the target had no '?', which lets gateway_url add one only when the request
  // had it.
  std::optional<std::string> query;
  bool prefer_html = false;
  // Tells a page visit from the images, scripts and other parts a page loads; record_in_cache uses
  // it to decide whether a snapshot counts as accessed.
  bool navigation = false;
};

// Reduces a Host value to the bare name: "Site.eth.localhost:8080" is lowercased, loses ":8080",
// then ".localhost", and gives "site.eth". A missing or unusable Host gives an empty name.
std::string site_name_of(const bhttp::fields& headers) {
  std::string name;
  if (auto host = first_value(headers, "host"); host && is_field_text(*host)) name = text::ascii_lower(*host);
  // The port has to go first, since with it still attached the name would not end in the suffix.
  if (auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
  constexpr std::string_view kSuffix = ".localhost";
  while (name.size() >= kSuffix.size() && name.ends_with(kSuffix)) name.resize(name.size() - kSuffix.size());
  return name;
}

Analysis analyse(const web::Request& request) {
  Analysis a;
  a.site = site_name_of(request);
  const std::string_view target(request.target().data(), request.target().size());
  const auto split = url::split_target(target);
  if (split.path) a.path = std::string(*split.path);
  if (split.query) a.query = std::string(*split.query);
  a.prefer_html = web::prefers_html_error_page(request);
  const auto method = request.method();
  if (method == bhttp::verb::get || method == bhttp::verb::head) {
    const auto dest = first_value(request, "sec-fetch-dest");
    // A client that does not send the header, or sends an unusable one, is counted as navigating.
    // Values such as "image" or "script" are not, and neither is a request with a method other
    // than GET or HEAD.
    a.navigation = !dest || !is_field_text(*dest) || *dest == "document" || *dest == "iframe";
  }
  return a;
}

web::Response page(unsigned status, const Analysis& a, std::string_view title, std::string_view summary,
                   std::optional<std::string> detail) {
  return web::build_site_error_response(status, a.prefer_html, title, summary, detail, a.site, a.path);
}

web::Response lookup_failed_page(const Analysis& a, std::string detail) {
  return page(502, a, kLookupFailedTitle, kLookupFailedSummary, std::move(detail));
}

web::Response invalid_body_answer() { return web::make_response(bhttp::status::bad_request, "Invalid request body"); }

std::string target_text(const names::ResolvedContenthash& target) { return target.target; }

/// The gateway URL of a target, or none when the target cannot be named safely.
std::optional<std::string> gateway_url(const SiteProxyState& state, const names::ResolvedContenthash& target,
                                       const Analysis& a) {
  std::string url;
  if (target.protocol == names::ResolvedContenthash::Protocol::ipns) {
    // The name is put into the URL's path as it stands, so one with characters unfit for that is
    // refused.
    if (!ipfs::is_url_name_text(target.target)) return std::nullopt;
    // IPNS names go into the path of a numeric host: target docs.example with path /a asks for
    // /ipns/docs.example/a. rewrite_location later has to remove that prefix again.
    url = ipfs::gateway_url("127.0.0.1", state.gateway_port, fmt::format("/ipns/{}{}", target.target, a.path));
  } else {
    // An IPFS target goes into the host name instead, so the request path stays unchanged and
    // content is addressed from the root.
    auto label = gateway_subdomain_label(target.target);
    if (!label) return std::nullopt;
    url = ipfs::gateway_url(fmt::format("{}.{}", *label, kIpfsHost), state.gateway_port, a.path);
  }
  if (a.query) {
    // The mark is added even for an empty query, so "/a?" reaches the gateway as it was sent.
    url += '?';
    url += *a.query;
  }
  return url;
}

/// A Location on the gateway's own origin becomes path-absolute (for IPNS without the
/// "/ipns/<name>" prefix), so the browser stays on the site host.
std::string rewrite_location(std::string_view location, std::string_view upstream_url,
                             const names::ResolvedContenthash& target) {
  const auto upstream = url::split_reference(upstream_url);
  // Built from the URL that was actually requested, so it carries the same host and port as the
  // gateway's own absolute redirects.
  const std::string origin = fmt::format("{}://{}", upstream.scheme.value_or(""), upstream.authority.value_or(""));
  std::string_view rest = location;
  bool on_origin = false;
  if (rest.size() >= origin.size() && text::iequals_ascii(rest.substr(0, origin.size()), origin) &&
      (rest.size() == origin.size() || rest[origin.size()] == '/' || rest[origin.size()] == '?' ||
       rest[origin.size()] == '#')) {
    rest.remove_prefix(origin.size());
    on_origin = true;
  }
  std::string out = on_origin && (rest.empty() || rest.front() != '/') ? "/" + std::string(rest) : std::string(rest);
  if (target.protocol == names::ResolvedContenthash::Protocol::ipns && (on_origin || out.starts_with("/ipns/"))) {
    const std::string prefix = "/ipns/" + target.target;
    // The prefix must end at a component border, so "/ipns/docs.example2/x" is not cut for target
    // docs.example.
    if (out.starts_with(prefix) &&
        (out.size() == prefix.size() || std::string_view("/?#").find(out[prefix.size()]) != std::string_view::npos)) {
      out.erase(0, prefix.size());
      // A bare "/ipns/docs.example" is now empty and becomes "/"; a remaining "?a" becomes "/?a".
      if (out.empty() || out.front() != '/') out.insert(0, "/");
    }
  }
  return out;
}

/// The error page for a gateway error status, from the first 1 MiB of its body.
Task<web::Response> gateway_status_page(const Analysis& a, tarvion::http::StreamedResponse& upstream) {
  auto body = co_await upstream.body->read_all(kErrorBodyLimit);
  if (!body) {
    // Once the body cannot be read, the gateway's status is replaced by 502, since the failure is
    // now in the exchange itself.
    co_return page(502, a, kContentFailedTitle,
                   "Tarvion resolved this domain but could not read response from local Kubo gateway.",
                   fmt::format("IPFS gateway response failed: {:#}", body.error()));
  }
  std::optional<std::string> content_type;
  if (auto ct = upstream.header("content-type"); ct && is_field_text(*ct)) content_type = *ct;
  auto detail = web::summarize_error_detail(content_type, *body);
  // When the body offers no usable detail, the status line stands in for it, for example "404 Not
  // Found".
  if (!detail) {
    const auto phrase = text::reason_phrase(upstream.status);
    detail = fmt::format("{} {}", upstream.status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
  }
  std::string_view title = kContentFailedTitle;
  std::string_view summary =
      "Tarvion resolved this domain, but local Kubo gateway returned an error before site could load.";
  // 404 and the 5xx range get their own texts; other statuses, such as 403, keep the general ones
  // set above.
  if (upstream.status == 404) {
    title = "Page not found";
    summary = "Domain resolved, but requested path was not found in site content served through local Kubo gateway.";
  } else if (upstream.status >= 500) {
    title = "Kubo gateway error";
    summary = "Tarvion resolved this domain, but local Kubo gateway failed before site content could load.";
  }
  // The gateway's status is kept. HTML is fixed to true because the caller comes here only for
  // requests that prefer it.
  co_return web::build_site_error_response(upstream.status, true, title, summary, detail, a.site, a.path);
}

/// The snapshot step: finished before the body is read; its failures only log.
Task<void> record_in_cache(const SiteProxyState& state, const Analysis& a, const ServeDecision& decision) {
  // Only a target that was just resolved may be written to the cache. One that came from the cache
  // is no news, so at most its access is noted.
  if (decision.fresh) {
    if (decision.metadata) {
      auto written = co_await ipfs::write_contenthash_metadata(state.node, a.site, *decision.metadata);
      if (!written)
        log::warn(kEnsSiteProxyLog, "Contenthash metadata update failed for {}: {}", a.site, written.error());
    }
    // Runs even when the metadata write failed; the two updates do not depend on each other.
    auto updated = co_await ipfs::update_mfs_cache(state.node, a.site, decision.target, a.navigation);
    if (!updated) log::warn(kEnsSiteProxyLog, "MFS cache update failed for {}: {}", a.site, updated.error());
  } else if (a.navigation) {
    auto touched = co_await touch_latest_cached_snapshot(state.node, a.site);
    if (!touched) log::warn(kEnsSiteProxyLog, "Snapshot access update failed for {}: {}", a.site, touched.error());
  }
}

/// Part 2 of a request: the gateway exchange and the answer.
Task<web::Response> serve_from_gateway(const SiteProxyState& state, web::Request request, const Analysis& a,
                                       const ServeDecision& decision) {
  co_await record_in_cache(state, a, decision);
  // Tested only after the lookup, so a name that cannot be resolved gets its lookup error even
  // when the body is invalid as well.
  if (request.body_invalid) co_return invalid_body_answer();

  const std::string_view gateway_summary =
      "Tarvion resolved this domain but could not load content from local Kubo gateway.";
  auto url = gateway_url(state, decision.target, a);
  if (!url) {
    co_return page(
        502, a, kContentFailedTitle, gateway_summary,
        fmt::format("IPFS gateway request failed: content target {:?} cannot be fetched", decision.target.target));
  }
  if (!state.gateway_http_client) {
    co_return page(502, a, kContentFailedTitle, gateway_summary, "IPFS gateway request failed: no gateway client");
  }
  // The body is moved out, so `request` must not be read for it afterwards. `url` has to stay,
  // because the redirect step compares against it.
  tarvion::http::Request upstream_request =
      web::forwarded_request(request, std::move(request.body()), *url, is_request_hop_by_hop);
  auto upstream = co_await state.gateway_http_client->open(std::move(upstream_request));
  if (!upstream) {
    co_return page(502, a, kContentFailedTitle, gateway_summary,
                   fmt::format("IPFS gateway request failed: {:#}", upstream.error()));
  }
  // Only requests that prefer HTML get a page; a script or image request receives the gateway's
  // own error answer.
  if (a.prefer_html && upstream->status >= 400 && upstream->status <= 599) {
    co_return co_await gateway_status_page(a, *upstream);
  }

  // A redirect's Location on the gateway's origin is made the site's own, in its place.
  if (upstream->status >= 300 && upstream->status <= 399) {
    for (auto& [name, value] : upstream->headers) {
      // Each Location is changed in place, which keeps the order of the headers.
      if (text::iequals_ascii(name, "location")) value = rewrite_location(value, *url, decision.target);
    }
  }
  co_return web::given_back(std::move(*upstream), is_response_dropped);
}

// Pages show this form of an error, while the log lines print the `{:?}` form.
std::string one_line(const Report& error) { return error.alternate(); }

}  // namespace

// Turns a CID into text that fits one DNS label, which is limited to 63 characters and ignores
// case. A version 0 CID is written in case-sensitive base58 and is therefore converted to version
// 1 first.
std::optional<std::string> gateway_subdomain_label(std::string_view cid_text) {
  auto parsed = cid::parse(cid_text);
  if (!parsed) return std::nullopt;
  cid::Cid v1 = parsed->version == 1 ? *parsed : cid::Cid::v1(parsed->codec, parsed->hash);
  std::string label = v1.to_string();
  // The usual SHA-256 CID of 36 bytes takes 59 characters in base32 and fits. One of 40 bytes
  // takes 65, so the denser base36 is tried; if that is still too long there is no label, and
  // serve_from_gateway answers with an error page.
  if (label.size() > 63) label = v1.to_base36_string();
  if (label.size() > 63) return std::nullopt;
  return label;
}

std::variant<ServeDecision, web::Response> contenthash_lookup_outcome(const names::ContenthashLookup& lookup,
                                                                      std::string_view site, std::string_view path,
                                                                      bool prefer_html) {
  const auto error_page = [&](unsigned status, std::string_view title, std::string_view summary, std::string detail) {
    return web::build_site_error_response(status, prefer_html, title, summary, detail, site, path);
  };
  // The return type is spelled out because the branches return different types, a decision or a
  // finished answer.
  return std::visit(
      [&](const auto& v) -> std::variant<ServeDecision, web::Response> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, names::ContenthashLookup::Found>) {
          // The same contenthash serves as target and as metadata to store, and `true` marks it as
          // fresh, which makes record_in_cache write it.
          return ServeDecision{v.contenthash, names::ResolvedContenthashMetadata{v.contenthash, v.resolution}, true};
        } else if constexpr (std::is_same_v<V, names::ContenthashLookup::NotFound>) {
          // A name without a record is the client's 404. In the two cases below a record exists
          // but cannot be used, which is answered with 502.
          return error_page(404, "No contenthash record",
                            "This domain does not have an IPFS or IPNS contenthash record, so Tarvion has no site "
                            "content to load.",
                            "Resolver returned no contenthash for this name.");
        } else if constexpr (std::is_same_v<V, names::ContenthashLookup::Unsupported>) {
          return error_page(502, "Unsupported contenthash",
                            "This domain uses unsupported contenthash protocol. Tarvion supports only IPFS and IPNS "
                            "contenthash records.",
                            fmt::format("Unsupported contenthash codec 0x{:x}. Tarvion currently supports only IPFS "
                                        "and IPNS contenthash records.",
                                        v.codec));
        } else {
          // This branch takes whatever alternative is left, so one added to the variant would land
          // here unless it gets its own test above.
          return error_page(502, "Invalid contenthash record",
                            "This domain has contenthash record, but resolver returned malformed data.",
                            fmt::format("Contenthash record is malformed: {}", v.message));
        }
      },
      lookup.value);
}

Task<Result<std::optional<names::ResolvedContenthash>>> latest_cached_contenthash(const ipfs::NodeApi& node,
                                                                                  std::string site) {
  // The stored metadata is tried first because it holds the full target, IPNS included. A cache
  // error returns at once and is distinct from an empty result, which means that nothing is
  // cached.
  CO_TRY(auto metadata, co_await ipfs::read_contenthash_metadata(node, site));
  if (metadata) co_return std::optional<names::ResolvedContenthash>(metadata->contenthash);
  CO_TRY(auto cid_text, co_await ipfs::latest_cached_cid(node, site));
  if (!cid_text) co_return std::optional<names::ResolvedContenthash>();
  // The snapshot lookup yields only a CID, so a target found this way is IPFS in each case.
  co_return std::optional<names::ResolvedContenthash>(names::ResolvedContenthash::ipfs(std::move(*cid_text)));
}

// The two layers of the result differ: an empty optional means that no retry was made, while a
// filled one holds the outcome of the retry, which may itself be an error.
Task<std::optional<Result<names::ContenthashLookup>>> wait_for_helios_recovery_and_retry_contenthash(
    const SiteProxyState& state, std::string site, const Report& failure, SiteProxyTimings timings) {
  using Outcome = std::optional<Result<names::ContenthashLookup>>;
  if (!state.helios_runtime) co_return Outcome{};
  auto& runtime = *state.helios_runtime;
  // Tells whether a first sync was ever reached, whereas `synced` below is the state right now; a
  // client that is restarting can have the first without the second.
  const bool first_sync = state.names.helios_synced && state.names.helios_synced->load();
  const bool synced = runtime.synced.load();
  const auto lag = names::lookup_error_helios_sync_lag_seconds(failure);
  // Three cases are worth waiting for: an offline error after an earlier sync, a reported lag of
  // an hour or more (3600 seconds waits, 3599 alone does not), and a client that has not finished
  // its first sync. Other failures would not change with time spent here.
  const bool wait = (first_sync && names::is_offline_lookup_error(failure)) || (lag && *lag >= kRestartLagSeconds) ||
                    (!first_sync && !synced);
  if (!wait) co_return Outcome{};
  const auto limit_seconds = std::chrono::duration_cast<std::chrono::seconds>(timings.recovery_wait).count();
  // The client may have recovered while the lookup was failing. Waiting for a further recovery
  // could then use up the whole limit, so the retry comes at once.
  if (synced) {
    log::warn(kEnsSiteProxyLog, "Helios already recovered for {}; retrying ENS contenthash lookup", site);
  } else {
    // Read before the wait begins and handed to it, so that only a recovery after this count ends
    // the wait.
    const std::uint64_t seen = runtime.recovery_counter.load();
    log::warn(kEnsSiteProxyLog, "ENS lookup failed for {} with no cached record; waiting up to {}s for {}", site,
              limit_seconds, first_sync ? "Helios restart" : "initial Helios sync");
    if (!co_await runtime.wait_for_sync_after(seen, timings.recovery_wait)) {
      log::warn(kEnsSiteProxyLog, "Helios did not recover within {}s for {}", limit_seconds, site);
      // On a timeout the result is empty, and the caller answers with the original lookup failure.
      co_return Outcome{};
    }
    log::warn(kEnsSiteProxyLog, "Helios recovered for {}; retrying ENS contenthash lookup", site);
  }
  co_return Outcome(co_await names::resolve_contenthash_record(state.names, site, timings.lookup_delays));
}

Task<Status> touch_latest_cached_snapshot(const ipfs::NodeApi& node, std::string site) {
  CO_TRY(auto newest, co_await ipfs::latest_mfs_entry(node, ipfs::cache_base_path(site)));
  // A site without snapshots has nothing to mark, which counts as success.
  if (!newest) co_return Status{};
  auto touched = co_await ipfs::touch_snapshot_access(node, site, newest->name);
  if (!touched) co_return fail(std::move(touched).error());
  co_return Status{};
}

Task<web::Response> proxy_request(const SiteProxyState& state, web::Request request, SiteProxyTimings timings) {
  const Analysis a = analyse(request);
  auto lookup = co_await names::resolve_contenthash_record(state.names, a.site, timings.lookup_delays);
  // Each branch below either returns an answer or fills this, which is what makes the dereference
  // at the end valid.
  std::optional<ServeDecision> decision;
  if (lookup) {
    auto outcome = contenthash_lookup_outcome(*lookup, a.site, a.path, a.prefer_html);
    if (auto* answer = std::get_if<web::Response>(&outcome)) co_return std::move(*answer);
    decision = std::get<ServeDecision>(std::move(outcome));
  } else {
    const Report& failure = lookup.error();
    // Failures outside the fallback group are answered at once, without a look at the cache or a
    // wait.
    if (!names::is_cached_contenthash_fallback_lookup_error(failure)) {
      log::warn(kEnsSiteProxyLog, "ENS lookup failed for {}: {:?}", a.site, failure);
      co_return lookup_failed_page(a, one_line(failure));
    }
    // Shared by the messages below, so a page names the original failure even when a later step
    // failed too.
    const std::string backend = fmt::format("Failed to resolve contenthash via ENS backend: {}", one_line(failure));
    auto cached = co_await latest_cached_contenthash(state.node, a.site);
    if (!cached) {
      log::warn(kEnsSiteProxyLog, "ENS lookup failed for {} and cached fallback lookup failed: {:?}; cache error: {:?}",
                a.site, failure, cached.error());
      co_return lookup_failed_page(
          a, fmt::format("{}. Cached fallback also failed: {}", backend, one_line(cached.error())));
    }
    // `cached` is a result, `*cached` an optional and `**cached` the target. Reaching this test
    // means that the cache was readable, but it may hold nothing for the site.
    if (*cached) {
      log::warn(kEnsSiteProxyLog,
                "ENS lookup failed for {} while ENS backend was unavailable, using cached target {}: {:?}", a.site,
                target_text(**cached), failure);
      // No metadata and not fresh: the old target is served, but record_in_cache does not store it
      // as if it had just been resolved.
      decision = ServeDecision{**cached, std::nullopt, false};
    } else {
      log::warn(kEnsSiteProxyLog,
                "ENS lookup failed for {} while ENS backend was unavailable and no cached record is available: {:?}",
                a.site, failure);
      // This may hold the request for up to timings.recovery_wait, which is why it is tried only
      // when no cached target can be served.
      auto retry = co_await wait_for_helios_recovery_and_retry_contenthash(state, a.site, failure, timings);
      if (!retry) co_return lookup_failed_page(a, backend);
      if (!*retry) {
        log::warn(kEnsSiteProxyLog, "ENS lookup retry after Helios recovery failed for {}: {:?}", a.site,
                  retry->error());
        co_return lookup_failed_page(
            a, fmt::format("{}. Retry after Helios recovery failed: {}", backend, one_line(retry->error())));
      }
      // The retried lookup is judged like the first one, so a name without a record now gives 404,
      // and a found one is fresh and gets cached.
      auto outcome = contenthash_lookup_outcome(**retry, a.site, a.path, a.prefer_html);
      if (auto* answer = std::get_if<web::Response>(&outcome)) co_return std::move(*answer);
      decision = std::get<ServeDecision>(std::move(outcome));
    }
  }
  // `a` and the decision are passed by reference and live in this frame, so the call is awaited
  // here until its answer is complete.
  co_return co_await serve_from_gateway(state, std::move(request), a, *decision);
}

}  // namespace tarvion::web::site_proxy
