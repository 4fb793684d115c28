// The sidecar's operating profile, decided once at start-up from the
// requested mode and the native-ready switch in the environment, then only
// read (by any thread, without locks) for the life of the process.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace profile {

inline constexpr std::string_view kNativeReadyVariable = "ZOLV_HARROWIND_NATIVE_READY";

struct SidecarProfile {
  std::string_view mode;                         // "FALLBACK_COORDINATOR" or "NATIVE_WEBRTC_QUIC"
  bool native_ready = false;                     // true only for the native profile
  std::span<const std::string_view> transports;  // offered transports, in order
  std::int64_t quic_port = 0;                    // reported only; no socket is opened on it
};

// The note that describes the profile in force, chosen by native_ready.
std::string_view profile_note(bool native_ready);

// Decides the profile. The environment is consulted only when the trimmed
// mode equals "native" ignoring case; `native_ready_value` is the variable's
// value (nullopt when unset, which counts as empty).
SidecarProfile resolve_profile(std::string_view requested_mode, std::int64_t quic_port,
                               const std::optional<std::string>& native_ready_value);

// The same, reading the variable from the process environment when needed.
SidecarProfile resolve_profile(std::string_view requested_mode, std::int64_t quic_port);

}  // namespace profile
