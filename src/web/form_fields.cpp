#include "web/form_fields.hpp"

#include <string>

namespace web {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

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

}  // namespace web
