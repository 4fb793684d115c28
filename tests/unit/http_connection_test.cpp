// Conversation tests for the per-connection protocol machine: whole
// exchanges (bytes arriving in pieces, the end of input, the header deadline
// passing) fed to it the way the network driver feeds it, comparing every
// byte it asks to send, how it ends the connection, and when the header
// deadline runs. No sockets, no clock: the Date text is fixed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/protocol/connection.hpp"
#include "tests/unit/escaped.hpp"

namespace {

using http::Connection;
using http::Want;
using test_support::escaped;

// Plays scripted events into a Connection and checks the resulting transcript against byte-exact
// expectations. A table row is a Case: run_table hands its events to converse, which builds a
// fresh machine, and converse_on acts as the driver and fills a Transcript with the bytes, the
// waits and the final answer. The small builders above the tests make both sides: get, post and
// their relatives write requests, while framed, redirect and raw write the replies in full. The
// machines share one router and one settings object, both immutable, so cases do not affect each
// other. Tests that need another clock, a batch limit or a used machine build the Connection
// themselves and call converse_on directly.
constexpr std::string_view kDate = "Tue, 15 Dec 2026 08:00:00 GMT";
// Ignores the second it is given, so the Date header is the same in each reply and expected
// replies can be written as constants. The test that cares which second is passed installs its own
// function.
std::string_view fixed_date(std::int64_t) { return kDate; }
clockfmt::WallTime fixed_clock() { return {1797321600, 0}; }  // the second kDate names

// The routes: fixed bodies, shaped like the real ones (the health route
// takes GET only), and one reply too long to go out with a Content-Length.
constexpr std::string_view kHealthBody = "{\"ok\":true}\n";
constexpr std::string_view kIdentityBody = "{\"service\":\"test\"}\n";
const std::string kLargeBody(3000, 'L');  // 0xbb8 bytes

// Built on the first call and kept in a function-local static, so the reference handed to the
// machines stays valid until the program ends. The router is const once built, and the handlers
// read only file constants, which lets the tests share it.
const http::Router& routes() {
  static const http::Router router = [] {
    http::Router r;
    r.add("/health", [](const http::Request& request, http::Reply& reply) {
      // HEAD fails this check as well as POST and CONNECT, which is why the tables expect a 405
      // for HEAD /health, sent without its body.
      if (request.method != "GET") {
        reply.status = 405;
        reply.set_header("Content-Type", "text/plain; charset=utf-8");
        reply.body.assign("GET required\n");
        return;
      }
      // Set before Cache-Control here, while health() expects Cache-Control first: the expected
      // bytes therefore also check that the machine sorts the handler's headers by name.
      reply.set_header("Content-Type", "application/json");
      reply.set_header("Cache-Control", "no-store");
      reply.body.assign(kHealthBody);
    });
    r.add("/large", [](const http::Request&, http::Reply& reply) {
      reply.set_header("Content-Type", "text/plain");
      reply.body.assign(kLargeBody);
    });
    // Also the answer for targets with no route of their own: the tables expect this body for GET
    // /x and for CONNECT a.example:443.
    r.add("/", [](const http::Request&, http::Reply& reply) {
      reply.set_header("Content-Type", "application/json");
      reply.body.assign(kIdentityBody);
    });
    return r;
  }();
  return router;
}

// ---------------------------------------------------------------------------
// Conversations.

struct Event {
  enum class Kind { kBytes, kEnd, kDeadline } kind;
  // Filled for kBytes only; the other two kinds leave it empty and converse_on does not read it
  // for them.
  std::string bytes;
};

Event piece(std::string bytes) { return {Event::Kind::kBytes, std::move(bytes)}; }
const Event kEnd{Event::Kind::kEnd, {}};            // the peer closed its side
const Event kDeadline{Event::Kind::kDeadline, {}};  // the header deadline passed

// What the machine asked for over a whole conversation.
struct Transcript {
  std::string sent;  // every byte it asked to send, in order
  // One word per wait, in order:
  //   idle     kIdle: no request begun, no deadline;
  //   read     kInput without the header deadline (a body, or 1-3 bytes of
  //            a later request);
  //   accept   kInput, the deadline counted from the accept;
  //   new      kInput, a deadline that started with the bytes just received
  //            (the step said deadline_started);
  //   running  kInput, the same deadline as at an earlier wait, not from the
  //            accept.
  std::string waits;
  // Overwritten after each advance in the main loop, so it holds the last answer. The checks made
  // after the end compare against it and leave it alone.
  Want end = Want::kIdle;            // kClose or kLinger, or the wait it was left in
  std::vector<std::size_t> batches;  // output size at each kSend
};

// Gives failures a readable word instead of a number. The switch has no default, so a compiler
// that warns about unhandled enumerators can point here when Want gains a value; until it is
// added, such a value prints as "?".
const char* name(Want w) {
  switch (w) {
    case Want::kSend:
      return "kSend";
    case Want::kInput:
      return "kInput";
    case Want::kIdle:
      return "kIdle";
    case Want::kLinger:
      return "kLinger";
    case Want::kClose:
      return "kClose";
  }
  return "?";
}

const std::string kOneMoreRequest = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";

// Drives a machine through `events` as the network driver does: advance
// with every byte not consumed yet, drop what it consumed, send its output
// at every answer, start the header deadline when the step says so (or
// from the accept), and deliver a passed deadline only while one runs
// (otherwise no timer exists). After kClose or kLinger, the
// remaining events and one more request must change nothing.
const http::ConnectionSettings& settings() {
  // One settings object for the whole run, with both time sources fixed. Being static, it outlives
  // the machines that receive it by reference from the tests.
  static const http::ConnectionSettings kSettings = [] {
    http::ConnectionSettings s;
    s.wall_clock = fixed_clock;
    s.http_date = fixed_date;
    return s;
  }();
  return kSettings;
}

// Each pass of the outer loop is one call of advance. The function returns in one of two places:
// when the machine waits and no event is left to give it, or after kClose or kLinger, once the
// leftover events have been tried on the ended machine. The machine stays with the caller, who may
// look at its buffer or reuse it afterwards; the unconsumed input is local and is dropped on
// return.
Transcript converse_on(Connection& m, const std::vector<Event>& events) {
  Transcript t;
  // Received but not yet consumed bytes. They are offered again at the next advance with the new
  // ones behind them, so a head cut in two is seen whole the second time.
  std::string in;
  std::size_t next = 0;  // the next event to deliver
  // Asked before the first advance, while the machine is still untouched. It turns false for good
  // at the first deadline_started, after which the wait is called "new" or "running" and no longer
  // "accept".
  bool from_accept = m.deadline_from_accept();
  // Compared with next to tell a fresh deadline from an old one. If the space after "GET" is the
  // fifth event, the deadline starts with next at 5 and that wait is "new"; one more byte moves
  // next to 6 while this stays 5, so the following wait is "running".
  std::size_t started_with = 0;  // events delivered when the deadline started
  for (;;) {
    const http::Step step = m.advance(in);
    // EXPECT_LE records a failure and carries on, so the line below limits the count to what the
    // buffer holds.
    EXPECT_LE(step.consumed, in.size());
    in.erase(0, std::min(step.consumed, in.size()));
    if (step.deadline_started) {
      from_accept = false;
      started_with = next;
    }
    // Taken at each answer, not just at kSend: the replies that do not fill a batch come with the
    // wait or the close that follows, and would be missing from the transcript otherwise.
    t.sent += m.output();
    if (step.want == Want::kSend) t.batches.push_back(m.output().size());
    // Must follow the two reads of output() above. It tells the machine that those bytes have
    // gone, so that the next advance starts with new output and nothing is sent twice.
    m.output_sent();
    t.end = step.want;
    // kSend is not a wait. The machine is advanced again at once with the input that is left, no
    // event is delivered and no word is recorded.
    if (step.want == Want::kSend) continue;
    if (step.want == Want::kClose || step.want == Want::kLinger) break;

    std::string word;
    if (step.want == Want::kIdle) {
      // No table expects "idle+deadline", so a machine that keeps a deadline running while idle
      // fails the comparison of the waits.
      word = m.deadline_running() ? "idle+deadline" : "idle";
    } else if (!m.deadline_running()) {
      word = "read";
    } else if (from_accept) {
      word = "accept";
    } else {
      word = started_with == next ? "new" : "running";
    }
    t.waits += (t.waits.empty() ? "" : " ") + word;

    // The next event that reaches the machine.
    bool delivered = false;
    // A deadline that is not running is skipped without another advance and so leaves no word.
    // That is why a request followed by two kDeadline events still gives "accept idle" and not a
    // longer list.
    while (!delivered && next < events.size()) {
      const Event& e = events[next++];
      switch (e.kind) {
        case Event::Kind::kBytes:
          in += e.bytes;
          delivered = true;
          break;
        case Event::Kind::kEnd:
          // Only notes that the peer has closed. What the machine makes of it shows at the next
          // advance, which still gets the unconsumed bytes.
          m.end_of_input();
          delivered = true;
          break;
        case Event::Kind::kDeadline:
          if (m.deadline_running()) {
            m.deadline_passed();
            delivered = true;
          }
          break;
      }
    }
    // The script has run out while the machine waits; t.end already holds that wait, kIdle or
    // kInput.
    if (!delivered) return t;
  }

  // Ended: whatever comes now is neither answered nor changes the answer.
  std::vector<Event> after(events.begin() + static_cast<std::ptrdiff_t>(next), events.end());
  // Added even when the script has no events left, so an ended machine is tested at least once
  // with a complete request that it must leave unanswered.
  after.push_back(piece(kOneMoreRequest));
  for (const Event& e : after) {
    if (e.kind == Event::Kind::kBytes) in += e.bytes;
    if (e.kind == Event::Kind::kEnd) m.end_of_input();
    // Delivered without asking deadline_running, unlike in the main loop: an ended machine must
    // keep its answer even if the deadline is reported to it.
    if (e.kind == Event::Kind::kDeadline) m.deadline_passed();
    const http::Step step = m.advance(in);
    // One side is made a std::string so that the texts are compared. With two plain char pointers
    // EXPECT_EQ would compare addresses.
    EXPECT_EQ(name(step.want), std::string(name(t.end))) << "after the end";
    EXPECT_EQ(escaped(m.output()), "") << "sent after the end";
    m.output_sent();
  }
  return t;
}

// Starts from a new machine each time. With first false the machine begins like one waiting for a
// later request: its first wait is idle, and no deadline runs until four bytes have come.
Transcript converse(const std::vector<Event>& events, bool first = true) {
  Connection m(routes(), settings(), first);
  return converse_on(m, events);
}

// Byte strings can be long (bodies of 256 KiB): a mismatch shows where the
// two first differ.
testing::AssertionResult same_bytes(std::string_view got, std::string_view want) {
  // The range given to std::mismatch ends at the shorter length, so it does not read past the end
  // of want. When one string is a prefix of the other, the difference is reported at the shorter
  // length.
  if (got == want) return testing::AssertionSuccess();
  const std::size_t at = static_cast<std::size_t>(
      std::mismatch(got.begin(), got.begin() + std::min(got.size(), want.size()), want.begin())
          .first -
      got.begin());
  // Shows up to 60 bytes of context before the difference: at byte 100 the excerpt covers bytes 40
  // to 199, at byte 30 it starts at 0. As from never exceeds at, both substr calls stay in range.
  const std::size_t from = at > 60 ? at - 60 : 0;
  return testing::AssertionFailure() << "sent " << got.size() << " bytes, expected " << want.size()
                                     << "; first difference at byte " << at << "\n  sent:     ..."
                                     << escaped(got.substr(from, 160)) << "\n  expected: ..."
                                     << escaped(want.substr(from, 160));
}

// The waits string starts with the wait before the first event, so even a case without events has
// one word. A conversation that ends with kClose or kLinger adds no word for that last answer.
struct Case {
  std::string name;
  std::vector<Event> events;
  std::string sent;
  std::string waits;
  Want end;
  bool first = true;  // false: a connection handed over after being idle
};

// The three checks are EXPECT and not ASSERT, so a failing case reports its bytes, waits and end
// together and the remaining cases still run. The trace adds the case's name to each failure.
void run_table(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Transcript t = converse(c.events, c.first);
    EXPECT_TRUE(same_bytes(t.sent, c.sent));
    EXPECT_EQ(t.waits, c.waits);
    EXPECT_STREQ(name(t.end), name(c.end));
  }
}

