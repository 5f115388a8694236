#pragma once
// JSON-RPC calls over loopback HTTP from a test body.

#include "platform/http_client.hpp"
#include "platform/runtime.hpp"
#include "support/run.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace tarvion::test {

/// POSTs a JSON-RPC body (with `extra` headers) and returns the parsed reply (a
/// discarded value when the answer is no JSON; an "http_status" member when the status
/// is not 200).
inline nlohmann::ordered_json post_rpc(rt::Runtime& runtime, const std::string& url, const std::string& body,
                                       const http::Headers& extra = {}) {
  auto client = std::make_shared<http::Client>(runtime.executor());
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.headers.insert(request.headers.end(), extra.begin(), extra.end());
  request.body = body;
  auto response = run(runtime, client->send(std::move(request)));
  if (!response) return nlohmann::ordered_json{{"transport_error", response.error().alternate()}};
  auto parsed = nlohmann::ordered_json::parse(response->body, nullptr, false);
  if (response->status != 200) return nlohmann::ordered_json{{"http_status", response->status}};
  return parsed;
}

/// One JSON-RPC call: the reply object.
inline nlohmann::ordered_json call_rpc(rt::Runtime& runtime, const std::string& url, const std::string& method,
                                       nlohmann::ordered_json params = nlohmann::ordered_json::array(),
                                       const http::Headers& extra = {}) {
  nlohmann::ordered_json request = {{"jsonrpc", "2.0"}, {"id", 7}, {"method", method}, {"params", std::move(params)}};
  return post_rpc(runtime, url, request.dump(), extra);
}

}  // namespace tarvion::test
