#pragma once
// The templates of the server toolkit's connection loop (see platform/server.hpp), one
// header per concern: deadlines.hpp (the connection's timers), body_reading.hpp (the
// streamed request body), peer_watch.hpp (a departed peer noticed), streamed_writing.hpp
// (the answer writers) and session.hpp (the request loop, serve_connection), on what
// connection.hpp gives them all. Included by the files that call serve_connection.

#include "platform/impl/body_reading.hpp"
#include "platform/impl/connection.hpp"
#include "platform/impl/deadlines.hpp"
#include "platform/impl/peer_watch.hpp"
#include "platform/impl/session.hpp"
#include "platform/impl/streamed_writing.hpp"
#include "platform/server.hpp"
