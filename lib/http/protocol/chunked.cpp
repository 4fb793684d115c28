// The chunked body decoder (chunked.hpp): size lines, extensions, data,
// and the trailer, fed in pieces as they arrive.
#include "lib/http/protocol/chunked.hpp"

#include "lib/http/protocol/head.hpp"

namespace http {

namespace {

// Reads past a chunked body with a state machine that handles framing byte by byte and takes chunk
// data in runs. All progress lives in the decoder's members, so input may be split anywhere, even
// between CR and LF. Extension text is collected and checked as a whole at the line's CR. Trailer
// lines are only measured, and a zero-size chunk leads to them instead of to data.
constexpr std::size_t kMaxLineBytes = 4096;
constexpr std::size_t kMaxTrailerBytes = 64 * 1024;

}  // namespace

// Each pass takes one extension and must start at a ';' after optional blanks, so blanks with
// nothing after them are refused, while empty text passes.
bool valid_chunk_extension(std::string_view s) {
  std::size_t i = 0;
  auto skip_blanks = [&] {
    while (i < s.size() && is_blank(s[i])) ++i;
  };
  auto token = [&] {
    std::size_t start = i;
    while (i < s.size() && is_token_char(static_cast<unsigned char>(s[i]))) ++i;
    return i > start;
  };
  while (i < s.size()) {
    skip_blanks();
    if (i == s.size() || s[i] != ';') return false;
    ++i;
    skip_blanks();
    if (!token()) return false;
    std::size_t before_blanks = i;
    skip_blanks();
    if (i < s.size() && s[i] == '=') {
      ++i;
      skip_blanks();
      if (i < s.size() && s[i] == '"') {
        ++i;
        for (;;) {
          if (i == s.size()) return false;
          unsigned char c = static_cast<unsigned char>(s[i]);
          if (c == '"') break;
          if (c == '\\') {
            // Step onto the escaped byte, so that an escaped quote does not end the string.
            if (++i == s.size()) return false;
            c = static_cast<unsigned char>(s[i]);
            if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
          } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
            return false;
          }
          ++i;
        }
        ++i;
      } else if (!token()) {
        return false;
      }
    } else {
      // Without '=', the blanks go back to the next pass: ";a ;b" passes, but ";a b" fails there
      // because 'b' is not ';'.
      i = before_blanks;
      if (i < s.size() && s[i] != ';' && !is_blank(s[i])) return false;
    }
  }
  return true;
}

// A byte that causes an error is not counted in the result, since those branches leave the switch
// before advancing i.
std::size_t ChunkedDecoder::feed(std::string_view in) {
  std::size_t i = 0;
  while (i < in.size() && state_ != State::kDone && state_ != State::kError) {
    char c = in[i];
    switch (state_) {
      case State::kSize: {
        int d = hex_value(c);
        if (d >= 0) {
          // Sixteen hex digits just fill the 64 bits of chunk_left_; leading zeros count too. "1a"
          // gives 1 * 16 + 10 = 26.
          if (++digits_ > 16) {
            state_ = State::kError;
            break;
          }
          chunk_left_ = chunk_left_ * 16 + static_cast<unsigned>(d);
          ++line_length_;
          ++i;
        } else if (digits_ == 0) {
          state_ = State::kError;
        } else {
          // The byte is not consumed here; kExtension looks at it again, as it may already be the
          // CR.
          extension_.clear();
          state_ = State::kExtension;
        }
        break;
      }
      case State::kExtension:
        if (c == '\r') {
          if (!valid_chunk_extension(extension_)) {
            state_ = State::kError;
            break;
          }
          std::string().swap(extension_);
          // line_length_ still includes the size digits, so digits and extension share one limit.
          state_ = State::kSizeLf;
        } else if (c == '\n' || ++line_length_ > kMaxLineBytes) {
          state_ = State::kError;
          break;
        } else {
          extension_.push_back(c);
        }
        ++i;
        break;
      case State::kSizeLf:
        if (c != '\n') {
          state_ = State::kError;
          break;
        }
        ++i;
        digits_ = 0;
        // The trailer needs this zero to recognise an empty line.
        line_length_ = 0;
        state_ = chunk_left_ == 0 ? State::kTrailer : State::kData;
        break;
      case State::kData: {
        std::size_t take = in.size() - i;
        // chunk_left_ is above zero in this state, so each pass takes at least one byte.
        if (take > chunk_left_) take = static_cast<std::size_t>(chunk_left_);
        chunk_left_ -= take;
        data_bytes_ += take;
        i += take;
        if (chunk_left_ == 0) state_ = State::kDataCr;
        break;
      }
      case State::kDataCr:
        if (c != '\r') {
          state_ = State::kError;
          break;
        }
        ++i;
        state_ = State::kDataLf;
        break;
      case State::kDataLf:
        if (c != '\n') {
          state_ = State::kError;
          break;
        }
        ++i;
        state_ = State::kSize;
        break;
      case State::kTrailer:
        // CR is not counted, so a line holding nothing else still has length zero at its LF.
        if (c == '\r') {
          state_ = State::kTrailerLf;
        } else if (c == '\n' || ++trailer_bytes_ > kMaxTrailerBytes ||
                   ++line_length_ > kMaxLineBytes) {
          state_ = State::kError;
          break;
        }
        ++i;
        break;
      case State::kTrailerLf:
        if (c != '\n') {
          state_ = State::kError;
          break;
        }
        ++i;
        // An empty line ends the body; any other line was a trailer field.
        state_ = line_length_ == 0 ? State::kDone : State::kTrailer;
        line_length_ = 0;
        break;
      case State::kDone:
      case State::kError:
        break;
    }
  }
  return i;
}

}  // namespace http