// ---------------------------------------------------------------------------
// Requests and the exact replies expected.

std::string get(std::string_view target, std::string_view fields = "") {
  // Each line in fields must bring its own CRLF, because the final one here is the blank line that
  // ends the head. A field without it would swallow the end of the request.
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + std::string(fields) + "\r\n";
}

// kNone means that the reply has no Connection header, not that the connection stays open: a plain
// HTTP/1.0 request gets such a reply and is then closed.
enum class Conn { kNone, kClose, kKeepAlive };

// How a reply is framed: HTTP/1.<minor>, its Connection header, and for
// HEAD the headers only.
struct As {
  int minor = 1;
  Conn conn = Conn::kNone;
  bool head = false;
};

// A reply with a Content-Length: status line, the handler's headers (given
// in their sorted order), Date, Content-Length, Connection, body.
std::string framed(std::string_view status, std::string_view headers, std::string_view body,
                   As as) {
  std::string s = as.minor == 0 ? "HTTP/1.0 " : "HTTP/1.1 ";
  s.append(status).append("\r\n").append(headers);
  s.append("Date: ").append(kDate).append("\r\n");
  // Counts the full body even when as.head leaves it out below, since a HEAD reply announces the
  // length that GET would send.
  s.append("Content-Length: " + std::to_string(body.size()) + "\r\n");
  if (as.conn == Conn::kClose) s.append("Connection: close\r\n");
  if (as.conn == Conn::kKeepAlive) s.append("Connection: keep-alive\r\n");
  s.append("\r\n");
  if (!as.head) s.append(body);
  return s;
}

