#pragma once
// A message body produced or consumed piece by piece: the streamed bodies of the server
// toolkit (requests and answers) and of the pooled client (an upstream's answer).

#include "platform/report.hpp"
#include "platform/task.hpp"

#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <optional>

namespace tarvion::web {

/// A response body produced piece by piece (a proxied upstream answer). Pieces are
/// asked for one at a time, only when the previous one was written, so a slow reader
/// holds back the producer. Dropping the source before its end cancels the production.
class BodySource {
 public:
  virtual ~BodySource() = default;
  /// Fills `into` with the next bytes; 0 at the end. An error means the body broke off.
  virtual Task<Result<std::size_t>> read_some(boost::asio::mutable_buffer into) = 0;
  /// The next body bytes when they can be had without waiting (they have arrived
  /// already): their count, 0 at the end; nullopt when read_some would have to wait or
  /// has a failure to report.
  virtual std::optional<std::size_t> read_ready(boost::asio::mutable_buffer) { return std::nullopt; }
};

}  // namespace tarvion::web
