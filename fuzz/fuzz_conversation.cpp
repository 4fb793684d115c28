// Whole conversations with the connection machine: random bytes, cut into
// random pieces, with "the header deadline has passed" between some of
// them, then the end of input. Besides surviving them:
//   - what it sends is a sequence of well-formed replies, the last of which
//     may be framed by the close only when the connection ends after it;
//   - nothing is sent after it asked to close, and it keeps asking to;
//   - fed whole or in pieces (the deadline only at the end), it sends the
//     same bytes, and after the end of input both have ended.
//
// Input layout: the conversation bytes, then (consumed from the end) up to
// eight 16-bit cut offsets and one byte giving their count (see
// check.hpp), and before those one byte choosing after which pieces the
// deadline passes.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "fuzz/check.hpp"
#include "lib/http/protocol/connection.hpp"

namespace {

using http::Connection;
using http::Step;
using http::Want;

std::string_view fixed_date(std::int64_t) { return "Tue, 15 Dec 2026 10:00:00 GMT"; }
clockfmt::WallTime fixed_clock() { return {1797328800, 0}; }  // the second fixed_date names

// Two routes, as the sidecar has: one with a method rule, and a catch-all
// that names the path it was asked for (so replies show their request).
const http::Router& routes() {
  static const http::Router router = [] {
    http::Router r;
    r.add("/health", [](const http::Request& request, http::Reply& reply) {
      if (request.method != "GET") {
        reply.status = 405;
        reply.set_header("Content-Type", "text/plain; charset=utf-8");
        reply.body.assign("GET required\n");
        return;
      }
      reply.set_header("Content-Type", "application/json; charset=utf-8");
      reply.body.assign("{\"ok\":true}\n");
    });
    r.add("/", [](const http::Request& request, http::Reply& reply) {
      reply.set_header("Content-Type", "text/plain; charset=utf-8");
      reply.body.assign("path ");
      reply.body.append(request.path.substr(0, 4000));  // past 2048 bytes: chunked
      reply.body.push_back('\n');
    });
    return r;
  }();
  return router;
}

struct Outcome {
  std::string sent;
  bool ended = false;
  Want last = Want::kIdle;
};

class Run {
 public:
  Run() : machine_(routes(), settings(), true) {}

  // Feeds `piece` and lets the machine go as far as it can.
  void feed(std::string_view piece) {
    if (out_.ended) return;
    input_.append(piece);
    pump();
  }
  void deadline() {
    if (out_.ended || !machine_.deadline_running()) return;
    machine_.deadline_passed();
    pump();
  }
  void end_of_input() {
    if (out_.ended) return;
    machine_.end_of_input();
    pump();
  }
  const Outcome& outcome() const { return out_; }