// The body is 12 bytes with its newline, so the reply says Content-Length: 12. The tests use this
// reply to tell an answer from /health apart from one given by the "/" route.
std::string health(As as = {}) {
  return framed("200 OK", "Cache-Control: no-store\r\nContent-Type: application/json\r\n",
                kHealthBody, as);
}

std::string identity(As as = {}) {
  return framed("200 OK", "Content-Type: application/json\r\n", kIdentityBody, as);
}

std::string not_allowed(As as = {}) {
  return framed("405 Method Not Allowed", "Content-Type: text/plain; charset=utf-8\r\n",
                "GET required\n", as);
}

// The layer's own replies with an empty body (OPTIONS *, GET *, 417).
std::string empty(std::string_view status, As as = {}) { return framed(status, "", "", as); }

// A redirect as GET and HEAD get it; other methods get only the Location.
std::string redirect(std::string_view location, std::string_view method = "GET", As as = {}) {
  // The location goes into the link unescaped, so this helper suits only locations without
  // characters that HTML escapes. The case with "&" in its query spells out its expected reply
  // through framed instead.
  const std::string where = "Location: " + std::string(location) + "\r\n";
  // The body is empty and there is no Content-Type, but framed still adds Content-Length: 0, so
  // the client knows where the reply ends and the connection can be kept.
  if (method != "GET" && method != "HEAD") return framed("301 Moved Permanently", where, "", as);
  if (method == "HEAD") as.head = true;
  return framed("301 Moved Permanently", "Content-Type: text/html; charset=utf-8\r\n" + where,
                "<a href=\"" + std::string(location) + "\">Moved Permanently</a>.\n\n", as);
}

// The raw refusal: status (with its reason) repeated as the body.
std::string raw(std::string_view status) {
  // Carries neither Date nor Content-Length, so the end of the connection ends the body. The
  // version is HTTP/1.1 whatever the request said, and a detail such as ": missing required Host
  // header" appears in the status line and in the body alike.
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
         std::string(status);
}

const std::string kBad = raw("400 Bad Request");
const std::string kTooLarge = raw("431 Request Header Fields Too Large");

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

// Is 262144 bytes, or 40000 in the hexadecimal of chunk sizes. The limit is also written out in
// the tests as "40000", "40001" and "262145", and these must change together with it.
constexpr std::uint64_t kBodyLimit = 256 * 1024;

// Adds no Host, Content-Length or Transfer-Encoding of its own, so a test can leave out or combine
// them freely. The lines in fields each end with their CRLF, as for get.
std::string post(std::string_view version, std::string_view fields, std::string_view body = "") {
  return "POST / " + std::string(version) + "\r\n" + std::string(fields) + "\r\n" +
         std::string(body);
}

// Takes the body already encoded, sizes and final chunk included, so that a test can cut it short
// or spoil it.
std::string chunked_post(std::string_view body) {
  return post("HTTP/1.1", "Host: x\r\nTransfer-Encoding: chunked\r\n", body);
}

// The announced length and the bytes passed are independent: length_post(100) promises a body and
// sends none, which is how the tests stop in the middle of one.
std::string length_post(std::uint64_t length, std::string_view body = "") {
  return post("HTTP/1.1", "Host: x\r\nContent-Length: " + std::to_string(length) + "\r\n", body);
}

// A GET /health head of exactly `size` bytes.
std::string head_of_size(std::size_t size) {
  // The size covers the blank line too. The fixed parts take 38 and 4 bytes, so a size of 100 gets
  // 58 bytes of padding. A size below 42 would make the unsigned subtraction wrap round to a huge
  // count.
  const std::string prefix = "GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  const std::string suffix = "\r\n\r\n";
  return prefix + std::string(size - prefix.size() - suffix.size(), 'a') + suffix;
}

// ---------------------------------------------------------------------------

TEST(HttpConnection, PipelinesGiveTheSameBytesHoweverTheyAreCut) {
  // Has no waits to compare: how often the machine waits depends on how the bytes are cut, while
  // the bytes sent and the way it ends must not.
  struct Conversation {
    std::string name;
    std::string bytes;
    std::string sent;
    Want end;
  };
  const std::vector<Conversation> cases = {
      {"three GETs and a redirect", get("/health") + get("/") + get("//health"),
       health() + identity() + redirect("/health"), Want::kIdle},
      {"bodies of both framings between GETs",
       length_post(5, "hello") + get("/health") +
           chunked_post("5;x=y\r\nhello\r\n3 ; a = \"q\"\r\nabc\r\n0\r\nT: v\r\nU: w\r\n\r\n") +
           "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n",
       identity() + health() + identity() + identity({.head = true}), Want::kIdle},
      {"HTTP/1.0 keep-alive, then a close",
       "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" +
           post("HTTP/1.0", "Connection: keep-alive\r\nContent-Length: 2\r\n", "ab") +
           get("/", "Connection: close\r\n"),
       health({.minor = 0, .conn = Conn::kKeepAlive}) +
           identity({.minor = 0, .conn = Conn::kKeepAlive}) + identity({.conn = Conn::kClose}),
       Want::kClose},
      {"a refusal ends the pipeline", get("/health") + "GET /health HTTP/1.1\r\n\r\n" + get("/"),
       health() + raw("400 Bad Request: missing required Host header"), Want::kClose},
  };
  for (const Conversation& c : cases) {
    SCOPED_TRACE(c.name);
    const Transcript whole = converse({piece(c.bytes)});
    EXPECT_TRUE(same_bytes(whole.sent, c.sent));
    EXPECT_STREQ(name(whole.end), name(c.end));

    std::vector<Event> bytewise;
    // One event for each byte, so every boundary in heads, chunk sizes and trailers is met within
    // a single conversation. Where a refusal or a close ends it early, the bytes still to come go
    // through the checks that converse_on makes after the end.
    for (char ch : c.bytes) bytewise.push_back(piece(std::string(1, ch)));
    const Transcript one_by_one = converse(bytewise);
    EXPECT_TRUE(same_bytes(one_by_one.sent, c.sent)) << "one byte at a time";
    EXPECT_STREQ(name(one_by_one.end), name(c.end)) << "one byte at a time";

    // Runs from 1 to one less than the length, so both pieces hold at least one byte. Each cut
    // gets a new machine.
    for (std::size_t cut = 1; cut < c.bytes.size(); ++cut) {
      const Transcript t = converse({piece(c.bytes.substr(0, cut)), piece(c.bytes.substr(cut))});
      if (t.sent == c.sent && t.end == c.end) continue;
      ADD_FAILURE() << "cut after byte " << cut << ": " << same_bytes(t.sent, c.sent).message()
                    << ", ended " << name(t.end);
      // Stops at the first bad cut: one fault often breaks many neighbouring cuts, and the first
      // is enough to find it.
      break;
    }
  }
}

