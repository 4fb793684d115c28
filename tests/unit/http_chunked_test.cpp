// Tests for the chunked body decoder: strict framing, extensions and
// trailers, stopping exactly at the body's end, and the same verdict however
// the body is split between calls.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "lib/http/protocol/chunked.hpp"
#include "tests/unit/escaped.hpp"

namespace {

using http::ChunkedDecoder;

using test_support::escaped;

// Feeds `body` in pieces of `piece` bytes (0: all at once) the way a
// connection does: the bytes a call did not take are offered again with the
// next piece. Returns the bytes consumed in total.
std::size_t feed_in_pieces(ChunkedDecoder& d, std::string_view body, std::size_t piece) {
  std::string pending;
  std::size_t consumed = 0;
  std::size_t next = 0;
  while (next < body.size() && !d.done() && !d.failed()) {
    const std::size_t n = piece == 0 ? body.size() - next : std::min(piece, body.size() - next);
    pending.append(body.substr(next, n));
    next += n;
    const std::size_t took = d.feed(pending);
    EXPECT_LE(took, pending.size());
    pending.erase(0, took);
    consumed += took;
  }
  return consumed;
}

struct ValidCase {
  std::string body;
  std::uint64_t data_bytes;
};

std::string long_extension(std::size_t count) {
  std::string s = "5";
  for (std::size_t i = 0; i < count; ++i) s += ";a";
  return s + "\r\nhello\r\n0\r\n\r\n";
}

const std::vector<ValidCase>& valid_cases() {
  static const std::vector<ValidCase> kCases = {
      {"5\r\nhello\r\n0\r\n\r\n", 5},
      {"0\r\n\r\n", 0},
      {"2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n", 5},
      {"A\r\n0123456789\r\n0\r\n\r\n", 10},
      {"a\r\n0123456789\r\n0\r\n\r\n", 10},
      {"1F\r\n" + std::string(31, 'x') + "\r\n0\r\n\r\n", 31},
      {"1f\r\n" + std::string(31, 'x') + "\r\n0\r\n\r\n", 31},
      {"0000000000000005\r\nhello\r\n0\r\n\r\n", 5},  // sixteen digits
      {"4\r\n\r\n\r\n\r\n0\r\n\r\n", 4},              // data that looks like framing
      {"5\r\n0\r\n\r\n\r\n0\r\n\r\n", 5},
      // Extensions.
      {"5;a\r\nhello\r\n0\r\n\r\n", 5},
      {"5;a=b\r\nhello\r\n0\r\n\r\n", 5},
      {"5;a=\"q d\"\r\nhello\r\n0\r\n\r\n", 5},
      {"5;a=\"\"\r\nhello\r\n0\r\n\r\n", 5},
      {"5;a=\"q\\\"d\"\r\nhello\r\n0\r\n\r\n", 5},
      {"5 ; a = b\r\nhello\r\n0\r\n\r\n", 5},
      {"5\t;\ta\t=\tb\r\nhello\r\n0\r\n\r\n", 5},
      {"5;a;b=c;d=\"e\"\r\nhello\r\n0\r\n\r\n", 5},
      {"5;!#$%&'*+-.^_`|~=x\r\nhello\r\n0\r\n\r\n", 5},
      {"0;last=1\r\n\r\n", 0},
      {long_extension(1900), 5},  // a long size line, under the limit
      // Trailers.
      {"0\r\nX: y\r\n\r\n", 0},
      {"5\r\nhello\r\n0\r\nX: y\r\nChecksum: abc\r\n\r\n", 5},
  };
  return kCases;
}

TEST(HttpChunked, ValidBodiesInAnyPieces) {
  for (const ValidCase& c : valid_cases()) {
    for (const std::size_t piece :
         {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
      SCOPED_TRACE(escaped(c.body) + " in pieces of " + std::to_string(piece));
      ChunkedDecoder d;
      EXPECT_EQ(feed_in_pieces(d, c.body, piece), c.body.size());
      EXPECT_TRUE(d.done());
      EXPECT_FALSE(d.failed());
      EXPECT_EQ(d.data_bytes(), c.data_bytes);
    }
  }
}

// The decoder takes the body and nothing more, so a pipelined request after
// it stays for the next parse; and once done it takes no further bytes.
TEST(HttpChunked, StopsExactlyAtTheBodysEnd) {
  const std::string next = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  for (const ValidCase& c : valid_cases()) {
    SCOPED_TRACE(escaped(c.body));
    ChunkedDecoder d;
    EXPECT_EQ(d.feed(c.body + next), c.body.size());
    EXPECT_TRUE(d.done());
    EXPECT_EQ(d.feed(next), 0u);
    EXPECT_TRUE(d.done());
    EXPECT_EQ(d.data_bytes(), c.data_bytes);

    // The same, one byte at a time: the byte after the end is refused.
    ChunkedDecoder bytewise;
    for (std::size_t i = 0; i < c.body.size(); ++i) {
      ASSERT_FALSE(bytewise.done()) << "done early at byte " << i;
      ASSERT_EQ(bytewise.feed(std::string_view(c.body).substr(i, 1)), 1u) << "byte " << i;
    }
    EXPECT_TRUE(bytewise.done());
    EXPECT_EQ(bytewise.feed("G"), 0u);
  }
}

TEST(HttpChunked, UnfinishedBodyIsNeitherDoneNorFailed) {
  const std::vector<std::string> cases = {
      "",
      "5",
      "5\r",
      "5\r\n",
      "5\r\nhel",
      "5\r\nhello",
      "5\r\nhello\r",
      "5\r\nhello\r\n",
      "5\r\nhello\r\n0\r\n",
      "5\r\nhello\r\n0\r\n\r",
      "5;a=\"q",
      "0\r\nX: y\r\n",
  };
  for (const std::string& body : cases) {
    SCOPED_TRACE(escaped(body));
    ChunkedDecoder d;
    EXPECT_EQ(d.feed(body), body.size());
    EXPECT_FALSE(d.done());
    EXPECT_FALSE(d.failed());
  }
  // The largest size is still a size: its data simply has not all arrived.
  ChunkedDecoder d;
  EXPECT_EQ(d.feed("ffffffffffffffff\r\nabc"), 21u);
  EXPECT_FALSE(d.done());
  EXPECT_FALSE(d.failed());
  EXPECT_EQ(d.data_bytes(), 3u);
}

TEST(HttpChunked, MalformedFramingFails) {
  const std::vector<std::string> cases = {
      // Bare LF wherever CR LF belongs.
      "5\nhello\r\n0\r\n\r\n", "5;a\nhello\r\n0\r\n\r\n", "5\r\nhello\n0\r\n\r\n",
      "5\r\nhello\r\n0\n\r\n", "5\r\nhello\r\n0\r\n\n", "0\r\nX: y\n\r\n",
      // CR not followed by LF.
      "5\r\rhello\r\n0\r\n\r\n", "0\r\n\rX",
      // The data is not followed by CR LF.
      "5\r\nhelloX\r\n0\r\n\r\n", "5\r\nhello\rX", "3\r\nhello\r\n0\r\n\r\n",
      // Chunk sizes.
      "0x5\r\nhello\r\n0\r\n\r\n", "+5\r\nhello\r\n0\r\n\r\n", "-1\r\nx\r\n0\r\n\r\n",
      " 5\r\nhello\r\n0\r\n\r\n", "\r\nhello\r\n0\r\n\r\n", ";a\r\nhello\r\n0\r\n\r\n",
      "g\r\nhello\r\n0\r\n\r\n", "5 5\r\nhello\r\n0\r\n\r\n",
      "00000000000000005\r\nhello\r\n0\r\n\r\n",  // seventeen digits
      "5 \r\nhello\r\n0\r\n\r\n", "5\t\r\nhello\r\n0\r\n\r\n",
      // Extensions.
      "5;\r\nhello\r\n0\r\n\r\n", "5;a b\r\nhello\r\n0\r\n\r\n", "5;=b\r\nhello\r\n0\r\n\r\n",
      "5;a=\r\nhello\r\n0\r\n\r\n", "5;a=b c\r\nhello\r\n0\r\n\r\n",
      "5;a=\"q\r\nhello\r\n0\r\n\r\n", "5;a@b\r\nhello\r\n0\r\n\r\n", "5a;\r\n",
      "5;a\x01\r\nhello\r\n0\r\n\r\n", "5;a=\x01\r\nhello\r\n0\r\n\r\n",
      "5;a=\"\x01\"\r\nhello\r\n0\r\n\r\n", "5;a=\"\x7f\"\r\nhello\r\n0\r\n\r\n",
      "5;a\x7f\r\nhello\r\n0\r\n\r\n",
      long_extension(2100),  // a size line over 4096 bytes
  };
  for (const std::string& body : cases) {
    for (const std::size_t piece : {std::size_t{0}, std::size_t{1}}) {
      SCOPED_TRACE(escaped(body.substr(0, 64)) + " in pieces of " + std::to_string(piece));
      ChunkedDecoder d;
      feed_in_pieces(d, body, piece);
      EXPECT_TRUE(d.failed());
      EXPECT_FALSE(d.done());
      // A failed decoder takes nothing more.
      EXPECT_EQ(d.feed("0\r\n\r\n"), 0u);
      EXPECT_TRUE(d.failed());
    }
  }
}

TEST(HttpChunked, OverlongSizeLineFailsBeforeItsEnd) {
  // A size line that never ends is refused once it passes the limit rather
  // than buffered without bound.
  ChunkedDecoder d;
  std::string line = "5";
  while (line.size() < 8192) line += ";a";
  d.feed(line);
  EXPECT_TRUE(d.failed());
}

TEST(HttpChunked, ValidChunkExtension) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},           {";a", true},     {";a=b", true},        {";a=\"q d\"", true},
      {" ; a = b", true},   {";a;b", true},   {";a=\"\\\\\"", true}, {";a=\"\xc3\xa9\"", true},
      {";", false},         {" ", false},     {"a", false},          {";a b", false},
      {";a=", false},       {";a=\"", false}, {";a=\"x\\\"", false}, {";a=b=c", false},
      {";a=\"x\"y", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(escaped(c.text));
    EXPECT_EQ(http::valid_chunk_extension(c.text), c.valid);
  }
}

}  // namespace
