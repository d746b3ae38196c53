// The failure texts every account store answers with, letter for letter.
#pragma once

namespace auth {

inline constexpr char kRegisterFailed[] = "couldn't register user";
inline constexpr char kLoginFailed[] = "couldn't log user in";
inline constexpr char kNotLoggedIn[] = "you have to be logged in to do that";

}  // namespace auth
