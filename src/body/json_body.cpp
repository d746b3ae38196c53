#include "body/json_body.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/ascii.hpp"

#include "base/ascii.hpp"

namespace body {
namespace {

using Json = nlohmann::json;

const BodyField* SelectField(BodyFields fields, std::string_view key) {
  for (const BodyField& field : fields) {
    if (field.json_key == key) return &field;
  }
  for (const BodyField& field : fields) {
    if (ascii::EqualsIgnoreCase(field.json_key, key)) return &field;
  }
  return nullptr;
}

// Hands the text to the library's lexer byte by byte, with a few bytes changed so that the lexer
// judges them as JSON does. No change alters the length, so every offset the lexer reports is an
// offset into the text, and a fault is described by the byte the text holds there.
// - A zero byte outside a string becomes 0xff, which no JSON text holds: the lexer would take the
//   zero byte for the end of the input and accept whatever follows it.
// - A first byte 0xef becomes 0xff: the lexer would skip a UTF-8 byte-order mark, which is not
//   white space.
// - The four hexadecimal digits of a \u escape that is a lone UTF-16 surrogate become "fffd": the
//   escape is valid JSON that the lexer refuses. Each such escape is counted, so that the reader
//   can tell which string held one.
// Only the string state is tracked; past the first fault the lexer reads no further, so the
// tracking needs to be right only for text that is valid so far.
class GuardedInput {
 public:
  using char_type = char;
  using int_type = std::char_traits<char>::int_type;

  GuardedInput(std::string_view text, std::size_t* lone_surrogates)
      : text_(text), lone_surrogates_(lone_surrogates) {}

  int_type get_character() {
    if (next_ == text_.size()) return std::char_traits<char>::eof();
    const std::size_t at = next_++;
    auto byte = static_cast<unsigned char>(text_[at]);
    if (replace_left_ > 0) return static_cast<unsigned char>("fffd"[4 - replace_left_--]);
    switch (state_) {
      case State::kOutside:
        if (byte == '"') {
          state_ = State::kInString;
        } else if (byte == 0 || (byte == 0xef && at == 0)) {
          byte = 0xff;
        }
        break;
      case State::kInString:
        if (byte == '"') {
          state_ = State::kOutside;
        } else if (byte == '\\') {
          state_ = State::kEscape;
        }
        break;
      case State::kEscape:
        state_ = State::kInString;
        if (byte == 'u') CheckSurrogate(at + 1);
        break;
    }
    return byte;
  }

 private:
  enum class State { kOutside, kInString, kEscape };

  // The code unit of the four hexadecimal digits at `at`, or -1.
  int CodeUnit(std::size_t at) const {
    if (at + 4 > text_.size()) return -1;
    int unit = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const int digit = ascii::HexValue(text_[i]);
      if (digit < 0) return -1;
      unit = unit * 16 + digit;
    }
    return unit;
  }

  // Called with the place of the digits that follow "\u".
  void CheckSurrogate(std::size_t at) {
    const int unit = CodeUnit(at);
    if (unit < 0xd800 || unit > 0xdfff || at == paired_low_at_) return;
    if (unit <= 0xdbff && at + 6 <= text_.size() && text_[at + 4] == '\\' && text_[at + 5] == 'u') {
      const int low = CodeUnit(at + 6);
      if (low >= 0xdc00 && low <= 0xdfff) {
        paired_low_at_ = at + 6;
        return;
      }
    }
    replace_left_ = 4;
    ++*lone_surrogates_;
  }

  std::string_view text_;
  std::size_t* lone_surrogates_;
  std::size_t next_ = 0;
  State state_ = State::kOutside;
  int replace_left_ = 0;  // digits still to hand out as "fffd"
  std::size_t paired_low_at_ = std::string_view::npos;
};

// Fills the fields from the values of a top-level object. Only the members of a top-level object
// matter; any deeper value is skipped. A wrong value type is noted and reading goes on, so that a
// syntax fault later in the text is the one reported.
class FieldFiller {
 public:
  explicit FieldFiller(BodyFields fields) : fields_(fields) {}

  void Key(std::string_view key) {
    if (depth_ == 1 && top_is_object_) selected_ = SelectField(fields_, key);
  }

  // A string, null or other scalar value. `text` is set for strings only; `lone_surrogate` tells
  // that a string held a lone surrogate escape, which no UTF-8 text can carry.
  void Scalar(const char* kind, std::string* text, bool lone_surrogate = false) {
    if (depth_ == 0) {
      // A top-level null fills nothing; any other top-level scalar is not a record.
      if (kind != nullptr) NoteTypeError(std::string("JSON body must be an object, not ") + kind);
    } else if (depth_ == 1 && top_is_object_ && selected_ != nullptr) {
      if (lone_surrogate) {
        NoteTypeError("JSON value of \"" + std::string(selected_->json_key) +
                      "\" holds a lone UTF-16 surrogate escape");
      } else if (text != nullptr) {
        *selected_->target = std::move(*text);
      } else if (kind != nullptr) {
        FieldTypeError(kind);
      }
      selected_ = nullptr;
    }
  }

