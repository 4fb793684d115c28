// The operating profile (profile.hpp): the requested mode and the
// native-ready switch decide the profile and its note.
#include "profile/profile.hpp"

#include <array>

#include "lib/os/os.hpp"
#include "lib/text/text.hpp"

namespace profile {

namespace {

constexpr std::array<std::string_view, 1> kFallbackTransports = {"HTTPS_TLS_RANGE"};
// HTTPS_TLS_RANGE stays last: it is what every client can fall back to.
constexpr std::array<std::string_view, 4> kNativeTransports = {
    "WEBRTC_QUIC", "DIRECT_QUIC", "WEBRTC_DATACHANNEL", "HTTPS_TLS_RANGE"};

SidecarProfile make(bool native, std::int64_t quic_port) {
  SidecarProfile p;
  p.native_ready = native;
  p.mode = native ? "NATIVE_WEBRTC_QUIC" : "FALLBACK_COORDINATOR";
  // Both arms are converted to spans because arrays of different lengths have no common type.
  p.transports = native ? std::span<const std::string_view>(kNativeTransports)
                        : std::span<const std::string_view>(kFallbackTransports);
  p.quic_port = quic_port;
  return p;
}

bool native_requested(std::string_view requested_mode) {
  return text::equal_fold(text::trim_space(requested_mode), "native");
}

}  // namespace

std::string_view profile_note(bool native_ready) {
  return native_ready ? "Audited native WebRTC/QUIC backend is enabled."
                      : "Harrowind Sidecar coordinator is installed; Waystride uses "
                        "certificate-pinned HTTPS_TLS_RANGE until an audited native WebRTC/QUIC "
                        "backend is enabled.";
}

SidecarProfile resolve_profile(std::string_view requested_mode, std::int64_t quic_port,
                               const std::optional<std::string>& native_ready_value) {
  if (!native_requested(requested_mode)) return make(false, quic_port);
  // The switch is compared untrimmed: only the exact one-character value 1.
  bool ready = native_ready_value && text::equal_fold(*native_ready_value, "1");
  return make(ready, quic_port);
}

SidecarProfile resolve_profile(std::string_view requested_mode, std::int64_t quic_port) {
  if (!native_requested(requested_mode)) return make(false, quic_port);
  // The temporary string supplies the terminating NUL that a string_view doesn't promise, and it
  // lives until the call ends.
  return resolve_profile(requested_mode, quic_port,
                         os::env_utf8(std::string(kNativeReadyVariable).c_str()));
}

}  // namespace profile
