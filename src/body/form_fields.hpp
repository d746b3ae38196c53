// Filling a record's fields from the name/value pairs of a URL-encoded or multipart form.
#pragma once

#include <string_view>

#include "body/body_fields.hpp"

namespace body {

// Sets the field whose form name equals `name` (ASCII letter case ignored) to `value`. A name
// that holds a dot, or that names no field, changes nothing. Called once per pair in the order
// sent, so the last value of a name counts.
void FillFormField(BodyFields fields, std::string_view name, std::string_view value);

}  // namespace body