TEST(HttpConnection, PipelinedRepliesLeaveInBatches) {
  // A pipeline received at once is answered in batches: kSend as soon as
  // the output reaches kMaxBatchBytes, the rest at the wait that follows.
  struct Shape {
    std::string name;
    std::string request;
    std::string reply;
  };
  const std::vector<Shape> shapes = {
      {"GET", get("/"), identity()},
      {"POST with a body", length_post(1, "x"), identity()},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    // Rounds up, because a batch ends with the reply that reaches the limit and not before it. The
    // same sum appears with a lower limit in the next test.
    const std::size_t per_batch = (http::kMaxBatchBytes + s.reply.size() - 1) / s.reply.size();
    // Two full batches and three replies over. Those three are too few for a batch, so they leave
    // with the idle wait and appear in sent but not in batches.
    const std::size_t n = 2 * per_batch + 3;
    const Transcript t = converse({piece(repeat(s.request, n))});
    EXPECT_TRUE(same_bytes(t.sent, repeat(s.reply, n)));
    // Parentheses make this a vector of two equal sizes; braces would make it a list of the two
    // numbers.
    EXPECT_EQ(t.batches, std::vector<std::size_t>(2, per_batch * s.reply.size()));
    EXPECT_EQ(t.waits, "accept idle");
    EXPECT_STREQ(name(t.end), "kIdle");
  }
}

// The driver lowers the batch limit when memory is short: batches then end
// at the new limit, and the output buffer grows to a batch and its slack,
// never by doubling past them.
TEST(HttpConnection, BatchesEndAtTheirLimitAndTheBufferStaysNearIt) {
  const std::string reply = identity();
  for (std::size_t limit : {http::kMaxBatchBytes, std::size_t{4096}}) {
    SCOPED_TRACE(limit);
    Connection m(routes(), settings(), true);
    // Set before the first advance, so that the whole conversation runs under this limit.
    m.set_batch_limit(limit);
    // The identity reply is 127 bytes. With a limit of 4096, 32 replies make 4064 bytes, still
    // short of it, and the 33rd brings 4191: a batch is 33 replies and may pass the limit by part
    // of a reply.
    const std::size_t per_batch = (limit + reply.size() - 1) / reply.size();
    const Transcript t = converse_on(m, {piece(repeat(get("/"), 2 * per_batch + 3))});
    EXPECT_TRUE(same_bytes(t.sent, repeat(reply, 2 * per_batch + 3)));
    EXPECT_EQ(t.batches, std::vector<std::size_t>(2, per_batch * reply.size()));
    // Looks at the capacity, as the output has been sent by now and its size no longer tells how
    // far the buffer grew.
    EXPECT_LE(m.output().capacity(), limit + http::kBatchSlack);
  }
}

