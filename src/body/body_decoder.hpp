// Decoding of an account request body into a record's fields, chosen by its Content-Type.
#pragma once

#include <string>
#include <string_view>

#include "body/body_fields.hpp"
#include "http/http_message.hpp"
#include "web/error.hpp"

namespace body {

// The media type that chooses the form: lower case, a structured-syntax suffix ("+json") standing
// for the whole subtype, cut at the first ";". Nothing is trimmed.
std::string MediaTypeOf(std::string_view content_type);

// Fills `fields` (all empty on entry) from the request's body by the form its media type names:
// JSON, URL-encoded, multipart or XML. Any other media type gives the status error 422
// "Unprocessable Entity". A failure leaves the fields in an unspecified state; the caller drops
// the record.
web::Error DecodeBody(const http::Request& request, BodyFields fields);

}  // namespace body
