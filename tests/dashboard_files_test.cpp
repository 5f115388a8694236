/*
 * Checks the tree of files compiled into the program and the HTTP answers built from it. The
 * lookup tests come first because the serving tests rest on them: a request target is turned into
 * a tree lookup, and the outcome decides between the file itself, the index.html page and a 404.
 * Those tests run on a small fixed tree, so names and contents can be compared exactly. The last
 * test reads the real shipped tree and checks only how its files refer to each other.
 */
#include "web/dashboard_files.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvion::test {
// A namespace-scope const object has internal linkage by default, so extern is needed to reach the
// definition in another translation unit.
extern const EmbeddedTree kUiTreeFixture;
}

namespace hs = tarvion::web;
namespace http = boost::beast::http;
using tarvion::test::kUiTreeFixture;

TEST(EmbeddedTree, ListsEntriesDepthFirstInBytewiseOrder) {
  std::vector<std::string> paths;
  for (const auto& entry : kUiTreeFixture.entries()) paths.emplace_back(entry.path);
  // Siblings are ordered by name and each directory is followed at once by its children. That
  // differs from sorting whole paths: '-' (0x2d) is below '/' (0x2f), so a plain sort would put
  // "a-c" before "a/b".
  const std::vector<std::string> expected{"a",
                                          "a/b",
                                          "a/data.json",
                                          "a-c",
                                          "assets",
                                          "assets/index-DBUfFzEv.css",
                                          "assets/index-DC-4Gcun.js",
                                          "assets/logo.PNG",
                                          "empty.txt",
                                          "icon-dark.svg",
                                          "icon.svg",
                                          "index.html",
                                          "noext"};
  EXPECT_EQ(paths, expected);
  EXPECT_EQ(kUiTreeFixture.find("assets/index-DC-4Gcun.js")->contents, "script");
  // An empty file is still an entry, so a lookup must tell it apart from a path that is not there.
  EXPECT_EQ(kUiTreeFixture.find("empty.txt")->contents, "");
}

TEST(EmbeddedTree, LooksUpByComponents) {
  // Empty components, a trailing slash and a "." after the first component are skipped, while a
  // leading "." and ".." match nothing. Percent signs are not decoded and case counts. The key is
  // a std::string with an explicit length so that the NUL byte in one row belongs to the path.
  const std::pair<std::string, const char*> cases[] = {
      {"index.html", "index.html"},
      {"index.html/", "index.html"},
      {"assets//index-DC-4Gcun.js", "assets/index-DC-4Gcun.js"},
      {"assets/./index-DC-4Gcun.js", "assets/index-DC-4Gcun.js"},
      {"assets/.", "assets"},
      {"assets", "assets"},
      {"a//b//", "a/b"},
      {"./index.html", nullptr},
      {"assets/../index.html", nullptr},
      {"..", nullptr},
      {"INDEX.HTML", nullptr},
      {"assets/%2e%2e/index.html", nullptr},
      {std::string("index.html\0", 11), nullptr},
      {std::string(8192, 'a'), nullptr},
      {"", nullptr},
  };
  for (const auto& [path, found] : cases) {
    const auto* entry = kUiTreeFixture.find(path);
    if (!found) {
      EXPECT_EQ(entry, nullptr) << path;
    } else {
      ASSERT_NE(entry, nullptr) << path;
      // The entry reports its stored path, so "a//b//" must come back as "a/b".
      EXPECT_EQ(entry->path, found) << path;
    }
  }
}

