// The chunked body decoder on arbitrary bytes: it never takes more than it is
// given, stops only at the end of the body or on an error, and decodes the
// same way however the bytes are cut into reads.
//
// Input layout as for the head target: body bytes, then cut offsets and
// their count consumed from the end.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <vector>

#include "fuzz/check.hpp"
#include "lib/http/protocol/chunked.hpp"

namespace {

struct Outcome {
  std::size_t consumed = 0;
  bool done = false;
  bool failed = false;
  std::uint64_t data_bytes = 0;
};

// Feeds `body` in the pieces `cuts` give, handing the decoder again whatever
// it left, as the connection loop does with the bytes of a later read.
Outcome decode(std::string_view body, const std::vector<std::size_t>& cuts) {
  http::ChunkedDecoder decoder;
  std::size_t pos = 0;
  auto feed = [&](std::size_t end) {
    std::string_view piece = body.substr(pos, end - pos);
    std::size_t used = decoder.feed(piece);
    FUZZ_CHECK(used <= piece.size());
    FUZZ_CHECK(!(decoder.done() && decoder.failed()));
    // It stops early only at the end of the body or on an error.
    if (used < piece.size()) FUZZ_CHECK(decoder.done() || decoder.failed());
    pos += used;
  };
  for (std::size_t cut : cuts) {
    if (cut < pos) continue;
    feed(cut);
    if (decoder.done() || decoder.failed()) break;
  }
  if (!decoder.done() && !decoder.failed()) feed(body.size());
  FUZZ_CHECK(decoder.data_bytes() <= pos);
  // A body ends with the empty line after the last chunk or trailer.
  if (decoder.done()) FUZZ_CHECK(pos >= 5 && body.substr(pos - 2, 2) == "\r\n");
  // Feeding nothing changes nothing.
  if (decoder.done() || decoder.failed()) FUZZ_CHECK(decoder.feed(body.substr(pos)) == 0);
  return {pos, decoder.done(), decoder.failed(), decoder.data_bytes()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const fuzzcheck::SplitInput input = fuzzcheck::consume_split_input(provider);
  const std::string_view body(input.bytes);
  const std::vector<std::size_t>& cuts = input.cuts;

  Outcome whole = decode(body, {});
  Outcome split = decode(body, cuts);
  FUZZ_CHECK(whole.consumed == split.consumed);
  FUZZ_CHECK(whole.done == split.done);
  FUZZ_CHECK(whole.failed == split.failed);
  FUZZ_CHECK(whole.data_bytes == split.data_bytes);
  return 0;
}
