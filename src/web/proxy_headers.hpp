#pragma once
// Header rules shared by the reverse proxies to the local IPFS node (the site proxy and
// the gateway and web-UI proxies): the hop-by-hop names they drop. The check of a field
// value that may shape an answer is http::is_field_text (platform/http_message). Pure;
// any thread.

#include <string_view>

namespace tarvion::web {

/// Not forwarded upstream (ASCII case-insensitive): host, connection, keep-alive,
/// proxy-authenticate, proxy-authorization, te, trailers, transfer-encoding, upgrade.
bool is_not_forwarded(std::string_view name);

/// Not passed back to the browser: the set above without host, plus content-length,
/// since a streamed answer is framed from the upstream's own length.
bool is_not_passed_back(std::string_view name);

}  // namespace tarvion::web
