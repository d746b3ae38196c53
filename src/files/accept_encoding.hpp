// Whether an Accept-Encoding value asks for gzip, by the service's own narrow rule.
#pragma once

#include <string_view>

namespace files {

// True when the first place where the four lower-case letters "gzip" occur in `value` is at its
// start or right after a space, and is followed by a "," or the end of the value. Quality values
// are not read: "gzip;q=0" is not gzip, "deflate,gzip" is not either, "gzip, br" is. Pure.
bool AcceptsGzip(std::string_view value);

}  // namespace files
