#include "body/json_body.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace body {
namespace {

using Json = nlohmann::json;

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

const BodyField* SelectField(BodyFields fields, std::string_view key) {
  for (const BodyField& field : fields) {
    if (field.json_key == key) return &field;
  }
  for (const BodyField& field : fields) {
    if (EqualsIgnoringAsciiCase(field.json_key, key)) return &field;
  }
  return nullptr;
}

// Sees the document as a stream of events. Only the members of a top-level object matter; any
// deeper value is skipped. A wrong value type is noted and parsing goes on, so that a syntax
// fault later in the text is the one reported.
class FieldFiller final : public nlohmann::json_sax<Json> {
 public:
  explicit FieldFiller(BodyFields fields) : fields_(fields) {}

  bool null() override { return Scalar(nullptr, nullptr); }
  bool boolean(bool) override { return Scalar("a boolean", nullptr); }
  bool number_integer(number_integer_t) override { return Scalar("a number", nullptr); }
  bool number_unsigned(number_unsigned_t) override { return Scalar("a number", nullptr); }
  bool number_float(number_float_t, const string_t&) override {
    return Scalar("a number", nullptr);
  }
  bool string(string_t& value) override { return Scalar("a string", &value); }
  bool binary(binary_t&) override { return Scalar("binary data", nullptr); }

  bool start_object(std::size_t) override { return StartContainer("an object", true); }
  bool end_object() override { return EndContainer(); }
  bool start_array(std::size_t) override { return StartContainer("an array", false); }
  bool end_array() override { return EndContainer(); }

  bool key(string_t& key) override {
    if (depth_ == 1 && top_is_object_) selected_ = SelectField(fields_, key);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    syntax_position_ = position;
    syntax_failed_ = true;
    return false;
  }

  bool syntax_failed() const { return syntax_failed_; }
  std::size_t syntax_position() const { return syntax_position_; }
  bool value_complete() const { return value_complete_; }
  const std::string& type_error() const { return type_error_; }

 private:
  // A string, null or other scalar value. `text` is set for strings only.
  bool Scalar(const char* kind, string_t* text) {
    if (depth_ == 0) {
      // A top-level null fills nothing; any other top-level scalar is not a record.
      if (kind != nullptr) NoteTypeError(std::string("JSON body must be an object, not ") + kind);
      value_complete_ = true;
    } else if (depth_ == 1 && top_is_object_ && selected_ != nullptr) {
      if (text != nullptr) {
        *selected_->target = std::move(*text);
      } else if (kind != nullptr) {
        FieldTypeError(kind);
      }
      selected_ = nullptr;
    }
    return true;
  }

  bool StartContainer(const char* kind, bool object) {
    if (depth_ == 0) {
      top_is_object_ = object;
      if (!object) NoteTypeError(std::string("JSON body must be an object, not ") + kind);
    } else if (depth_ == 1 && top_is_object_ && selected_ != nullptr) {
      FieldTypeError(kind);
      selected_ = nullptr;
    }
    ++depth_;
    return true;
  }

  bool EndContainer() {
    if (--depth_ == 0) value_complete_ = true;
    return true;
  }

  void FieldTypeError(const char* kind) {
    NoteTypeError("JSON value of \"" + std::string(selected_->json_key) +
                  "\" must be a string, not " + kind);
  }
  void NoteTypeError(std::string text) {
    if (type_error_.empty()) type_error_ = std::move(text);
  }

  BodyFields fields_;
  std::size_t depth_ = 0;
  bool top_is_object_ = false;
  const BodyField* selected_ = nullptr;
  bool value_complete_ = false;
  bool syntax_failed_ = false;
  std::size_t syntax_position_ = 0;
  std::string type_error_;
};

std::string DescribeByte(unsigned char byte) {
  char text[16];
  if (byte >= 0x20 && byte < 0x7f) {
    std::snprintf(text, sizeof text, "character '%c'", byte);
  } else {
    std::snprintf(text, sizeof text, "byte 0x%02x", byte);
  }
  return text;
}

}  // namespace

web::Error DecodeJsonBody(std::string_view text, BodyFields fields) {
  FieldFiller filler(fields);
  try {
    Json::sax_parse(text.begin(), text.end(), &filler, nlohmann::json::input_format_t::json,
                    /*strict=*/true);
  } catch (const std::exception&) {
    return web::Error::Plain("invalid JSON");
  }
  if (filler.syntax_failed()) {
    // The reader reports the count of characters it read, the faulty one included; past the
    // end means the text stopped inside the value.
    std::size_t position = filler.syntax_position();
    if (position > text.size() || position == 0) {
      return web::Error::Plain("unexpected end of JSON input");
    }
    std::size_t offset = position - 1;
    std::string where = " at offset " + std::to_string(offset);
    std::string what = DescribeByte(static_cast<unsigned char>(text[offset]));
    if (filler.value_complete()) {
      return web::Error::Plain("invalid " + what + " after top-level JSON value" + where);
    }
    return web::Error::Plain("invalid " + what + " in JSON" + where);
  }
  if (!filler.type_error().empty()) return web::Error::Plain(filler.type_error());
  return web::Error();
}

}  // namespace body
