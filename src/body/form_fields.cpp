#include "body/form_fields.hpp"

#include <string>

#include "base/ascii.hpp"

namespace body {
namespace {

using ascii::EqualsIgnoreCase;
using ascii::Lower;

}  // namespace

void FillFormField(BodyFields fields, std::string_view name, std::string_view value) {
  // A dotted name is a path into a nested record; these records have none.
  if (name.find('.') != std::string_view::npos) return;
  for (const BodyField& field : fields) {
    if (EqualsIgnoreCase(field.name, name)) {
      field.target->assign(value);
      return;
    }
  }
}

}  // namespace body