  // After the end, more bytes and events change nothing.
  void check_ended_stays_ended() {
    if (!out_.ended) return;
    input_.append("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    machine_.deadline_passed();
    machine_.end_of_input();
    Step step = machine_.advance(input_);
    FUZZ_CHECK(step.want == out_.last);
    FUZZ_CHECK(machine_.output().empty());
  }

 private:
  static const http::ConnectionSettings& settings() {
    static const http::ConnectionSettings s = [] {
      http::ConnectionSettings c;
      c.wall_clock = fixed_clock;
      c.http_date = fixed_date;
      return c;
    }();
    return s;
  }

  void pump() {
    for (;;) {
      Step step = machine_.advance(input_);
      FUZZ_CHECK(step.consumed <= input_.size());
      input_.erase(0, step.consumed);
      if (step.want == Want::kSend) FUZZ_CHECK(!machine_.output().empty());
      out_.sent.append(machine_.output());
      machine_.output_sent();
      out_.last = step.want;
      if (step.want == Want::kSend) continue;
      if (step.want == Want::kIdle) FUZZ_CHECK(input_.empty());
      out_.ended = step.want == Want::kClose || step.want == Want::kLinger;
      return;
    }
  }

  Connection machine_;
  std::string input_;
  Outcome out_;
};

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Splits `sent` into replies and checks each one's shape.
void check_replies(std::string_view sent, bool ended) {
  while (!sent.empty()) {
    FUZZ_CHECK(starts_with(sent, "HTTP/1.1 ") || starts_with(sent, "HTTP/1.0 "));
    FUZZ_CHECK(sent.size() > 12);
    for (std::size_t i = 9; i < 12; ++i) FUZZ_CHECK(sent[i] >= '0' && sent[i] <= '9');
    FUZZ_CHECK(sent[12] == ' ' || sent[12] == '\r');
    std::size_t head_end = sent.find("\r\n\r\n");
    FUZZ_CHECK(head_end != std::string_view::npos);
    std::string_view head = sent.substr(0, head_end + 2);
    std::string_view rest = sent.substr(head_end + 4);
    std::size_t length_at = head.find("\r\nContent-Length: ");
    bool chunked = head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string_view::npos;
    FUZZ_CHECK(!(chunked && length_at != std::string_view::npos));
    if (length_at != std::string_view::npos) {
      std::uint64_t n = 0;
      for (std::size_t i = length_at + 18; head[i] != '\r'; ++i) {
        FUZZ_CHECK(head[i] >= '0' && head[i] <= '9');
        n = n * 10 + static_cast<std::uint64_t>(head[i] - '0');
      }
      // A reply to HEAD has the length of the body it leaves out, so what
      // follows its head is the next reply or nothing. No body these routes
      // or the machine make begins with "HTTP/1.", so that is how a reply to
      // HEAD is told apart; it must be tried first, because an echoed path
      // can hold "HTTP/1." exactly where a body of that length would end.
      bool head_reply = rest.empty() || starts_with(rest, "HTTP/1.");
      if (head_reply) {
        sent = rest;
        continue;
      }
      FUZZ_CHECK(n <= rest.size() && (n == rest.size() || starts_with(rest.substr(n), "HTTP/1.")));
      sent = rest.substr(n);
    } else if (chunked) {
      for (;;) {
        std::size_t line_end = rest.find("\r\n");
        FUZZ_CHECK(line_end != std::string_view::npos && line_end > 0);
        std::uint64_t n = 0;
        for (std::size_t i = 0; i < line_end; ++i) {
          int v = fuzzcheck::hex_value(rest[i]);
          FUZZ_CHECK(v >= 0);
          n = n * 16 + static_cast<std::uint64_t>(v);
        }
        rest = rest.substr(line_end + 2);
        if (n == 0) {
          FUZZ_CHECK(starts_with(rest, "\r\n"));
          rest = rest.substr(2);
          break;
        }
        FUZZ_CHECK(rest.size() >= n + 2 && rest.substr(n, 2) == "\r\n");
        rest = rest.substr(n + 2);
      }
      sent = rest;
    } else {
      // Framed by the close (a raw refusal, or a long HTTP/1.0 body): the
      // last thing sent before the connection ends.
      FUZZ_CHECK(ended);
      sent = {};
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const auto deadline_after = provider.ConsumeIntegral<std::uint8_t>();
  const fuzzcheck::SplitInput input = fuzzcheck::consume_split_input(provider);
  const std::string_view bytes(input.bytes);
  const bool deadline_at_end = deadline_after & 0x80;

  // Whole.
  Run whole;
  whole.feed(bytes);
  if (deadline_at_end) whole.deadline();
  whole.end_of_input();

  // In pieces, the deadline only at the end: the same bytes and the same end.
  Run pieces;
  std::size_t from = 0;
  for (std::size_t cut : input.cuts) {
    pieces.feed(bytes.substr(from, cut - from));
    from = cut;
  }
  pieces.feed(bytes.substr(from));
  if (deadline_at_end) pieces.deadline();
  pieces.end_of_input();
  FUZZ_CHECK(whole.outcome().sent == pieces.outcome().sent);
  // Both end, though one may close where the other lingers: a connection
  // that closes lingers only when more of the peer's bytes are already in.
  FUZZ_CHECK(whole.outcome().ended && pieces.outcome().ended);

  // In pieces with the deadline passing between some of them.
  Run late;
  from = 0;
  for (std::size_t i = 0; i < input.cuts.size(); ++i) {
    late.feed(bytes.substr(from, input.cuts[i] - from));
    from = input.cuts[i];
    if (deadline_after & (1u << i)) late.deadline();
  }
  late.feed(bytes.substr(from));
  late.end_of_input();

  for (Run* run : {&whole, &pieces, &late}) {
    check_replies(run->outcome().sent, run->outcome().ended);
    run->check_ended_stays_ended();
  }
  return 0;
}
