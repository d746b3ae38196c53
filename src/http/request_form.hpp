// The multipart/form-data form that the connection parses while it reads a request.
#pragma once

#include "http/http_message.hpp"
#include "http/multipart.hpp"

namespace http {

// When the request's Content-Type begins with multipart/form-data (letter case ignored) and names
// a boundary, its body came with a Content-Length above zero (`length_framed`), and it has no
// (or an empty) Content-Encoding, parses the body into `storage` and points `request.form` at
// it; otherwise sets `request.form` to null. kFailed when the body cannot be read as a form:
// `storage.reason` says why, and the request is refused with UnreadableFormText of it. `storage`
// belongs to the connection and must outlive the request's answer, as the body does; the form's
// values view the body.
enum class [[nodiscard]] FormStatus{
    kNone,    // the body is not one to parse as a form; `request.form` is null
    kParsed,  // `request.form` points at the parsed form
    kFailed,  // the body cannot be read as a form
};
FormStatus ParseFormWhileReading(Request& request, bool length_framed, MultipartResult& storage);

}  // namespace http
