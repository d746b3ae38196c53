// text/xml and application/xml bodies, read with Expat.
#include <expat.h>

#include <string>

#include "body/body_forms.hpp"

namespace body {
namespace {

struct XmlReader {
  XML_Parser parser = nullptr;
  BodyFields fields;
  int depth = 0;                   // 1 inside the root, 2 inside one of its children
  std::string* filling = nullptr;  // the field that the current child of the root fills
  const char* refused = nullptr;   // why the reader stopped the parse itself
};

void OnStart(void* data, const XML_Char* name, const XML_Char**) {
  auto* reader = static_cast<XmlReader*>(data);
  if (++reader->depth != 2) return;
  reader->filling = nullptr;
  std::string_view element(name);
  for (const BodyField& field : reader->fields) {
    if (field.name == element) {  // letter case counts
      reader->filling = field.target;
      reader->filling->clear();  // a repeated element: the last one counts
      return;
    }
  }
}

void OnEnd(void* data, const XML_Char*) {
  auto* reader = static_cast<XmlReader*>(data);
  if (reader->depth-- == 2) reader->filling = nullptr;
}

void OnText(void* data, const XML_Char* text, int length) {
  auto* reader = static_cast<XmlReader*>(data);
  // Only the child's own character data: text inside deeper elements is skipped.
  if (reader->depth == 2 && reader->filling != nullptr) {
    reader->filling->append(text, static_cast<std::size_t>(length));
  }
}

// Entity declarations are refused outright: an internal entity that refers to others can make a
// few hundred bytes expand to gigabytes, and the bodies read here have no use for one.
void OnEntityDecl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                  const XML_Char*, const XML_Char*, const XML_Char*) {
  auto* reader = static_cast<XmlReader*>(data);
  reader->refused = "entity declarations are not accepted";
  XML_StopParser(reader->parser, XML_FALSE);
}

bool IsBlank(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

}  // namespace

web::Error DecodeXmlBody(const http::Request& request, BodyFields fields) {
  UndoneBody undone =
      UndoContentEncoding(request.Header("Content-Encoding").value_or(""), request.body);
  if (undone.error) return std::move(undone.error);
  std::string_view text = undone.text;
  // No document at all reads as the end of the input before its first element.
  if (IsBlank(text)) return web::Error::Plain("failed to unmarshal: EOF");

  XmlReader reader;
  reader.fields = fields;
  reader.parser = XML_ParserCreate(nullptr);
  if (reader.parser == nullptr) return web::Error::Plain("failed to unmarshal: out of memory");
  struct Free {
    XML_Parser parser;
    ~Free() { XML_ParserFree(parser); }
  } free_parser{reader.parser};
  XML_SetUserData(reader.parser, &reader);
  XML_SetElementHandler(reader.parser, OnStart, OnEnd);
  XML_SetCharacterDataHandler(reader.parser, OnText);
  XML_SetEntityDeclHandler(reader.parser, OnEntityDecl);

  if (XML_Parse(reader.parser, text.data(), static_cast<int>(text.size()), XML_TRUE) ==
      XML_STATUS_OK) {
    return {};
  }
  if (reader.refused != nullptr) {
    return web::Error::Plain(std::string("failed to unmarshal: ") + reader.refused);
  }
  std::string message = "failed to unmarshal: syntax error on line ";
  message += std::to_string(XML_GetCurrentLineNumber(reader.parser));
  message += ", column ";
  message += std::to_string(XML_GetCurrentColumnNumber(reader.parser) + 1);
  message += ": ";
  message += XML_ErrorString(XML_GetErrorCode(reader.parser));
  return web::Error::Plain(std::move(message));
}

}  // namespace body