TEST(DashboardFiles, ContentTypes) {
  // Only the text after the last dot of the last component counts, in either case. "a.tar.gz" is
  // judged by "gz", and the dot in "dir.js/file" belongs to a directory, so both fall back to the
  // generic type. The 0xff row covers a byte that is negative where char is signed.
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html"},
      {"assets/x.CSS", "text/css"},
      {"a.js", "text/javascript"},
      {"icon.svg", "image/svg+xml"},
      {"assets/logo.PNG", "image/png"},
      {"favicon.ico", "image/x-icon"},
      {"i.webp", "image/webp"},
      {"f.woff2", "font/woff2"},
      {"a/data.json", "application/json"},
      {"robots.txt", "text/plain"},
      {"noext", "application/octet-stream"},
      {"a.tar.gz", "application/octet-stream"},
      {"dir.js/file", "application/octet-stream"},
      {"x.\xff", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(hs::content_type_for(path), type) << path;
}

TEST(DashboardFiles, ServeUiAnswers) {
  const std::string shell = std::string(kUiTreeFixture.find("index.html")->contents);
  struct Case {
    std::string target;
    unsigned status;
    std::string body;
    std::string content_type;
    std::string cache_control;
  };
  // 31536000 seconds is 365 days of 86400. The rows use it for files under assets/, whose names
  // carry a hash, while the other 200 answers ask for revalidation.
  const std::string year = "public, max-age=31536000, immutable";
  // A target that names no file gets the page with status 200, so that client-side routes such as
  // /settings load. The exceptions are targets below /assets/ or /api/ and missing names such as
  // /app.js, which get a 404. "/assets" and "/a" are directories and count as routes, and the
  // query in "/icon.svg?v=2" is ignored.
  const Case cases[] = {
      {"/", 200, shell, "text/html", "no-cache"},
      {"//", 200, shell, "text/html", "no-cache"},
      {"/index.html", 200, shell, "text/html", "no-cache"},
      {"//index.html", 200, shell, "text/html", "no-cache"},
      {"/index.html/", 200, shell, "text/html", "no-cache"},
      {"/assets/index-DC-4Gcun.js", 200, "script", "text/javascript", year},
      {"/assets//index-DC-4Gcun.js", 200, "script", "text/javascript", year},
      {"/assets/index-DBUfFzEv.css", 200, "style", "text/css", year},
      {"/icon.svg", 200, "icon", "image/svg+xml", "no-cache"},
      {"/icon.svg?v=2", 200, "icon", "image/svg+xml", "no-cache"},
      {"/icon-dark.svg", 200, "dark", "image/svg+xml", "no-cache"},
      {"/settings", 200, shell, "text/html", "no-cache"},
      {"/seeding/example.eth", 200, shell, "text/html", "no-cache"},
      {"/INDEX.HTML", 200, shell, "text/html", "no-cache"},
      {"/assets", 200, shell, "text/html", "no-cache"},
      {"/api", 200, shell, "text/html", "no-cache"},
      {"/a", 200, shell, "text/html", "no-cache"},
      {"/assets/../index.html", 404, "Not found", "", ""},
      {"/assets/index-OLD.js", 404, "Not found", "", ""},
      {"/assets/", 404, "Not found", "", ""},
      {"/app.js", 404, "Not found", "", ""},
      {"/styles/site.css", 404, "Not found", "", ""},
      {"/api/nothing", 404, "Not found", "", ""},
      {"/api/", 404, "Not found", "", ""},
      {"/%2e%2e/%2e%2e/etc/passwd", 200, shell, "text/html", "no-cache"},
      {"/" + std::string(8192, 'x') + ".js", 404, "Not found", "", ""},
  };
  for (const auto& c : cases) {
    auto response = hs::serve_ui_target(kUiTreeFixture, c.target);
    // Cuts the 8 KB target down so that a failure message stays readable.
    const auto what = c.target.substr(0, 60);
    EXPECT_EQ(response.result_int(), c.status) << what;
    EXPECT_EQ(response.payload(), c.body) << what;
    // Beast returns an empty string for a field that is not set, which is what the empty columns
    // of the 404 rows compare with.
    EXPECT_EQ(std::string(response[http::field::content_type]), c.content_type) << what;
    EXPECT_EQ(std::string(response[http::field::cache_control]), c.cache_control) << what;
    EXPECT_EQ(response["content-security-policy"], "frame-ancestors 'none'") << what;
  }
  // content-type comes before cache-control.
  auto response = hs::serve_ui_target(kUiTreeFixture, "/icon.svg");
  // Beast iterates over fields in the order they will be sent, so the first two steps show the
  // order on the wire.
  auto it = response.begin();
  EXPECT_EQ(it->name(), http::field::content_type);
  EXPECT_EQ((++it)->name(), http::field::cache_control);
}

TEST(DashboardFiles, ShippedTreeNamesItsEmbeddedAssets) {
  const auto* index = hs::kUiDist.find("index.html");
  ASSERT_NE(index, nullptr);
  int scripts = 0;
  int styles = 0;
  for (const auto& entry : hs::kUiDist.entries()) {
    if (entry.directory || !entry.path.starts_with("assets/")) continue;
    if (entry.path.ends_with(".js")) ++scripts;
    if (entry.path.ends_with(".css")) ++styles;
    if (entry.path.ends_with(".js") || entry.path.ends_with(".css")) {
      // The page must name each asset by its absolute path with a leading slash. Routes like
      // /seeding/example.eth get the same page, and a relative link would resolve below /seeding/
      // there.
      EXPECT_NE(index->contents.find("/" + std::string(entry.path)), std::string_view::npos) << entry.path;
    }
  }
  // Exactly one of each, so a stale bundle left beside a new one fails here even if the page names
  // both.
  EXPECT_EQ(scripts, 1);
  EXPECT_EQ(styles, 1);
  EXPECT_NE(hs::kUiDist.find("icon.svg"), nullptr);
  EXPECT_NE(hs::kUiDist.find("icon-dark.svg"), nullptr);
}