TEST(HttpConnection, RequestBodies) {
  const std::string at_limit(kBodyLimit, 'b');
  // The chunk size is hexadecimal: 40000 is 262144, just the limit. The next string announces one
  // more and adds a single "b" to match, so the two differ only in which side of the limit they
  // fall on.
  const std::string chunked_at_limit = "40000\r\n" + at_limit + "\r\n0\r\n\r\n";
  const std::string chunked_over = "40001\r\n" + at_limit + "b\r\n0\r\n\r\n";
  // Announces ten bytes and holds none. One case sends it alone and another with the ten bytes
  // behind it; both expect the same reply and a linger.
  const std::string continue_post =
      "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n";
  // A body within the limit is read to its end before the reply leaves, and one over it is
  // answered without waiting for the rest. In "body in pieces" the bytes h, el and lo make up the
  // 5 announced: two waits are "read", the deadline between them is skipped, and the reply comes
  // with "lo". In the chunked case in pieces, 262144 data bytes are still waited on and the next
  // byte tips it over.
  run_table({
      // Content-Length.
      {"small body, connection kept",
       {piece(length_post(5, "hello") + get("/health"))},
       identity() + health(),
       "accept idle",
       Want::kIdle},
      {"body in pieces: no deadline while it comes",
       {piece(length_post(5, "h")), piece("el"), kDeadline, piece("lo")},
       identity(),
       "accept read read idle",
       Want::kIdle},
      {"announced body never sent: no reply",
       {piece(length_post(100))},
       "",
       "accept read",
       Want::kInput},
      {"exactly 256 KiB read past, kept",
       {piece(length_post(kBodyLimit, at_limit)), piece(get("/health"))},
       identity() + health(),
       "accept idle idle",
       Want::kIdle},
      {"256 KiB + 1 announced: answered at once, close, linger",
       {piece(length_post(kBodyLimit + 1))},
       identity({.conn = Conn::kClose}),
       "accept",
       Want::kLinger},
      {"HTTP/1.0 keep-alive, 256 KiB + 1: Connection: close on 1.0 too",
       {piece(post("HTTP/1.0", "Connection: keep-alive\r\nContent-Length: 262145\r\n"))},
       identity({.minor = 0, .conn = Conn::kClose}),
       "accept",
       Want::kLinger},
      {"the peer leaves mid-body: nothing sent",
       {piece(length_post(10, "abc")), kEnd},
       "",
       "accept read",
       Want::kClose},
      {"the peer leaves mid-body after an earlier reply",
       {piece(get("/health") + length_post(10, "abc")), kEnd},
       health(),
       "accept read",
       Want::kClose},
      {"HTTP/1.0 keep-alive with a body",
       {piece(post("HTTP/1.0", "Connection: keep-alive\r\nContent-Length: 3\r\n", "abc") +
              "GET /health HTTP/1.0\r\n\r\n")},
       identity({.minor = 0, .conn = Conn::kKeepAlive}) + health({.minor = 0}),
       "accept",
       Want::kClose},
      // Chunked.
      {"chunked with extensions and trailers, kept",
       {piece(chunked_post("5;x=y\r\nhello\r\n3 ; a = \"q\"\r\nabc\r\n0\r\nT: v\r\n\r\n") +
              get("/health"))},
       identity() + health(),
       "accept idle",
       Want::kIdle},
      {"chunked in pieces",
       {piece(chunked_post("5\r\nhel")), piece("lo\r\n0\r"), piece("\n\r\n")},
       identity(),
       "accept read read idle",
       Want::kIdle},
      {"chunked, exactly 256 KiB of data, kept",
       {piece(chunked_post(chunked_at_limit) + get("/health"))},
       identity() + health(),
       "accept idle",
       Want::kIdle},
      {"chunked, 256 KiB + 1 of data: close, linger",
       {piece(chunked_post(chunked_over))},
       identity({.conn = Conn::kClose}),
       "accept",
       Want::kLinger},
      {"chunked, over the limit in pieces",
       {piece(chunked_post("40001\r\n")), piece(at_limit), piece("b")},
       identity({.conn = Conn::kClose}),
       "accept read read",
       Want::kLinger},
      {"malformed chunked: raw 400", {piece(chunked_post("zz\r\n"))}, kBad, "accept", Want::kClose},
      {"malformed chunked after an earlier reply",
       {piece(get("/health") + chunked_post("5\r\nhelloXX"))},
       health() + kBad,
       "accept",
       Want::kClose},
      {"the peer leaves mid chunked body",
       {piece(chunked_post("5\r\nhe")), kEnd},
       "",
       "accept read",
       Want::kClose},
      // Expect: 100-continue: no interim reply, the final one at once.
      {"100-continue, body not sent",
       {piece(continue_post)},
       identity({.conn = Conn::kClose}),
       "accept",
       Want::kLinger},
      {"100-continue, body sent along",
       {piece(continue_post + "0123456789")},
       identity({.conn = Conn::kClose}),
       "accept",
       Want::kLinger},
      {"100-continue without a body: kept",
       {piece(get("/health", "Expect: 100-continue\r\n") + get("/"))},
       health() + identity(),
       "accept idle",
       Want::kIdle},
  });
}

// The end depends on what is left unread. A refused GET * closes at once when nothing follows it,
// but lingers when a request stands behind it; the HTTP/2 preface lingers for the same reason,
// since its "SM" line comes after the head.
TEST(HttpConnection, AsteriskConnectAndRedirects) {
  // Redirect cases turn on the cleaned path: /x/../health?a=1 becomes /health with the query put
  // back. CONNECT skips that step, so /health reaches its handler and gets the 405. A POST that is
  // redirected still has its three body bytes read past, or the next GET would be parsed from
  // "abc".
  run_table({
      // The * target.
      {"OPTIONS * on 1.1: 200, kept",
       {piece("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n" + get("/health"))},
       empty("200 OK") + health(),
       "accept idle",
       Want::kIdle},
      {"OPTIONS * on 1.0",
       {piece("OPTIONS * HTTP/1.0\r\n\r\n")},
       empty("200 OK", {.minor = 0}),
       "accept",
       Want::kClose},
      {"OPTIONS * on 1.0 keep-alive",
       {piece("OPTIONS * HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")},
       empty("200 OK", {.minor = 0, .conn = Conn::kKeepAlive}),
       "accept idle",
       Want::kIdle},
      {"GET * on 1.1",
       {piece("GET * HTTP/1.1\r\nHost: x\r\n\r\n")},
       empty("400 Bad Request", {.conn = Conn::kClose}),
       "accept",
       Want::kClose},
      {"GET * on 1.0",
       {piece("GET * HTTP/1.0\r\n\r\n")},
       empty("400 Bad Request", {.minor = 0, .conn = Conn::kClose}),
       "accept",
       Want::kClose},
      {"GET * on 1.0 keep-alive",
       {piece("GET * HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")},
       empty("400 Bad Request", {.minor = 0, .conn = Conn::kClose}),
       "accept",
       Want::kClose},
      {"GET * with a request after it: not answered, linger",
       {piece("GET * HTTP/1.1\r\nHost: x\r\n\r\n" + get("/health"))},
       empty("400 Bad Request", {.conn = Conn::kClose}),
       "accept",
       Want::kLinger},
      {"the HTTP/2 preface",
       {piece("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")},
       empty("400 Bad Request", {.conn = Conn::kClose}),
       "accept",
       Want::kLinger},
      // CONNECT: routed, never redirected.
      {"CONNECT authority form",
       {piece("CONNECT a.example:443 HTTP/1.1\r\nHost: x\r\n\r\n")},
       identity(),
       "accept idle",
       Want::kIdle},
      {"CONNECT on 1.0",
       {piece("CONNECT a.example:443 HTTP/1.0\r\n\r\n")},
       identity({.minor = 0}),
       "accept",
       Want::kClose},
      {"CONNECT /health reaches the route",
       {piece("CONNECT /health HTTP/1.1\r\nHost: x\r\n\r\n")},
       not_allowed(),
       "accept idle",
       Want::kIdle},
      {"HTTP/1.1 CONNECT without Host",
       {piece("CONNECT a.example:443 HTTP/1.1\r\n\r\n")},
       raw("400 Bad Request: missing required Host header"),
       "accept",
       Want::kClose},
      // Routes and redirects.
      {"query ignored by routing",
       {piece(get("/health?x=1"))},
       health(),
       "accept idle",
       Want::kIdle},
      {"HEAD /health: 405 without a body",
       {piece("HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n")},
       not_allowed({.head = true}),
       "accept idle",
       Want::kIdle},
      {"GET //health", {piece(get("//health"))}, redirect("/health"), "accept idle", Want::kIdle},
      {"GET /x/../health, query kept",
       {piece(get("/x/../health?a=1"))},
       redirect("/health?a=1"),
       "accept idle",
       Want::kIdle},
      {"GET /%2e%2e/health",
       {piece(get("/%2e%2e/health"))},
       redirect("/health"),
       "accept idle",
       Want::kIdle},
      {"the link is escaped, the Location is not",
       {piece(get("//health?a=1&b=2"))},
       framed("301 Moved Permanently",
              "Content-Type: text/html; charset=utf-8\r\nLocation: /health?a=1&b=2\r\n",
              "<a href=\"/health?a=1&amp;b=2\">Moved Permanently</a>.\n\n", {}),
       "accept idle",
       Want::kIdle},
      {"HEAD //health: the GET headers, no body",
       {piece("HEAD //health HTTP/1.1\r\nHost: x\r\n\r\n" + get("/health"))},
       redirect("/health", "HEAD") + health(),
       "accept idle",
       Want::kIdle},
      {"POST //health: Location only, body read past",
       {piece("POST //health HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc" +
              get("/health"))},
       redirect("/health", "POST") + health(),
       "accept idle",
       Want::kIdle},
      {"GET //health on 1.0",
       {piece("GET //health HTTP/1.0\r\n\r\n")},
       redirect("/health", "GET", {.minor = 0}),
       "accept",
       Want::kClose},
  });
}

