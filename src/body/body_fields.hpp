// The fields of a record that a request body fills, as the body decoders see them.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace body {

struct BodyField {
  std::string_view json_key;  // JSON key ("loginname"); matched exactly first, then ignoring case
  std::string_view name;      // form name, letter case ignored, and XML element, case counts
                              // ("LoginName")
  std::string* target;        // where the decoded text goes
};

using BodyFields = std::span<const BodyField>;

}  // namespace body
