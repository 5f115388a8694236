// Every reader of JSON from outside (node and upstream replies, stored files, request
// bodies) refuses a text nested deeper than 128 levels before it copies or writes it out.

#include "certs/certs.hpp"
#include "chain/checkpoints.hpp"
#include "config/config.hpp"
#include "ipfs/cache.hpp"
#include "ipfs/ipfs.hpp"
#include "light_client/beacon_json.hpp"
#include "names/ccip_read.hpp"
#include "platform/http_client.hpp"
#include "platform/json_record.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using namespace tarvion;

// `levels` nested arrays under the member "data" of an object.
std::string nested(std::size_t levels) {
  // The object is itself one level, so levels - 1 arrays go inside it: nested(128) is 127 arrays
  // plus the object. Pass at least 2; with 1 the member has no value, and 0 would wrap the
  // unsigned count.
  return R"({"data":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

template <typename T>
std::string error_of(const Result<T>& result) {
  // The alternate format prints the whole error chain, so the depth text is found even when a
  // reader wraps it in its own message. The accepted marker contains no part of that text.
  return result ? std::string("(accepted)") : fmt::format("{:#}", result.error());
}

TEST(JsonDepth, CountsOnlyBracketsOutsideStrings) {
  struct Case {
    std::string text;
    bool too_deep;
  };
  const Case cases[] = {
      {nested(128), false},
      {nested(129), true},
      {std::string(129, '['), true},  // unclosed still counts
      {R"({"a":")" + std::string(500, '[') + R"("})", false},
      {R"({"a":"\")" + std::string(500, '{') + R"("})", false},  // escaped quote stays in the string
      {R"({"a":"\\")" + std::string(500, '{') + "}", true},      // escaped backslash ends it
      {std::string(200, ']') + std::string(128, '['), false},    // stray closers do not go negative
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_record::nests_too_deep(c.text), c.too_deep) << c.text.substr(0, 40);
  }
}

TEST(JsonDepth, EveryOutsideReaderRefusesDeepTexts) {
  struct Reader {
    const char* name;
    std::function<std::string(const std::string&)> read;  // the error text
  };
  // Each entry adapts one reader to a function from text to error text, so a new reader of outside
  // JSON needs one more entry here to be covered.
  const Reader readers[] = {
      {"beacon reply",
       [](const std::string& t) { return error_of(light_client::beacon_json::parse_bootstrap(t, 512)); }},
      {"node reply",
       [](const std::string& t) {
         http::Response r;
         // A success status is set so that the body is what gets judged.
         r.status = 200;
         r.body = t;
         return error_of(ipfs::parse_reply_json(r));
       }},
      {"node version reply", [](const std::string& t) { return error_of(ipfs::parse_version_response(t)); }},
      {"gateway reply", [](const std::string& t) { return error_of(names::decode_gateway_response_body(t)); }},
      {"stored snapshot access",
       [](const std::string& t) { return error_of(ipfs::parse_snapshot_access_metadata(t)); }},
      {"stored contenthash metadata",
       [](const std::string& t) { return error_of(ipfs::StoredContenthashMetadata::parse(t)); }},
      {"config file", [](const std::string& t) { return error_of(config::parse_config(t)); }},
      {"config request body", [](const std::string& t) { return error_of(config::parse_config_body(t)); }},
      {"browser policy file", [](const std::string& t) { return error_of(certs::parse_linux_firefox_policy(t)); }},
      {"node config file",
       [](const std::string& t) {
         // This reader takes a directory instead of a text, so the document is first written as
         // the file config inside a fresh one.
         test::TempDir repo;
         test::write_text(repo / "config", t);
         const auto status = ipfs::update_gateway_config(repo.path(), 8080);
         return status ? std::string("(accepted)") : fmt::format("{:#}", status.error());
       }},
  };
  for (const auto& reader : readers) {
    // 200000 levels are far beyond the limit, enough that a parser or copy recursing once per
    // level could exhaust the stack. The check must therefore come before either.
    EXPECT_NE(reader.read(nested(200000)).find("nested deeper than 128 levels"), std::string::npos) << reader.name;
    // At exactly 128 levels a reader may still refuse the document, because an object with only
    // data is not the shape it expects. Only the depth message must be absent.
    EXPECT_EQ(reader.read(nested(128)).find("nested deeper"), std::string::npos) << reader.name;
  }
}

TEST(JsonDepth, DeepCheckpointHistoryIsIgnoredWithAWarning) {
  test::TempDir dir;
  // The history is wrapped in an outer array, which adds one more level to those of nested.
  test::write_text(dir / "checkpoints.json", "[" + nested(200000) + "]");
  test::LogCapture log;
  // A history that is too deep yields an empty list instead of an error, so the single warning is
  // the only trace of it.
  EXPECT_TRUE(chain::load_checkpoint_history(dir / "checkpoints.json", 5).empty());
  EXPECT_EQ(log.count("Failed to parse cached checkpoints: JSON nested deeper than 128 levels"), 1u) << log.dump();
}

}  // namespace
