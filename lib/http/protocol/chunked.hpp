// Incremental decoder of a chunked request body, used to read past a body
// that no handler wants. Strict framing: chunk sizes in hexadecimal (at most
// sixteen digits), optional extensions (";name" or ";name=value", with
// optional blanks around ';' and '='), every line ended by CR LF,
// CR LF after each chunk's data, optional trailer fields, and a final empty
// line. Anything else is an error, and the connection is not reused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace http {

// True for the text that may follow a chunk size: nothing, or extensions
// ( BWS ";" BWS token [ BWS "=" BWS ( token / quoted-string ) ] )*.
bool valid_chunk_extension(std::string_view s);

class ChunkedDecoder {
 public:
  // Consumes bytes of the body from the front of `in` and returns how many it
  // took. It stops at the end of the body, so the bytes after it (a next,
  // pipelined request) are left untouched; it also stops on an error.
  std::size_t feed(std::string_view in);

  bool done() const { return state_ == State::kDone; }
  bool failed() const { return state_ == State::kError; }
  // Data bytes seen so far, chunk framing not counted.
  std::uint64_t data_bytes() const { return data_bytes_; }

 private:
  enum class State {
    kSize,         // hex digits of a chunk size
    kExtension,    // after the digits: blanks, ';' and extensions, up to CR
    kSizeLf,       // CR seen at the end of a size line
    kData,         // chunk data
    kDataCr,       // CR expected after chunk data
    kDataLf,       // LF expected after chunk data
    kTrailer,      // inside a trailer line (or at the start of the final empty line)
    kTrailerLf,    // CR seen at the end of a trailer line
    kDone,
    kError,
  };
  State state_ = State::kSize;
  std::uint64_t chunk_left_ = 0;
  std::uint64_t data_bytes_ = 0;
  unsigned digits_ = 0;
  std::size_t line_length_ = 0;   // bytes in the current size or trailer line
  std::string extension_;         // what follows the size digits, checked at the line's end
  std::size_t trailer_bytes_ = 0; // all trailer bytes, bounded
};

}  // namespace http
