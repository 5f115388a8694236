#pragma once
// The coroutine type of the program's one async runtime.

#include <boost/asio/awaitable.hpp>

namespace tarvion {

template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace tarvion
