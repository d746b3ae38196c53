// The three text fields of an account record, as the body decoders fill them in the fuzz targets.
#pragma once

#include <array>
#include <string>

#include "body/body_fields.hpp"

namespace fuzzing {

struct RecordFields {
  std::string username;
  std::string loginname;
  std::string password;
  const std::array<body::BodyField, 3> fields{{
      {"username", "Username", &username},
      {"loginname", "LoginName", &loginname},
      {"password", "Password", &password},
  }};

  RecordFields() = default;
  RecordFields(const RecordFields&) = delete;  // the fields point into this object
  RecordFields& operator=(const RecordFields&) = delete;

  body::BodyFields Span() const { return fields; }
};

}  // namespace fuzzing
