// Decoding of a JSON request body into a record's text fields.
#pragma once

#include <string_view>

#include "body/body_fields.hpp"
#include "web/error.hpp"

namespace body {

// Fills `fields` from `text`, which must hold exactly one JSON value (RFC 8259) and nothing
// around it but white space: a UTF-8 byte-order mark is not white space, and a zero byte is a
// fault wherever it stands. An object's keys select fields by their JSON key, the exact key first,
// else ignoring ASCII letter case; keys that select no field are ignored, and their values are
// only checked for syntax (a number too large for a double and a lone UTF-16 surrogate escape are
// valid JSON); when a key comes twice the later value counts. A selected field's value must be a
// string (escapes decoded) or null (the field is left as it is). A top-level null fills nothing.
//
// Failures are plain errors: "unexpected end of JSON input" when the text ends before the value
// does (an empty body included); otherwise a description of the first syntax fault with its byte
// offset, of a top-level value that is not an object, or of a field value that is not a string or
// that holds a lone surrogate escape (which no UTF-8 text can carry). A syntax fault anywhere is
// reported before a wrong value. On failure the fields hold what was decoded so far; callers drop
// the record.
web::Error DecodeJsonBody(std::string_view text, BodyFields fields);

}  // namespace body