  void StartContainer(const char* kind, bool object) {
    if (depth_ == 0) {
      top_is_object_ = object;
      if (!object) NoteTypeError(std::string("JSON body must be an object, not ") + kind);
    } else if (depth_ == 1 && top_is_object_ && selected_ != nullptr) {
      FieldTypeError(kind);
      selected_ = nullptr;
    }
    ++depth_;
  }

  void EndContainer() { --depth_; }

  const std::string& type_error() const { return type_error_; }

 private:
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
  std::string type_error_;
};

using Lexer = nlohmann::detail::lexer<Json, GuardedInput>;
using Token = Lexer::token_type;

// The library's parser loop, over the guarded input, without its one check that goes beyond
// syntax: a number too large for a double is valid JSON. A value is never built.
class Reader {
 public:
  Reader(std::string_view text, BodyFields fields)
      : lexer_(GuardedInput(text, &lone_surrogates_)), filler_(fields) {}

  // The reader's count of characters read, the faulty one included, at the first syntax fault;
  // 0 when the text holds exactly one value and white space around it.
  std::size_t FirstFault() {
    Next();
    if (!ReadValue()) return Fault();
    value_complete_ = true;
    if (Next() != Token::end_of_input) return Fault();
    return 0;
  }

  bool value_complete() const { return value_complete_; }
  const std::string& type_error() const { return filler_.type_error(); }

 private:
  Token Next() {
    const std::size_t before = lone_surrogates_;
    token_ = lexer_.scan();
    token_lone_surrogate_ = lone_surrogates_ != before;
    return token_;
  }
  std::size_t Fault() const { return lexer_.get_position().chars_read_total; }

  // After an object's "{" or ",": a key, its ":" and the first token of its value.
  bool ReadKey() {
    if (token_ != Token::value_string) return false;
    filler_.Key(lexer_.get_string());
    if (Next() != Token::name_separator) return false;
    Next();
    return true;
  }

  // Reads the value that starts with the current token; false at a syntax fault. Nested
  // containers are kept on a stack of bits, as deep as the text goes, not on the call stack.
  bool ReadValue() {
    std::vector<bool> in_array;
    bool value_done = false;  // a value just ended: look for what follows it
    while (true) {
      if (!value_done) {
        switch (token_) {
          case Token::begin_object:
            filler_.StartContainer("an object", true);
            if (Next() == Token::end_object) {
              filler_.EndContainer();
              break;
            }
            if (!ReadKey()) return false;
            in_array.push_back(false);
            continue;
          case Token::begin_array:
            filler_.StartContainer("an array", false);
            if (Next() == Token::end_array) {
              filler_.EndContainer();
              break;
            }
            in_array.push_back(true);
            continue;
          case Token::value_float:
          case Token::value_integer:
          case Token::value_unsigned:
            filler_.Scalar("a number", nullptr);
            break;
          case Token::literal_true:
          case Token::literal_false:
            filler_.Scalar("a boolean", nullptr);
            break;
          case Token::literal_null:
            filler_.Scalar(nullptr, nullptr);
            break;
          case Token::value_string:
            filler_.Scalar("a string", &lexer_.get_string(), token_lone_surrogate_);
            break;
          default:
            return false;
        }
      }
      value_done = false;
      if (in_array.empty()) return true;
      Next();
      if (token_ == Token::value_separator) {
        Next();
        if (!in_array.back() && !ReadKey()) return false;
        continue;
      }
      if (token_ != (in_array.back() ? Token::end_array : Token::end_object)) return false;
      filler_.EndContainer();
      in_array.pop_back();
      value_done = true;
    }
  }

  std::size_t lone_surrogates_ = 0;
  Lexer lexer_;
  FieldFiller filler_;
  Token token_ = Token::uninitialized;
  bool token_lone_surrogate_ = false;
  bool value_complete_ = false;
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
  Reader reader(text, fields);
  std::size_t position = 0;
  try {
    position = reader.FirstFault();
  } catch (const std::exception&) {
    return web::Error::Plain("invalid JSON");
  }
  if (position != 0) {
    // Past the end means the text stopped inside the value.
    if (position > text.size()) return web::Error::Plain("unexpected end of JSON input");
    std::size_t offset = position - 1;
    std::string where = " at offset " + std::to_string(offset);
    std::string what = DescribeByte(static_cast<unsigned char>(text[offset]));
    if (reader.value_complete()) {
      return web::Error::Plain("invalid " + what + " after top-level JSON value" + where);
    }
    return web::Error::Plain("invalid " + what + " in JSON" + where);
  }
  if (!reader.type_error().empty()) return web::Error::Plain(reader.type_error());
  return web::Error();
}

}  // namespace body
