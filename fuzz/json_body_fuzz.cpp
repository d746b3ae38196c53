// Feeds arbitrary text to the JSON body decoder and compares its verdict with the JSON library's
// own document parser.
//
// Where the library's reading differs from JSON's, the oracle steps in: a zero byte anywhere or a
// leading byte-order mark must be refused (the library takes the one for the end of the input and
// skips the other); a number beyond a double or a lone surrogate escape is valid JSON that the
// library refuses, so such text is only checked for not crashing. Other text the library refuses
// must be refused. For text it reads, the decoder must succeed exactly
// when the top level is null or an object whose selected keys hold strings or null, and it must
// fill each field with its string. Objects where two keys select one field are only checked for
// not crashing: which of them counts is a matter of the decoder's rules, not of JSON.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "body/json_body.hpp"
#include "record_fields.hpp"
#include "require.hpp"

namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzzing::RecordFields record;
  web::Error error = body::DecodeJsonBody(text, record.Span());

  // Count the top-level keys that select each field, as sent (duplicates included).
  std::map<std::string_view, int> selecting;
  const auto on_event = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& value) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1) {
      const std::string& key = value.get_ref<const std::string&>();
      for (const body::BodyField& field : record.fields) {
        if (EqualsIgnoringCase(key, field.json_key)) ++selecting[field.json_key];
      }
    }
    return true;
  };
  if (text.find('\0') != std::string_view::npos || text.starts_with("\xEF\xBB\xBF")) {
    FUZZ_REQUIRE(static_cast<bool>(error));
    return 0;
  }
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(text, on_event);
  } catch (const nlohmann::json::out_of_range&) {
    return 0;  // a number beyond a double
  } catch (const nlohmann::json::parse_error& fault) {
    if (std::string_view(fault.what()).find("surrogate") != std::string_view::npos) return 0;
    FUZZ_REQUIRE(static_cast<bool>(error));
    return 0;
  }
  if (document.is_null()) {
    FUZZ_REQUIRE(!error);
    return 0;
  }
  if (!document.is_object()) {
    FUZZ_REQUIRE(static_cast<bool>(error));
    return 0;
  }
  for (const auto& [key, count] : selecting) {
    if (count > 1) return 0;
  }
  bool all_texts = true;
  for (const auto& [key, value] : document.items()) {
    for (const body::BodyField& field : record.fields) {
      if (EqualsIgnoringCase(key, field.json_key) && !value.is_string() && !value.is_null()) {
        all_texts = false;
      }
    }
  }
  FUZZ_REQUIRE(static_cast<bool>(error) != all_texts);
  if (!error) {
    for (const auto& [key, value] : document.items()) {
      for (const body::BodyField& field : record.fields) {
        if (EqualsIgnoringCase(key, field.json_key)) {
          FUZZ_REQUIRE(*field.target ==
                       (value.is_string() ? value.get<std::string>() : std::string()));
        }
      }
    }
  }
  return 0;
}
