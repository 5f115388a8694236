#pragma once
// The one adapter between the server toolkit's messages (web::Request, web::Response,
// on Beast) and the clients' (http::Request, http::Response, http::StreamedResponse):
// a request served here forwarded upstream, and an upstream's answer given back. The
// forwarders' own rules (which fields are hop-by-hop, which values may shape an answer)
// stay theirs: they name the fields left out. Pure; any thread.

#include "platform/http_message.hpp"
#include "platform/http_pool.hpp"
#include "platform/server.hpp"

#include <boost/beast/http/fields.hpp>

#include <string>
#include <string_view>

namespace tarvion::web {

/// Whether a header field is left out, by its name as it came (e.g. web/proxy_headers'
/// is_not_forwarded); none: every field passes.
using DroppedField = bool (*)(std::string_view name);

/// A message's header fields in the order they came, repeated names kept, less those
/// `dropped` names.
http::Headers client_fields(const beast_http::fields& fields, DroppedField dropped = nullptr);

/// A request forwarded upstream to `url`: its method as it was sent, its header fields
/// less the `dropped` ones, and `body`. A streamed body (Request::body_source) is the
/// caller's to pass to PooledClient::open.
http::Request forwarded_request(const RequestHeader& request, std::string body, std::string url,
                                DroppedField dropped = nullptr);

/// An upstream's answer given back: its status, its header fields less the `dropped`
/// ones in their order, and its body.
Response given_back(http::Response&& answer, DroppedField dropped = nullptr);
/// The same for a streamed answer: the body is the upstream's, read while the answer is
/// written, framed by the upstream's Content-Length when it sent one.
Response given_back(http::StreamedResponse&& answer, DroppedField dropped = nullptr);

}  // namespace tarvion::web
