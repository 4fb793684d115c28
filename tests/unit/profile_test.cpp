// Tests for choosing the profile: which spellings of the mode ask for native,
// which values of the switch allow it, and what each profile reports.
#include "profile/profile.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/unit/escaped.hpp"

namespace {

using profile::SidecarProfile;

// The wording is compared byte for byte, so a change to the note in the profile has to be made
// here too.
constexpr std::string_view kFallbackNote =
    "Harrowind Sidecar coordinator is installed; Waystride uses certificate-pinned "
    "HTTPS_TLS_RANGE until an audited native WebRTC/QUIC backend is enabled.";
constexpr std::string_view kNativeNote = "Audited native WebRTC/QUIC backend is enabled.";

using test_support::escaped;

// Copies the list into a vector, which gtest can compare and print in one step.
std::vector<std::string_view> transports(const SidecarProfile& p) {
  return {p.transports.begin(), p.transports.end()};
}

void expect_native(const SidecarProfile& p) {
  EXPECT_EQ(p.mode, "NATIVE_WEBRTC_QUIC");
  EXPECT_TRUE(p.native_ready);
  // Vectors compare element by element, so the order of the transports is checked as well as their
  // names, with HTTPS_TLS_RANGE last.
  EXPECT_EQ(transports(p),
            (std::vector<std::string_view>{"WEBRTC_QUIC", "DIRECT_QUIC", "WEBRTC_DATACHANNEL",
                                           "HTTPS_TLS_RANGE"}));
}

void expect_fallback(const SidecarProfile& p) {
  EXPECT_EQ(p.mode, "FALLBACK_COORDINATOR");
  EXPECT_FALSE(p.native_ready);
  EXPECT_EQ(transports(p), (std::vector<std::string_view>{"HTTPS_TLS_RANGE"}));
}

TEST(Profile, ModeSpellings) {
  struct Case {
    std::string mode;
    bool native;  // with the switch set to 1
  };
  // White space is trimmed at both ends, Unicode spaces included, but not inside the word. Only
  // ASCII letters are matched without regard to case: U+0130 and U+0131 do not count as "i", nor
  // do look-alike letters. The last case has an explicit length so that its zero byte is kept, and
  // that byte is not trimmed.
  const std::vector<Case> cases = {
      {"native", true},
      {"NATIVE", true},
      {"Native", true},
      {"nAtIvE", true},
      {" native ", true},
      {"\t\n\v\f\rnative\r\n", true},
      {"\xc2\xa0native\xe3\x80\x80", true},      // U+00A0, U+3000
      {"\xe2\x80\x83NATIVE\xe2\x80\xa8", true},  // U+2003, U+2028
      {"\xc2\x85native\xe1\x9a\x80", true},      // U+0085, U+1680
      {"fallback", false},
      {"", false},
      {"   ", false},
      {"natives", false},
      {"nat ive", false},
      {"native-", false},
      {"NAT\xc4\xb0VE", false},                 // U+0130 capital I with dot above
      {"nat\xc4\xb1ve", false},                 // U+0131 dotless i
      {"n\xd0\xb0tive", false},                 // Cyrillic а
      {"n\xd0\x90TIVE", false},                 // Cyrillic А
      {"nativ\xd0\xb5", false},                 // Cyrillic е
      {"\xe2\x80\x8bnative", false},            // U+200B is not white space
      {"\xef\xbb\xbfnative", false},            // U+FEFF neither
      {"\xef\xbd\x8e\xef\xbd\x81tive", false},  // full-width n, a
      {std::string("native\0", 7), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode: " + escaped(c.mode));
    // The switch is held at "1", so the mode alone decides the outcome.
    const SidecarProfile p = profile::resolve_profile(c.mode, 45678, std::string("1"));
    if (c.native) {
      expect_native(p);
    } else {
      expect_fallback(p);
    }
  }
}

TEST(Profile, SwitchMustBeExactlyOne) {
  // An unset switch and an empty one are separate cases, and both refuse. Unlike the mode, the
  // switch is not trimmed, so " 1" and "1\n" are refused, and it is not read as a number, so "01"
  // is refused too.
  const std::vector<std::optional<std::string>> refused = {
      std::nullopt,   "", "0", " 1", "1 ", "\t1", "1\n", "01", "11", "true", "yes",
      "\xef\xbc\x91",  // full-width 1
  };
  for (const auto& value : refused) {
    SCOPED_TRACE(value ? "value: \"" + escaped(*value) + "\"" : std::string("unset"));
    expect_fallback(profile::resolve_profile("native", 45678, value));
  }
  // The same mode and port with an exact "1" give native, which shows that the refusals above come
  // from the switch alone.
  expect_native(profile::resolve_profile("native", 45678, std::string("1")));
}

// Only a request for native makes the switch matter.
TEST(Profile, OtherModesIgnoreTheSwitch) {
  // Unknown words such as "auto" and "quic" are not errors; they end in the fallback like an empty
  // mode.
  for (const std::string_view mode : {"fallback", "FALLBACK", "", "auto", "quic"}) {
    SCOPED_TRACE(std::string(mode));
    expect_fallback(profile::resolve_profile(mode, 45678, std::string("1")));
  }
}

TEST(Profile, QuicPortCarriedUnchanged) {
  // -1 and 65536 lie outside the range of a real port, and the two 64-bit extremes would change if
  // the value were narrowed on the way. All must come back as given, so a caller cannot take the
  // returned port as checked.
  const std::vector<std::int64_t> ports = {45678,
                                           0,
                                           -1,
                                           65535,
                                           65536,
                                           std::numeric_limits<std::int64_t>::min(),
                                           std::numeric_limits<std::int64_t>::max()};
  for (const std::int64_t port : ports) {
    SCOPED_TRACE(port);
    // The three calls cover native allowed, native refused by the switch, and fallback asked for,
    // so the port does not depend on which profile is chosen.
    EXPECT_EQ(profile::resolve_profile("native", port, std::string("1")).quic_port, port);
    EXPECT_EQ(profile::resolve_profile("native", port, std::nullopt).quic_port, port);
    EXPECT_EQ(profile::resolve_profile("fallback", port, std::string("1")).quic_port, port);
  }
}

// The notes are checked here because expect_native and expect_fallback do not look at them.
TEST(Profile, Notes) {
  EXPECT_EQ(profile::profile_note(false), kFallbackNote);
  EXPECT_EQ(profile::profile_note(true), kNativeNote);
}

}  // namespace
