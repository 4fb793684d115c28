// Giving back what the I/O reactor keeps for sockets that have closed.
#pragma once

#include <asio/io_context.hpp>

namespace http {

// The reactor keeps the bookkeeping record of every socket it has seen
// close, to reuse for the next one, and never frees it: after a burst of
// 20,000 connections that is 20,000 records scattered through the heap,
// which keep most of its pages resident. This frees the records not in use.
// Call it on the thread that runs `ctx`; it is safe while other threads
// open sockets on `ctx`. Does nothing where the reactor is not the one
// whose layout this knows.
void release_reactor_memory(asio::io_context& ctx);

}  // namespace http
