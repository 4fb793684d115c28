// Platform layer: process arguments and environment as UTF-8, raw writes to
// the standard streams, the fast process exit, local time, the open-files
// limit, listener socket options, taking connections and their errors, and
// the stop signals (POSIX signals or Windows console control events).
//
// This is the only folder that knows which operating system it is built for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace os {

// A socket as the system names it: a descriptor on POSIX, a SOCKET (an
// unsigned integer as wide as a pointer) on Windows.
#ifdef _WIN32
using SocketHandle = std::uintptr_t;
#else
using SocketHandle = int;
#endif

// Process-wide settings made first thing in main: the standard streams pass
// bytes unchanged (no line-feed translation on Windows), and a write to a
// peer that has gone is an error code, not a signal that ends the process.
void init_process();

// Called once every serving thread has made its first allocations: heaps
// made from then on, and the trimming of every heap, keep the allocator's
// usual small margin (see init_process).
void heaps_made();

// Sets up host and service name lookups; call before the first one. Cheap
// after the first call.
void prepare_name_lookup();

// The argument list as UTF-8, program name first. On Windows it is read from
// the wide command line, since the narrow one loses non-ASCII text.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// An environment variable as UTF-8; nullopt when it is not set.
std::optional<std::string> env_utf8(const char* name);

// Writes all of `bytes` to standard output / standard error, in a single
// write call unless the stream takes only part of it.
void write_stdout(std::string_view bytes);
void write_stderr(std::string_view bytes);

// Ends the process at once with `status`: no static destructors, no waiting
// for other threads. Output written through write_stdout/write_stderr is
// already with the system.
[[noreturn]] void fast_exit(int status);

// Broken-down local time of a Unix time; false when the system cannot say.
bool local_time(std::int64_t unix_seconds, std::tm& out);

// The number of processors this process may run on (at least 1): the
// affinity mask where there is one, so a server pinned to one core uses one
// thread.
unsigned usable_cores();

// Raises the soft limit on open descriptors to the hard limit, so that many
// idle clients fit. Failure is harmless and ignored.
void raise_open_files_limit();

// Hands memory that the heap holds free back to the system (resident size
// shrinks; the address space may stay reserved). Costs a walk over the
// heap's free blocks, so it is meant for when a burst of work has ended,
// not for every request.
void release_free_memory();

// Socket options for a listener that has been opened but not bound yet:
// address reuse on POSIX (restarts do not wait for TIME_WAIT), exclusive use
// on Windows (where address reuse would let another process share the port).
// On Linux it also sets what accepted connections inherit from it: no
// Nagle delay, and keep-alive probes after `keepalive_idle_seconds`.
void prepare_listener(SocketHandle listener, int keepalive_idle_seconds);
// The receive and send buffers that accepted connections inherit from the
// listener on Linux (the kernel doubles each for its own bookkeeping). The
// send buffer must hold two of the loopback's 64 KiB segments: with room for
// one, each segment waits for the peer's delayed acknowledgement, and a
// large reply crawls at a few MB/s.
inline constexpr std::size_t kReceiveBufferBytes = 32 * 1024;
inline constexpr std::size_t kSendBufferBytes = 64 * 1024;

// Per-connection options that the listener did not pass on: no Nagle delay
// (each reply is one write) and keep-alive probes after `idle_seconds` of
// silence, then every `idle_seconds`; they only drop a peer that vanished.
// Failures are ignored.
void prepare_accepted(SocketHandle socket, int idle_seconds);

#ifndef _WIN32
// Takes one connection waiting on the non-blocking `listener`, without
// waiting. The new descriptor is non-blocking and closed on exec from the
// start, and no other descriptor shares it. Returns -1 and sets `ec` when
// none was taken (would_block: none is waiting). Windows takes connections
// with the overlapped accept that the I/O completion port runs instead.
int accept_now(int listener, std::error_code& ec);

// Closes a socket marked with shut_at_stop, mark first. A thread that would
// close one once a stop has begun waits for the process to end instead, so
// that the stop finds each marked socket still open to shut.
void close_socket(int socket);

// Sends as much of [data, data + size) as the socket takes without waiting;
// `sent` tells how much. False when the socket failed.
bool send_now(int socket, const char* data, std::size_t size, std::size_t& sent);
#endif

// A system message as the error lines quote it, mid-sentence: "address
// already in use", not "Address already in use".
std::string message_in_line(const std::error_code& ec);

// Accept failures: the peer gave up before the accept (skip it silently), or
// the process or system is out of descriptors, buffers or memory (wait and
// retry). Anything else is fatal to the listener.
bool is_aborted_accept(const std::error_code& ec);
bool is_resource_exhaustion(const std::error_code& ec);

// Stop signals. Until subscribe_stop_signals runs, the interrupt and
// termination signals keep the system's default handling. Afterwards the
// first one ends the process with status 0 once serve_until_stopped has been
// called (at once, if it came before), and not earlier.
void subscribe_stop_signals();

// Sockets that a stop signal shuts (listener: no new connection; a
// connection: its peer sees the end) before the process ends. The kernel
// may keep a socket open for a while after the process has gone when
// something besides the descriptor table holds it, as an operation pending
// in an io_uring ring does until the ring's teardown in the background is
// done: without this a stopped sidecar keeps its port listening and its
// clients waiting that long. Marking costs a store. Nothing on Windows,
// where the sockets close with the process.
void shut_at_stop(int socket);

// Runs `serve` (which is not meant to return) until a stop signal ends the
// process with status 0. POSIX: on the calling thread, and the signal
// handler ends the process. Windows: on a thread of its own, while the
// calling thread waits for the console event.
[[noreturn]] void serve_until_stopped(const std::function<void()>& serve);

// Starts one of the process's further serving threads. On POSIX the stop
// signals are blocked on it from its first instruction, so they always reach
// the thread that called serve_until_stopped and never a thread that is
// still being set up; the caller's own mask is left as it was.
std::thread start_thread(std::function<void()> body);

}  // namespace os
