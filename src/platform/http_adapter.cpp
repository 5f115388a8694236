/*
 * Converts messages field by field between the Beast types and the client's own. Both directions
 * apply the optional `dropped` test to each field name and copy the names and values that pass,
 * while owned bodies are moved. Both kinds of answer share answer_head and differ only in how the
 * body is attached.
 */
#include "platform/http_adapter.hpp"

#include <boost/beast/http/status.hpp>

#include <utility>

namespace tarvion::web {

namespace {

/// The status and the kept fields of an answer, with the version every answer has here.
Response answer_head(unsigned status, const http::Headers& headers, DroppedField dropped) {
  // Beast writes versions as major times ten plus minor, so 11 is HTTP/1.1.
  Response response{static_cast<beast_http::status>(status), 11};
  for (const auto& [name, value] : headers) {
    if (dropped && dropped(name)) continue;
    // insert adds a field beside one of the same name where set would replace it, so two
    // Set-Cookie fields both survive.
    response.insert(name, value);
  }
  return response;
}

}  // namespace

http::Headers client_fields(const beast_http::fields& fields, DroppedField dropped) {
  http::Headers out;
  for (const auto& field : fields) {
    const std::string_view name(field.name_string().data(), field.name_string().size());
    if (dropped && dropped(name)) continue;
    out.emplace_back(std::string(name), std::string(field.value()));
  }
  return out;
}

http::Request forwarded_request(const RequestHeader& request, std::string body, std::string url, DroppedField dropped) {
  http::Request out;
  out.method = std::string(request.method_string());
  out.url = std::move(url);
  out.headers = client_fields(request, dropped);
  out.body = std::move(body);
  return out;
}

Response given_back(http::Response&& answer, DroppedField dropped) {
  Response response = answer_head(answer.status, answer.headers, dropped);
  response.body() = std::move(answer.body);
  return response;
}

Response given_back(http::StreamedResponse&& answer, DroppedField dropped) {
  Response response = answer_head(answer.status, answer.headers, dropped);
  // Only the source is handed over; nothing of the body is read here.
  response.source = std::move(answer.body);
  response.source_length = answer.content_length;
  return response;
}

}  // namespace tarvion::web
