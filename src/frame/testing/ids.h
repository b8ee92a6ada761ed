// The user ids the server core's tests log in with: 27 characters, as the registry wants.
#pragma once

namespace tavmira::frame::testids {

inline constexpr const char* kOwner = "SYSTEMOWNER0000000000000000";
inline constexpr const char* kAlice = "ALICE0000000000000000000000";
inline constexpr const char* kBob = "BOB000000000000000000000000";

}  // namespace tavmira::frame::testids
