// Reading comma-separated token lists in header values (Connection, Upgrade).
#pragma once

#include <string_view>

namespace web {

// True when `value`, read as a list of tokens separated by ",", holds `token` (ASCII letters
// compared without regard to case). The list is read from the start and reading stops with "no"
// at the first item that is not a bare token: an empty item (", Upgrade"), a token followed by
// anything but optional spaces or tabs and a "," ("Upgrade; x", "Upgrade foo"). Token characters
// are the tchar set of RFC 9110 5.6.2. Pure; any thread.
bool HeaderHasToken(std::string_view value, std::string_view token);

// True for the characters of RFC 9110 5.6.2 "tchar".
bool IsTokenChar(char c);

}  // namespace web
