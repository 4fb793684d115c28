// What the io_uring engine's files share: the tags its operations carry
// as user data.
#pragma once

#include <cstdint>
#include <system_error>

namespace http::serving::uring_ops {

// What a completion belongs to, in the low byte of its user data; the
// connection's id and generation are above it, so that completions of a
// closed connection are known for what they are when its id is reused.
enum Op : std::uint8_t { kAcceptOp = 1, kRecvOp, kSendOp, kCopyOp, kCancelOp, kTimerOp, kPollOp };

// The generation bits a tag carries, between the op's byte and the id: a
// generation is compared with a tag's only through this mask.
inline constexpr std::uint32_t kGenMask = 0xffffffu;

inline std::uint64_t tag(Op op, std::uint32_t id = 0, std::uint32_t gen = 0) {
  return (std::uint64_t{id} << 32) | (std::uint64_t{gen & kGenMask} << 8) | op;
}
inline Op op_of(std::uint64_t user_data) { return static_cast<Op>(user_data & 0xff); }
inline std::uint32_t id_of(std::uint64_t user_data) {
  return static_cast<std::uint32_t>(user_data >> 32);
}
inline std::uint32_t gen_of(std::uint64_t user_data) {
  return static_cast<std::uint32_t>(user_data >> 8) & kGenMask;
}

inline std::error_code errno_code(int value) {
  return std::error_code(value, std::system_category());
}

}  // namespace http::serving::uring_ops
