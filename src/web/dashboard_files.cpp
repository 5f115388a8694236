/*
 * Chooses the embedded file that answers a dashboard URL and sets its type and caching. Paths
 * without a file either get 404 or the app shell, which lets the app handle its own page
 * addresses. choose_answer makes that choice and serve_ui_target adds the framing policy to its
 * result, so a new case belongs in choose_answer to keep the header.
 */
#include "web/dashboard_files.hpp"

#include "platform/text.hpp"
#include "platform/url.hpp"
#include "web/request_guards.hpp"

#include <array>
#include <utility>

namespace tarvion::web {

namespace bhttp = web::beast_http;

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTypes{{
      {"html", "text/html"},
      {"css", "text/css"},
      {"js", "text/javascript"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"ico", "image/x-icon"},
      {"webp", "image/webp"},
      {"woff2", "font/woff2"},
      {"json", "application/json"},
      {"txt", "text/plain"},
  }};
  constexpr std::string_view kDefault = "application/octet-stream";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name. For
  // "assets/v1.2/app" the name is "app", which keeps the directory's dot out of the search.
  const auto name = path.substr(path.rfind('/') + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return kDefault;
  const std::string extension = text::ascii_lower(name.substr(dot + 1));
  for (const auto& [known, type] : kTypes) {
    if (extension == known) return type;
  }
  return kDefault;
}

web::Response file_response(std::string_view path, std::string_view bytes) {
  web::Response response = web::make_response(bhttp::status::ok);
  response.static_body = bytes;  // the embedded tree lives as long as the program
  response.set(bhttp::field::content_type, content_type_for(path));
  // 31536000 seconds are 365 days, so changed content under "assets/" needs a new file name to
  // reach returning browsers. "no-cache" allows storing but asks for a check before each reuse.
  response.set(bhttp::field::cache_control,
               path.starts_with("assets/") ? "public, max-age=31536000, immutable" : "no-cache");
  return response;
}

web::Response asset_response(const EmbeddedTree& tree) {
  const auto* index = tree.find("index.html");
  if (!index || index->directory) return not_found();
  return file_response("index.html", index->contents);
}

namespace {

web::Response choose_answer(const EmbeddedTree& tree, std::string_view target) {
  const std::string_view path = url::split_target(target).path.value_or("/");
  if (path.starts_with("/api/")) return not_found();
  std::string_view name = path;
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  if (name.empty()) return asset_response(tree);
  if (const auto* entry = tree.find(name); entry && !entry->directory) return file_response(name, entry->contents);
  if (name.starts_with("assets/")) return not_found();
  // The app shell sent in place of a missing script would reach the browser as HTML and hide the
  // real error.
  if (name.ends_with(".js") || name.ends_with(".css")) return not_found();
  return asset_response(tree);
}

}  // namespace

web::Response serve_ui_target(const EmbeddedTree& tree, std::string_view target) {
  web::Response response = choose_answer(tree, target);
  // No page of another origin may frame the dashboard: its switches act at once.
  response.set("content-security-policy", "frame-ancestors 'none'");
  return response;
}

Task<web::Response> serve_ui(web::Request request) {
  co_return serve_ui_target(kUiDist, std::string_view(request.target().data(), request.target().size()));
}

}  // namespace tarvion::web