TEST(HttpConnection, HeadSizeLimit) {
  const std::size_t limit = http::kMaxHeadBytes;
  const std::string open_line = "GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  // Exactly the limit with no line end yet. The machine must go on waiting, and one more byte
  // brings the 431, so the pair fixes the boundary inside a line as the first two cases do for a
  // finished head.
  const std::string unfinished = open_line + std::string(limit - open_line.size(), 'a');
  // The last case sends a small GET in front of a head at the limit. Together they exceed it, yet
  // both are answered, because the count starts again with each request. The same arrangement with
  // a head one byte longer gets the 431 after the first reply.
  run_table({
      {"a head of exactly the limit",
       {piece(head_of_size(limit))},
       health(),
       "accept idle",
       Want::kIdle},
      {"one byte more: 431, linger",
       {piece(head_of_size(limit + 1))},
       kTooLarge,
       "accept",
       Want::kLinger},
      {"the limit reached inside a line: still waiting",
       {piece(unfinished)},
       "",
       "accept accept",
       Want::kInput},
      {"one byte past it inside a line: 431",
       {piece(unfinished), piece("a")},
       kTooLarge,
       "accept accept",
       Want::kLinger},
      {"counted from the start of a later request",
       {piece(get("/") + head_of_size(limit)), piece(get("/") + head_of_size(limit + 1))},
       identity() + health() + identity() + kTooLarge,
       "accept idle",
       Want::kLinger},
  });
}

// When the deadline passes, the last line received decides the answer. A request line cut short,
// or a header line without its colon, gets the raw 400; a finished line, or one already past its
// colon, gets nothing. The connection closes either way.
TEST(HttpConnection, HeaderDeadline) {
  const std::string first = get("/health");
  // In "a new deadline for each request" the first head arrives in two pieces under the accept's
  // deadline. "GET " then has four bytes and starts a new one. The third request begins with
  // "GET", which is too short and gives "read", and " /he" brings the new deadline. The waits are
  // thus accept, accept, idle, new, idle, read, new, idle.
  run_table({
      // The first request: the deadline runs from the accept, before any byte.
      {"nothing received", {kDeadline}, "", "accept", Want::kClose},
      {"inside the request line",
       {piece("GET /he"), kDeadline},
       kBad,
       "accept accept",
       Want::kClose},
      {"at the end of the request line",
       {piece("GET / HTTP/1.1\r\n"), kDeadline},
       "",
       "accept accept",
       Want::kClose},
      {"at the end of a header line",
       {piece("GET / HTTP/1.1\r\nHost: x\r\n"), kDeadline},
       "",
       "accept accept",
       Want::kClose},
      {"inside a header line, before its colon",
       {piece("GET / HTTP/1.1\r\nHost: x\r\nX-A"), kDeadline},
       kBad,
       "accept accept",
       Want::kClose},
      {"inside a header line, right after its colon",
       {piece("GET / HTTP/1.1\r\nHost: x\r\nX-A:"), kDeadline},
       "",
       "accept accept",
       Want::kClose},
      {"inside a header value",
       {piece("GET / HTTP/1.1\r\nHost: x\r\nX-A: b"), kDeadline},
       "",
       "accept accept",
       Want::kClose},
      {"a head in pieces stays on the accept's deadline",
       {piece("GET /health"), piece(" HTTP/1.1\r\n"), piece("Host: x\r\n\r\n")},
       health(),
       "accept accept accept idle",
       Want::kIdle},

      // A later request: idle for ever with 0-3 bytes, a new deadline from
      // its fourth byte.
      {"idle after a request: no deadline",
       {piece(first), kDeadline, kDeadline},
       health(),
       "accept idle",
       Want::kIdle},
      {"three bytes of the next: no deadline",
       {piece(first), piece("GET"), kDeadline},
       health(),
       "accept idle read",
       Want::kInput},
      {"the fourth byte starts it",
       {piece(first), piece("GET"), kDeadline, piece(" "), kDeadline},
       health() + kBad,
       "accept idle read new",
       Want::kClose},
      {"one byte at a time",
       {piece(first), piece("G"), piece("E"), piece("T"), piece(" "), piece("/"), kDeadline},
       health() + kBad,
       "accept idle read read read new running",
       Want::kClose},
      {"later: inside the request line",
       {piece(first), piece("GET /he"), kDeadline},
       health() + kBad,
       "accept idle new",
       Want::kClose},
      {"later: at the end of a header line",
       {piece(first), piece("GET / HTTP/1.1\r\nHost: x\r\n"), kDeadline},
       health(),
       "accept idle new",
       Want::kClose},
      {"later: before a colon",
       {piece(first), piece("GET / HTTP/1.1\r\nHost: x\r\nX-A"), kDeadline},
       health() + kBad,
       "accept idle new",
       Want::kClose},
      {"later: after a colon",
       {piece(first), piece("GET / HTTP/1.1\r\nHost: x\r\nX-A: b"), kDeadline},
       health(),
       "accept idle new",
       Want::kClose},
      {"pipelined: the next deadline starts when its bytes arrive",
       {piece(first + "GET /he"), kDeadline},
       health() + kBad,
       "accept new",
       Want::kClose},
      {"pipelined: three bytes of the next",
       {piece(first + "GET"), kDeadline},
       health(),
       "accept read",
       Want::kInput},
      {"a new deadline for each request",
       {piece("GET /hea"), piece("lth HTTP/1.1\r\nHost: x\r\n\r\n"), piece("GET "),
        piece("/ HTTP/1.1\r\nHost: x\r\n\r\n"), piece("GET"), piece(" /he"),
        piece("alth HTTP/1.1\r\nHost: x\r\n\r\n")},
       health() + identity() + health(),
       "accept accept idle new idle read new idle",
       Want::kIdle},
      {"a later head in pieces keeps its deadline",
       {piece(first), piece("GET /x"), piece(" HTTP/1.1\r\n"), piece("Host: x\r\n\r\n")},
       health() + identity(),
       "accept idle new running idle",
       Want::kIdle},

      // A connection handed over after being idle: like a later request.
      {"handed over: idle", {}, "", "idle", Want::kIdle, false},
      {"handed over: three bytes", {piece("GET"), kDeadline}, "", "idle read", Want::kInput, false},
      {"handed over: four bytes",
       {piece("GET "), kDeadline},
       kBad,
       "idle new",
       Want::kClose,
       false},
      {"handed over: a request", {piece(first)}, health(), "idle idle", Want::kIdle, false},
  });
}

