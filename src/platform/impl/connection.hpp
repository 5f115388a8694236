#pragma once
// What every part of a served connection uses: the lowest layer of its stream, the
// size of its reads, the report of its I/O errors, and a handler run to its answer or
// its exception.

#include "platform/report.hpp"
#include "platform/server.hpp"
#include "platform/task.hpp"

#include <boost/beast/core/stream_traits.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <exception>
#include <utility>

namespace tarvion::web::detail {

/// Builds a report from a Beast/Asio error of the connection.
Report connection_error(const boost::system::error_code& error);

/// The most a connection's read asks for at once.
inline constexpr std::size_t kReadRoom = 64 * 1024;

/// The lowest layer of a stream, the TCP socket.
template <class Stream>
auto& socket_of(Stream& stream) {
  return boost::beast::get_lowest_layer(stream);
}

/// A handler's answer, or the exception that escaped it.
struct HandlerOutcome {
  Response response;
  std::exception_ptr failure;
};

inline Task<HandlerOutcome> run_handler(const Endpoint& endpoint, Request request) {
  HandlerOutcome outcome;
  try {
    outcome.response = co_await endpoint.handle(std::move(request));
  } catch (...) {
    outcome.failure = std::current_exception();
  }
  co_return outcome;
}

}  // namespace tarvion::web::detail
