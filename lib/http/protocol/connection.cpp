// The connection machine (connection.hpp): framing requests, reading past
// bodies, the layer's own replies and redirects, and how a connection ends.
#include "lib/http/protocol/connection.hpp"

#include <algorithm>

#include "lib/http/protocol/path.hpp"

namespace http {

namespace {

// The scan a request starts with, copied in whole: cheaper than building
// its many fields one by one for every request.
const HeadScan kNewScan{};

// The permanent redirect to a request's canonical path, query kept. GET and
// HEAD get an HTML body naming the new place (HEAD: its length only).
void build_redirect(const Request& request, std::string_view canonical, Reply& reply) {
  reply.status = 301;
  std::string& location = reply.header_text;
  append_header_safe(location, canonical);
  if (!request.query.empty()) {
    location.push_back('?');
    append_header_safe(location, request.query);
  }
  reply.set_header("Location", location);
  std::string_view method = request.method;
  if (method == "GET" || method == "HEAD") {
    reply.set_header("Content-Type", "text/html; charset=utf-8");
    reply.body.append("<a href=\"");
    append_html_escaped(reply.body, location);
    reply.body.append("\">Moved Permanently</a>.\n\n");
  }
}

}  // namespace

Connection::Connection(const Router& router, const ConnectionSettings& settings, bool first)
    : router_(router), settings_(settings) {
  reuse(first);
}

// Every member but the two references and the buffers' memory: a new
// machine is made through this too, so a reused one cannot differ.
void Connection::reuse(bool first) {
  phase_ = first ? Phase::kHead : Phase::kBetween;
  first_ = first;
  eof_ = false;
  deadline_passed_ = false;
  head_began_ = false;
  date_second_ = 0;
  batch_limit_ = kMaxBatchBytes;
  final_ = Want::kClose;
  scan_ = kNewScan;
  error_ = HeadError{};
  reply_.reset();
  framing_ = Framing{};
  keep_ = true;
  body_pending_ = false;
  body_left_ = 0;
  chunked_ = false;
  decoder_ = ChunkedDecoder{};
  out_.clear();
}

Step Connection::end(Want want, std::size_t used) {
  phase_ = Phase::kDone;
  final_ = want;
  return {want, used};
}

// The layer's own refusal, and the end of the connection: closed at once,
// or, for an oversized head, half-closed first so the peer can read it.
Step Connection::refuse(int status, std::string_view reason, std::size_t used) {
  raw_error_reply(status, reason, out_);
  return end(status == 431 ? Want::kLinger : Want::kClose, used);
}

Step Connection::advance(std::string_view input) {
  head_began_ = false;
  Step s = take(input);
  s.deadline_started = head_began_ && phase_ == Phase::kHead;
  return s;
}

Step Connection::take(std::string_view input) {
  std::size_t used = 0;
  for (;;) {
    std::string_view rest = input.substr(used);
    switch (phase_) {
      case Phase::kBetween:
        // Between requests the connection may stay idle for ever; the
        // header deadline starts once four bytes of the next request are
        // here.
        if (rest.size() < 4) {
          if (eof_) return end(Want::kClose, used);
          return {rest.empty() ? Want::kIdle : Want::kInput, used};
        }
        phase_ = Phase::kHead;
        deadline_passed_ = false;
        head_began_ = true;
        break;

      case Phase::kHead: {
        HeadStatus status = parse_head(rest, scan_, error_);
        if (status == HeadStatus::kIncomplete) {
          if (deadline_passed_) {
            status = parse_head(rest, scan_, error_, true);
          } else if (eof_) {
            return end(Want::kClose, used);  // the peer left mid-request
          } else {
            return {Want::kInput, used};
          }
        }
        if (status == HeadStatus::kSilentClose) return end(Want::kClose, used);
        if (status == HeadStatus::kError) return refuse(error_.status, error_.reason, used);
        start_request(rest);
        used += scan_.head.head_size;
        if (phase_ == Phase::kBody) break;
        if (!finish_request(input.size() - used)) return {final_, used};
        if (out_.size() >= batch_limit_) return {Want::kSend, used};
        break;
      }

      case Phase::kBody: {
        bool done;
        if (chunked_) {
          used += decoder_.feed(rest);
          if (decoder_.failed()) return refuse(400, {}, used);
          if (decoder_.data_bytes() > settings_.max_discarded_body) {
            // More than may be read past: the reply says the connection
            // closes, and it lingers for the peer to read it.
            keep_ = false;
            framing_.close_unasked = true;
            finish_request(input.size() - used);
            return {final_, used};
          }
          done = decoder_.done();
        } else {
          std::size_t take =
              static_cast<std::size_t>(std::min<std::uint64_t>(body_left_, rest.size()));
          used += take;
          body_left_ -= take;
          done = body_left_ == 0;
        }
        if (done) {
          body_pending_ = false;
          if (!finish_request(input.size() - used)) return {final_, used};
          if (out_.size() >= batch_limit_) return {Want::kSend, used};
          break;
        }
        if (eof_) return end(Want::kClose, used);  // the peer left mid-body
        return {Want::kInput, used};
      }

      case Phase::kDone:
        return {final_, used};
    }
  }
}

// A complete head: decides keep-alive and the body's fate, and makes the
// reply (the handler runs now; the reply leaves once the body is read past).
void Connection::start_request(std::string_view bytes) {
  const RequestHead& head = scan_.head;
  keep_ = head.keep_alive && !head.ambiguous_framing && !head.unexpected_expectation;
  body_pending_ = head.body != BodyKind::kNone;
  std::string_view method = head.method.in(bytes);
  bool refused_target = head.asterisk_form && method != "OPTIONS";
  // A client that waits for "100 Continue" never gets it: the reply comes
  // at once, without waiting for the body, and the connection is not
  // reused.
  bool continue_awaited = head.expects_continue && body_pending_;
  if (continue_awaited) keep_ = false;

  framing_ = Framing{};
  framing_.version_minor = (head.version_major == 1 && head.version_minor == 0) ? 0 : 1;
  framing_.head_request = method == "HEAD";
  // Closes the server decides on (a refusal, a body it does not or cannot
  // read past) are announced on HTTP/1.0 as well.
  framing_.close_unasked =
      head.unexpected_expectation || continue_awaited ||
      (head.body == BodyKind::kLength && head.content_length > settings_.max_discarded_body);

  dispatch(head, bytes);

  // The body is read past before the reply goes out, also when the
  // connection closes after it; not when no route ran (417, a refused *
  // target) or the client holds the body back for "100 Continue".
  if (!body_pending_ || head.unexpected_expectation || refused_target || continue_awaited) {
    return;
  }
  if (head.body == BodyKind::kLength && head.content_length > settings_.max_discarded_body) {
    keep_ = false;
    return;
  }
  phase_ = Phase::kBody;
  chunked_ = head.body == BodyKind::kChunked;
  body_left_ = head.content_length;
  if (chunked_) decoder_ = ChunkedDecoder{};
}

void Connection::dispatch(const RequestHead& head, std::string_view bytes) {
  Request request;
  request.method = head.method.in(bytes);
  request.target = head.target.in(bytes);
  request.path = head.path.in(bytes);
  request.query = head.query.in(bytes);
  request.version_major = head.version_major;
  request.version_minor = head.version_minor;
  request.time = settings_.wall_clock();
  date_second_ = request.time.seconds;

  reply_.reset();
  if (head.unexpected_expectation) {
    reply_.status = 417;
  } else if (head.asterisk_form) {
    if (request.method == "OPTIONS") {
      reply_.status = 200;
    } else {
      reply_.status = 400;
      keep_ = false;
      framing_.close_unasked = true;
    }
  } else if (!head.authority_form && request.method != "CONNECT" &&
             !is_canonical_path(request.path)) {
    build_redirect(request, canonical_path(request.path), reply_);
  } else if (const Handler* handler = router_.find(request.path)) {
    (*handler)(request, reply_);
  } else {
    reply_.status = 404;
    reply_.set_header("Content-Type", "text/plain; charset=utf-8");
    reply_.body.assign("404 page not found\n");
  }
}

// Appends the reply to the output and decides what follows it. True when
// the connection goes on to its next request; otherwise final_ says how it
// ends: lingering when bytes of the peer's are left unread (a body, or
// requests after this one), else closed at once.
bool Connection::finish_request(std::size_t bytes_after) {
  framing_.close = !keep_;
  framing_.keep_alive_10 = keep_ && scan_.head.keep_alive_requested;
  if (serialize_reply(reply_, framing_, settings_.http_date(date_second_), out_,
                      batch_limit_ + kBatchSlack)) {
    keep_ = false;
  }
  // The reply is in the output now: its own large buffers go.
  if (reply_.body.capacity() > kMaxBatchBytes) std::string().swap(reply_.body);
  if (reply_.header_text.capacity() > kMaxBatchBytes) std::string().swap(reply_.header_text);
  if (!keep_) {
    phase_ = Phase::kDone;
    final_ = (body_pending_ || bytes_after > 0) ? Want::kLinger : Want::kClose;
    return false;
  }
  phase_ = Phase::kBetween;
  first_ = false;
  scan_ = kNewScan;
  return true;
}

}  // namespace http