// An unfinished request is dropped in silence when the peer leaves: "GET /he" gets no reply here,
// whereas the header deadline answers the same bytes with a 400. Replies to earlier requests have
// already gone out by then.
TEST(HttpConnection, EndOfInput) {
  run_table({
      {"before any byte", {kEnd}, "", "accept", Want::kClose},
      {"inside a head", {piece("GET /he"), kEnd}, "", "accept accept", Want::kClose},
      {"after a request", {piece(get("/health")), kEnd}, health(), "accept idle", Want::kClose},
      {"with three bytes of the next",
       {piece(get("/health") + "GET"), kEnd},
       health(),
       "accept read",
       Want::kClose},
      {"inside a later head",
       {piece(get("/health") + "GET /"), kEnd},
       health(),
       "accept new",
       Want::kClose},
      {"handed over, nothing received", {kEnd}, "", "idle", Want::kClose, false},
  });
}

TEST(HttpConnection, VersionsAndPersistence) {
  // Too long for a Content-Length, so HTTP/1.1 gets it as one chunk: bb8 is 3000 in hexadecimal,
  // followed by the empty chunk that ends the body. The connection can therefore stay open.
  const std::string large_11 =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: " + std::string(kDate) +
      "\r\nTransfer-Encoding: chunked\r\n\r\nbb8\r\n" + kLargeBody + "\r\n0\r\n\r\n";
  // HTTP/1.0 has no chunked coding, so the body runs until the connection closes. No Connection:
  // keep-alive may be announced, even though the request asked for it.
  const std::string large_10 =
      "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nDate: " + std::string(kDate) + "\r\n\r\n" +
      kLargeBody;
  // With HEAD there is no body to delimit, so the length can be stated and the keep-alive granted,
  // unlike for the GET of the same route.
  const std::string head_large_10 =
      "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nDate: " + std::string(kDate) +
      "\r\nContent-Length: 3000\r\nConnection: keep-alive\r\n\r\n";
  // A Connection header appears only where the reply departs from its version's default: close on
  // 1.1, keep-alive on 1.0. The errors that end a connection are the exception and say close on
  // 1.0 too. Unread bytes behind a closing request, whether another request or a body, turn kClose
  // into kLinger.
  run_table({
      {"1.1 keeps by default",
       {piece(get("/health") + get("/"))},
       health() + identity(),
       "accept idle",
       Want::kIdle},
      {"1.1 keep-alive asked: not echoed",
       {piece(get("/health", "Connection: keep-alive\r\n"))},
       health(),
       "accept idle",
       Want::kIdle},
      {"1.1 Connection: close echoed and honoured",
       {piece(get("/health", "Connection: close\r\n"))},
       health({.conn = Conn::kClose}),
       "accept",
       Want::kClose},
      {"1.1 Connection: close with a request after it",
       {piece(get("/health", "Connection: close\r\n") + get("/"))},
       health({.conn = Conn::kClose}),
       "accept",
       Want::kLinger},
      {"1.0 closes by default",
       {piece("GET /health HTTP/1.0\r\n\r\n")},
       health({.minor = 0}),
       "accept",
       Want::kClose},
      {"1.0 Connection: close: nothing to echo",
       {piece("GET /health HTTP/1.0\r\nConnection: close\r\n\r\n")},
       health({.minor = 0}),
       "accept",
       Want::kClose},
      {"1.0 keep-alive echoed and kept",
       {piece("GET /health HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"),
        piece("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")},
       health({.minor = 0, .conn = Conn::kKeepAlive}) +
           identity({.minor = 0, .conn = Conn::kKeepAlive}),
       "accept idle idle",
       Want::kIdle},
      {"1.0 without Host is served",
       {piece("GET / HTTP/1.0\r\n\r\n")},
       identity({.minor = 0}),
       "accept",
       Want::kClose},
      {"417 on 1.1",
       {piece(get("/health", "Expect: something-else\r\n"))},
       empty("417 Expectation Failed", {.conn = Conn::kClose}),
       "accept",
       Want::kClose},
      {"417 on 1.0 keep-alive: Connection: close on 1.0 too",
       {piece("GET /health HTTP/1.0\r\nExpect: x\r\nConnection: keep-alive\r\n\r\n")},
       empty("417 Expectation Failed", {.minor = 0, .conn = Conn::kClose}),
       "accept",
       Want::kClose},
      {"417 with a body left unread: linger",
       {piece(post("HTTP/1.1", "Host: x\r\nExpect: x\r\nContent-Length: 3\r\n", "abc"))},
       empty("417 Expectation Failed", {.conn = Conn::kClose}),
       "accept",
       Want::kLinger},
      {"a long reply on 1.1: chunked, kept",
       {piece(get("/large"))},
       large_11,
       "accept idle",
       Want::kIdle},
      {"a long reply on 1.0 keep-alive: delimited by the close",
       {piece("GET /large HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")},
       large_10,
       "accept",
       Want::kClose},
      {"HEAD of a long reply on 1.0 keep-alive: sized, kept",
       {piece("HEAD /large HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")},
       head_large_10,
       "accept idle",
       Want::kIdle},
  });
}

