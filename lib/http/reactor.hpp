// What the serving side asks of the I/O reactor beyond its public interface:
// giving back what it keeps for sockets that have closed, and two facts
// about a socket that it cannot learn without system calls of its own.
//
// Each of these knows the layout of one reactor (the epoll one of the Asio
// versions named in reactor.cpp). Elsewhere they fall back to the public
// interface, or do nothing, and serving works the same, only at the cost of
// those system calls.
#pragma once

#include <asio/io_context.hpp>

#include "lib/http/conn.hpp"

namespace http {

// The reactor keeps the bookkeeping record of every socket it has seen
// close, to reuse for the next one, and never frees it: after a burst of
// 20,000 connections that is 20,000 records scattered through the heap,
// which keep most of its pages resident. This frees the records not in use.
// Call it on the thread that runs `ctx`; it is safe while other threads
// open sockets on `ctx`.
void release_reactor_memory(asio::io_context& ctx);

// Makes a socket just accepted non-blocking. Where the accept itself made
// it so (os::kAcceptNow: the descriptor is also shared with no other), this
// only tells the reactor: no system call sets the mode again, and closing
// the socket leaves its removal from the readiness set to the close.
void adopt_accepted(serving::Socket& socket);

// The last read left the socket empty, so the next read can wait for
// readiness at once instead of first trying and being told "nothing yet".
// Bytes that arrive after that read still raise readiness, so none is
// missed, provided the thread's readiness poll has not run since that read
// (it would have taken their readiness with no read waiting for it). Call
// it on the socket's own thread, right before starting a read.
void skip_next_read_attempt(serving::Socket& socket);

}  // namespace http
