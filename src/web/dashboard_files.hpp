#pragma once
// The dashboard app's files, compiled into the program, and their serving on the
// dashboard host: embedded files by path, the app shell for every other page path, 404
// for missing scripts, stylesheets, assets and API paths.

#include "platform/embedded_tree.hpp"
#include "platform/server.hpp"
#include "platform/task.hpp"

#include <string_view>

namespace tarvion::web {

/// The dashboard app's build output (generated at build time).
extern const EmbeddedTree kUiDist;

/// The content type for a file name's extension (the text after the last '.' of the
/// last component, any case): html, css, js, svg, png, ico, webp, woff2, json, txt;
/// anything else "application/octet-stream". No charset parameter.
std::string_view content_type_for(std::string_view path);

/// 200 with content-type (from the extension) and cache-control ("public,
/// max-age=31536000, immutable" under "assets/", else "no-cache"); the body is `bytes`
/// themselves (Response::static_body, no copy), so they must outlive the answer, as the
/// embedded tree's files do.
web::Response file_response(std::string_view path, std::string_view bytes);

/// The app shell (index.html) through file_response; 404 "Not found" when the tree has none.
web::Response asset_response(const EmbeddedTree& tree = kUiDist);

/// The answer for a request target on `tree`; every answer also carries
/// `content-security-policy: frame-ancestors 'none'`.
web::Response serve_ui_target(const EmbeddedTree& tree, std::string_view target);

/// GET "/" and "/*path" on the dashboard host: serve_ui_target on kUiDist.
Task<web::Response> serve_ui(web::Request request);

}  // namespace tarvion::web
