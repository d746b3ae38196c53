// multipart/form-data bodies (RFC 7578 over the framing of RFC 2046 5.1): the boundary named by a
// Content-Type, and a parser of a complete body held in memory. No I/O: bytes in, a form out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// One part of a form.
struct MultipartField {
  std::string name;        // the "name" parameter of the part's Content-Disposition, unquoted
  std::string_view value;  // the part's content: a view into the parsed body
  bool is_file = false;    // the Content-Disposition carries a "filename" parameter
};

// A parsed form: its parts in the order sent. Values view the body it was parsed from, which must
// outlive the form. Parts without a form-data name are not listed.
struct MultipartForm {
  std::vector<MultipartField> fields;
};

// The "boundary" parameter of a Content-Type value: the text after "boundary=" up to the next
// ";" (or the end), trailing spaces and tabs dropped, one pair of surrounding double quotes
// removed. The parameter name is matched ignoring letter case, among the parameters after the
// media type. Nothing when there is no such parameter or its value is empty. The view points into
// `content_type`.
std::optional<std::string_view> MultipartBoundary(std::string_view content_type);

// True when `content_type` begins with "multipart/form-data" (letter case ignored).
bool IsMultipartFormData(std::string_view content_type);

enum class MultipartStatus {
  kDone,    // the body is a form: `form` holds its parts
  kFailed,  // the body cannot be read as a form; `reason` says why and `form` means nothing
};

// The outcome of ParseMultipartForm.
struct [[nodiscard]] MultipartResult {
  MultipartStatus status = MultipartStatus::kDone;
  MultipartForm form;
  std::string_view reason;  // kFailed: a fixed text, e.g. "the closing boundary is missing"
};

// Parses a complete multipart body delimited by `boundary` (non-empty). A preamble before the
// first delimiter and an epilogue after the closing one are ignored. Lines end with CRLF; the
// closing delimiter must be present. Each part needs a header block (possibly empty) ended by an
// empty line; header lines are "name: value". Pure: safe to call from any thread.
MultipartResult ParseMultipartForm(std::string_view body, std::string_view boundary);

// The text a body that cannot be read as a form is refused with:
// "cannot read multipart/form-data body: " + `reason`.
std::string UnreadableFormText(std::string_view reason);

}  // namespace http
