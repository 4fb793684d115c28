// One HTTP/1.x connection as a pure state machine: it is fed the bytes
// received, the end of input and the passing of the header deadline, and
// answers with what to do next. It owns every protocol decision of a
// connection: when the header deadline runs, request framing and bodies,
// the order of the layer's own replies (417, the * target, canonical-path
// redirects) before the routes, keep-alive or close, and how a connection
// ends. It touches no socket, timer or clock (the wall clock and the Date
// text come from functions it is given), so whole conversations can be
// checked without a network.
//
// The driver that moves the bytes (lib/http/driver/driver.hpp, run by the
// servers in lib/http/server) calls advance() with
// everything received and not consumed yet, drops the bytes it reports as
// consumed, and acts on the answer:
//   kSend   send output() now (a batch is full), then advance again;
//   kInput  read more (a request, or the start of one, is being read). The
//           header deadline runs when deadline_running(), and a new one
//           starts when the step says deadline_started;
//   kIdle   no request has begun: wait as long as the peer likes;
//   kLinger send output(), half-close, read and drop for the driver's linger, close;
//   kClose  send output() (it may be empty), then close.
// Before any wait the driver sends output() and calls output_sent(): the
// replies a connection has produced are its own, and nothing of them is
// left behind when it waits or ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/http/protocol/chunked.hpp"
#include "lib/http/protocol/head.hpp"
#include "lib/http/protocol/reply.hpp"
#include "lib/http/protocol/router.hpp"

namespace http {

struct ConnectionSettings {
  std::uint64_t max_discarded_body = 256 * 1024;  // read past at most this much body
  // Read once for each reply a route makes (Request::time)...
  clockfmt::WallTime (*wall_clock)() = nullptr;
  // ...and the Date header's text of that reading's second.
  std::string_view (*http_date)(std::int64_t second) = nullptr;
};

enum class Want { kSend, kInput, kIdle, kLinger, kClose };

struct Step {
  Want want;
  std::size_t consumed;  // bytes at the front of the input that are done with
  // The header deadline that runs now (deadline_running()) started with
  // this step: the fourth byte of a request after the first one came.
  bool deadline_started = false;
};

// Replies to pipelined requests are sent together, up to about this many
// bytes (or fewer: set_batch_limit).
inline constexpr std::size_t kMaxBatchBytes = 64 * 1024;
// The output buffer of a batch grows to its limit and this much more (room
// for the ordinary reply that passes the limit), not by doubling past it.
inline constexpr std::size_t kBatchSlack = 2 * 1024;

class Connection {
 public:
  // `first`: the connection was just accepted, and the header deadline of
  // its first request runs from the accept. Otherwise the connection had
  // been idle between requests, and the deadline of the next one starts
  // once four bytes of it are here.
  Connection(const Router& router, const ConnectionSettings& settings, bool first);

  // Makes this machine what a new one made with `first` would be, keeping
  // its buffers' memory, so that the driver can hand the machine of a
  // connection that ended to the next one.
  void reuse(bool first);
  // The memory its buffers keep.
  std::size_t retained_bytes() const {
    return out_.capacity() + reply_.body.capacity() + reply_.header_text.capacity();
  }

  Step advance(std::string_view input);
  void end_of_input() { eof_ = true; }
  void deadline_passed() { deadline_passed_ = true; }

  // The header deadline runs while a request head is being read. Each
  // request head has its own deadline, counted from the accept for the
  // first one (deadline_from_accept()) and otherwise from the step that
  // says deadline_started, the one its fourth byte came in.
  bool deadline_running() const { return phase_ == Phase::kHead; }
  bool deadline_from_accept() const { return first_; }

  // Pipelined replies are batched up to `bytes` (kMaxBatchBytes unless set);
  // from the next reply on.
  void set_batch_limit(std::size_t bytes) { batch_limit_ = bytes; }

  const std::string& output() const { return out_; }
  // A buffer grown past a batch (a reply that echoes a huge path) is let go
  // once sent, so that a machine holds what it needs now.
  void output_sent() {
    if (out_.capacity() > 2 * kMaxBatchBytes) {
      std::string().swap(out_);
    } else {
      out_.clear();
    }
  }

 private:
  enum class Phase : std::uint8_t { kBetween, kHead, kBody, kDone };

  Step take(std::string_view input);
  void start_request(std::string_view bytes);
  bool finish_request(std::size_t bytes_after);
  Step refuse(int status, std::string_view reason, std::size_t used);
  void dispatch(const RequestHead& head, std::string_view bytes);
  Step end(Want want, std::size_t used);

  const Router& router_;
  const ConnectionSettings& settings_;
  Phase phase_ = Phase::kHead;
  bool first_ = true;
  bool eof_ = false;
  bool deadline_passed_ = false;
  bool head_began_ = false;       // a later request's head began in the step being taken
  std::int64_t date_second_ = 0;  // of the wall clock reading for the reply being made
  Want final_ = Want::kClose;     // what kDone answers

  HeadScan scan_;
  HeadError error_;

  // The request whose reply is being made: the reply is made when its head
  // is complete and sent once its body has been read past.
  Reply reply_;
  Framing framing_;
  bool keep_ = true;
  bool body_pending_ = false;    // a body follows that is not read past
  std::uint64_t body_left_ = 0;  // Content-Length bytes still to read past
  bool chunked_ = false;
  ChunkedDecoder decoder_;

  std::string out_;
  std::size_t batch_limit_ = kMaxBatchBytes;
};

}  // namespace http