// A body of up to 256 KiB is read past before the reply is sent, also when
// the connection closes after the reply (HTTP/1.0 without keep-alive,
// "Connection: close"): a client that announces a small body and never
// sends it gets no reply.
TEST(HttpConnection, SmallBodyIsReadPastBeforeTheReplyAlsoWhenClosing) {
  const std::string post_10 = post("HTTP/1.0", "Content-Length: 5\r\n");
  const std::string post_close =
      post("HTTP/1.1", "Host: x\r\nConnection: close\r\nContent-Length: 5\r\n");
  // The cases come in pairs with the same head. Without the body the machine stays in kInput with
  // nothing sent; once "hello" arrives, the five bytes are complete, the reply goes out and the
  // end is kClose, as nothing is left unread.
  run_table({
      {"1.0, body not sent", {piece(post_10)}, "", "accept read", Want::kInput},
      {"1.0, body sent later",
       {piece(post_10), piece("hello")},
       identity({.minor = 0}),
       "accept read",
       Want::kClose},
      {"1.1 Connection: close, body not sent",
       {piece(post_close)},
       "",
       "accept read",
       Want::kInput},
      {"1.1 Connection: close, body sent later",
       {piece(post_close), piece("hello")},
       identity({.conn = Conn::kClose}),
       "accept read",
       Want::kClose},
  });
}

// The reply to a request with Expect: 100-continue and a body carries
// "Connection: close", whatever the request's version.
// Only the bytes are compared: either way the connection ends after them.
TEST(HttpConnection, ExpectContinueWithABodyAnnouncesTheCloseOnHttp10Too) {
  struct Gap {
    std::string name;
    std::string request;
    std::string sent;
  };
  // An ordinary 1.0 reply that closes has no Connection header, as health({.minor = 0}) shows.
  // Here close is expected both with keep-alive asked for and without it.
  const std::vector<Gap> cases = {
      {"1.0 keep-alive",
       post("HTTP/1.0", "Connection: keep-alive\r\nExpect: 100-continue\r\nContent-Length: 3\r\n",
            "abc"),
       identity({.minor = 0, .conn = Conn::kClose})},
      {"1.0", post("HTTP/1.0", "Expect: 100-continue\r\nContent-Length: 3\r\n", "abc"),
       identity({.minor = 0, .conn = Conn::kClose})},
  };
  for (const Gap& c : cases) {
    SCOPED_TRACE(c.name);
    const Transcript t = converse({piece(c.request)});
    EXPECT_TRUE(same_bytes(t.sent, c.sent));
    // Accepts either ending, but not a wait: a machine that kept the connection open would fail
    // here even with the right bytes.
    EXPECT_TRUE(t.end == Want::kClose || t.end == Want::kLinger) << name(t.end);
  }
}

// A machine that served one connection, whatever state that left it in,
// serves the next as a new machine would once reused.
// The clock is read once for each reply a route makes, also when requests
// come pipelined: the route gets the reading and the Date names its second.
TEST(HttpConnection, OneClockReadingForTheRouteAndTheDate) {
  // Static, so the lambdas below can use them without a capture. For date this matters twice: the
  // returned view points into it and must outlive the call.
  static int readings;
  static std::string date;
  // The count survives from one run of the test to the next within a process, so it is reset for a
  // repeated run to start at 100 again.
  readings = 0;
  http::ConnectionSettings s;
  // Each reading gives the next second, 100 and then 101, so a second reading for the same reply
  // would show up in its body or its Date as well as in the count.
  s.wall_clock = [] { return clockfmt::WallTime{100 + readings++, 5}; };
  s.http_date = [](std::int64_t second) -> std::string_view {
    return date = "second " + std::to_string(second);
  };
  http::Router r;
  r.add("/", [](const http::Request& request, http::Reply& reply) {
    // Writes out the reading the handler received. For the first request that is "100.5", whose
    // seconds must match the "second 100" in the Date.
    reply.body = std::to_string(request.time.seconds) + "." + std::to_string(request.time.nanos);
  });
  // Declared after the router and the settings, so it is destroyed before them.
  Connection m(r, s, true);
  const Transcript t = converse_on(m, {piece(kOneMoreRequest + kOneMoreRequest)});
  EXPECT_EQ(readings, 2);
  EXPECT_TRUE(same_bytes(t.sent,
                         "HTTP/1.1 200 OK\r\nDate: second 100\r\nContent-Length: 5\r\n\r\n100.5"
                         "HTTP/1.1 200 OK\r\nDate: second 101\r\nContent-Length: 5\r\n\r\n101.5"));
}

TEST(HttpConnection, AReusedMachineIsANewOne) {
  // Hides the post() helper within this test. The head announces ten bytes, so "abc" leaves the
  // machine in the middle of the body and "0123456789" completes it.
  const std::string post = "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n";
  // Each script leaves the machine in a different state, among them a body cut short, a chunk with
  // two of its five bytes, and a second head begun after a kept 1.0 request. What it remembers
  // from there must not reach the next connection.
  const std::vector<std::vector<Event>> before = {
      {piece(post + "abc"), kEnd},                                          // mid-body
      {piece("GET /health HT"), kDeadline},                                 // late head
      {piece("GET / HTTP/1.1\r\nX: " + std::string(1024 * 1024 + 8192, 'a'))},  // 431
      {piece("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab")},
      {piece("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /large HTTP/1.1\r\n")},
      {piece("GET /%2e%2e/x?q HTTP/1.1\r\nHost: x\r\n\r\n" + kOneMoreRequest)},
  };
  // The empty script is a case too: it compares just the first wait, "accept" for a first
  // connection and "idle" for a later one.
  const std::vector<std::vector<Event>> after = {
      {piece(kOneMoreRequest), piece(kOneMoreRequest)},
      {piece("GET / HTTP/1.0\r\n\r\n")},
      {piece("GET /health HT"), kDeadline},
      {piece(post + "0123456789" + kOneMoreRequest), kEnd},
      {},
  };
  for (std::size_t b = 0; b < before.size(); ++b) {
    for (std::size_t a = 0; a < after.size(); ++a) {
      // Six scripts before, five after and both kinds of start make 60 conversations on reused
      // machines.
      for (const bool first : {true, false}) {
        SCOPED_TRACE("before " + std::to_string(b) + ", after " + std::to_string(a) +
                     (first ? ", first" : ", later"));
        // Always built as a first connection; the value given to reuse below decides how the
        // second one starts.
        Connection m(routes(), settings(), true);
        converse_on(m, before[b]);
        m.reuse(first);
        const Transcript reused = converse_on(m, after[a]);
        // The expected transcript comes from a new machine given the same events, so this test
        // shows only that the two agree; the tables above fix what the right answers are.
        const Transcript fresh = converse(after[a], first);
        EXPECT_TRUE(same_bytes(reused.sent, fresh.sent));
        EXPECT_EQ(reused.waits, fresh.waits);
        EXPECT_EQ(name(reused.end), std::string(name(fresh.end)));
      }
    }
  }
}

}  // namespace
