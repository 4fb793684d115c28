// The request-head parser on arbitrary bytes. Besides surviving them, it must
// reach the same verdict however the bytes are cut into reads (the server
// resumes the scan after every read), and at the header deadline it must
// decide without asking for more.
//
// Input layout: the request bytes, then (consumed from the end) up to eight
// 16-bit cut offsets and one byte giving their count, so that a seed ending
// in a zero byte is fed whole.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <vector>

#include "fuzz/check.hpp"
#include "lib/http/protocol/head.hpp"

namespace {

using http::HeadError;
using http::HeadScan;
using http::HeadStatus;
using http::RequestHead;
using http::Span;

struct Verdict {
  HeadStatus status;
  HeadError error;
  RequestHead head;
};

bool same_span(Span a, Span b) { return a.offset == b.offset && a.size == b.size; }

void check_same_head(const RequestHead& a, const RequestHead& b) {
  FUZZ_CHECK(same_span(a.method, b.method));
  FUZZ_CHECK(same_span(a.target, b.target));
  FUZZ_CHECK(same_span(a.path, b.path));
  FUZZ_CHECK(same_span(a.query, b.query));
  FUZZ_CHECK(a.version_major == b.version_major && a.version_minor == b.version_minor);
  FUZZ_CHECK(a.asterisk_form == b.asterisk_form && a.authority_form == b.authority_form);
  FUZZ_CHECK(a.body == b.body && a.content_length == b.content_length);
  FUZZ_CHECK(a.keep_alive == b.keep_alive);
  FUZZ_CHECK(a.keep_alive_requested == b.keep_alive_requested);
  FUZZ_CHECK(a.close_requested == b.close_requested);
  FUZZ_CHECK(a.ambiguous_framing == b.ambiguous_framing);
  FUZZ_CHECK(a.expects_continue == b.expects_continue);
  FUZZ_CHECK(a.unexpected_expectation == b.unexpected_expectation);
  FUZZ_CHECK(a.h2_preface == b.h2_preface);
  FUZZ_CHECK(a.head_size == b.head_size);
}

void check_same(const Verdict& a, const Verdict& b) {
  FUZZ_CHECK(a.status == b.status);
  if (a.status == HeadStatus::kError) {
    FUZZ_CHECK(a.error.status == b.error.status);
    FUZZ_CHECK(a.error.reason == b.error.reason);
  }
  if (a.status == HeadStatus::kComplete) check_same_head(a.head, b.head);
}

bool span_within(Span s, std::size_t limit) {
  return static_cast<std::size_t>(s.offset) + s.size <= limit;
}

// What a complete head must look like, whatever the bytes were.
void check_complete(std::string_view bytes, const RequestHead& head) {
  FUZZ_CHECK(head.head_size > 0 && head.head_size <= bytes.size());
  FUZZ_CHECK(head.head_size <= http::kMaxHeadBytes);
  FUZZ_CHECK(bytes[head.head_size - 1] == '\n');
  FUZZ_CHECK(head.method.size > 0);
  for (Span s : {head.method, head.target, head.path, head.query}) {
    FUZZ_CHECK(span_within(s, head.head_size));
  }
  // Path and query are parts of the target.
  for (Span s : {head.path, head.query}) {
    FUZZ_CHECK(s.offset >= head.target.offset);
    FUZZ_CHECK(s.offset + s.size <= head.target.offset + head.target.size);
  }
  FUZZ_CHECK(head.version_major >= 0 && head.version_major <= 9);
  FUZZ_CHECK(head.version_minor >= 0 && head.version_minor <= 9);
  if (head.body == http::BodyKind::kLength) FUZZ_CHECK(head.content_length > 0);
  FUZZ_CHECK(!(head.expects_continue && head.unexpected_expectation));
}

void check_error(const HeadError& error) {
  static constexpr int kStatuses[] = {400, 431, 501, 505};
  FUZZ_CHECK(std::find(std::begin(kStatuses), std::end(kStatuses), error.status) !=
             std::end(kStatuses));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const fuzzcheck::SplitInput input = fuzzcheck::consume_split_input(provider);
  const std::string_view bytes(input.bytes);
  const std::vector<std::size_t>& cuts = input.cuts;

  // Whole.
  Verdict whole{};
  {
    HeadScan scan;
    whole.status = http::parse_head(bytes, scan, whole.error);
    whole.head = scan.head;
  }
  FUZZ_CHECK(whole.status != HeadStatus::kSilentClose);
  if (whole.status == HeadStatus::kComplete) check_complete(bytes, whole.head);
  if (whole.status == HeadStatus::kError) check_error(whole.error);

  // In pieces: the first verdict that is not "incomplete" stands, exactly as
  // the connection loop stops reading there.
  HeadScan scan;
  Verdict split{};
  split.status = HeadStatus::kIncomplete;
  for (std::size_t cut : cuts) {
    split.status = http::parse_head(bytes.substr(0, cut), scan, split.error);
    if (split.status != HeadStatus::kIncomplete) break;
  }
  if (split.status == HeadStatus::kIncomplete) {
    split.status = http::parse_head(bytes, scan, split.error);
  }
  split.head = scan.head;
  check_same(whole, split);

  // At the deadline no more bytes come: a decision is always made, and it is
  // the same one for a head that was already decided.
  Verdict late{};
  {
    HeadScan fresh;
    late.status = http::parse_head(bytes, fresh, late.error, true);
    late.head = fresh.head;
  }
  FUZZ_CHECK(late.status != HeadStatus::kIncomplete);
  if (late.status == HeadStatus::kError) check_error(late.error);
  if (whole.status != HeadStatus::kIncomplete) {
    check_same(whole, late);
  } else {
    // Resuming the piecewise scan at the deadline judges like a fresh one.
    Verdict resumed{};
    resumed.status = http::parse_head(bytes, scan, resumed.error, true);
    resumed.head = scan.head;
    check_same(late, resumed);
  }
  return 0;
}
