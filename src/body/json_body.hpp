// Decoding of a JSON request body into a record's text fields.
#pragma once

#include <string_view>

#include "body/body_fields.hpp"
#include "web/error.hpp"

namespace body {

// Fills `fields` from `text`, which must hold exactly one JSON value and nothing after it but
// white space. An object's keys select fields by their JSON key, the exact key first, else
// ignoring ASCII letter case; keys that select no field are ignored whatever their value; when a
// key comes twice the later value counts. A selected field's value must be a string (escapes
// decoded) or null (the field is left as it is). A top-level null fills nothing.
//
// Failures are plain errors: "unexpected end of JSON input" when the text ends before the value
// does (an empty body included); otherwise a description of the fault with its byte offset, of
// a top-level value that is not an object, or of a field value that is not a string. A syntax
// fault anywhere is reported before a wrong value type. On failure the fields hold what was
// decoded so far; callers drop the record.
web::Error DecodeJsonBody(std::string_view text, BodyFields fields);

}  // namespace body
