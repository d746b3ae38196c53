// text/xml and application/xml bodies, read with Expat.
//
// Entities: a DOCTYPE may declare them, but a reference to a declared general entity is never
// expanded into what the fields get; it fails just as a reference to an undeclared one does, at
// the same place and with the same text. In content the default handler keeps such references
// from expanding and refuses them. In attribute values and attribute defaults Expat expands them
// before any handler runs: the raw text is checked as soon as a handler sees it, and the expansion
// is bounded by Expat's amplification limit. No external entity or DTD is ever read: no handler for
// them is set and parameter entity parsing stays off.

// Debian's Expat is built with DTD support; its header declares the amplification bounds only
// under this name.
#define XML_DTD 1
#include <expat.h>

#include <functional>
#include <set>
#include <string>

#include "body/body_forms.hpp"

namespace body {
namespace {

// Expansion may grow what Expat reads to at most this factor of the document's own bytes, counted
// from the first byte. Predefined entities (&lt; and the like) count as expanded: a document of
// nothing else reaches 1.25.
constexpr float kMaxAmplification = 2.0f;

// Elements nested deeper than this stop the parse as a syntax error. Only the root's children
// are ever read, and the parser remembers every open element: without a bound, a 4 MiB body of
// unclosed tags costs hundreds of megabytes.
constexpr int kMaxDepth = 256;

// The document goes to the parser in pieces of this size: it copies what it is given into a
// buffer of its own, which then stays this small (plus the longest token).
constexpr std::size_t kParsePieceBytes = 64 * 1024;

using EntityNames = std::set<std::string, std::less<>>;

struct XmlReader {
  XML_Parser parser = nullptr;
  BodyFields fields;
  int depth = 0;                   // 1 inside the root, 2 inside one of its children
  std::string* filling = nullptr;  // the field that the current child of the root fills
  EntityNames entities;            // the general entities the DTD declares
  bool in_attribute_list = false;  // between "<!ATTLIST" and its ">"
  bool in_start_tag = false;       // the default handler is given the raw start tag
  // Where a reference to a declared entity stands, once one is found (lines count from 1).
  XML_Size refused_line = 0;
  XML_Size refused_column = 0;
  bool too_deep = false;  // stopped past kMaxDepth
};

// True when `text` holds a reference "&name;" to one of `entities`.
bool RefersToDeclared(std::string_view text, const EntityNames& entities) {
  for (std::size_t at = text.find('&'); at != std::string_view::npos; at = text.find('&', at + 1)) {
    const std::size_t end = text.find(';', at + 1);
    if (end == std::string_view::npos) return false;
    if (entities.contains(text.substr(at + 1, end - at - 1))) return true;
  }
  return false;
}

// Expat's own place for the current event: the reference in content, the start tag, the quoted
// default value; the same place where it reports an undeclared entity.
void RefuseReference(XmlReader& reader) {
  if (reader.refused_line != 0) return;  // a stopped parser may still call back
  reader.refused_line = XML_GetCurrentLineNumber(reader.parser);
  reader.refused_column = XML_GetCurrentColumnNumber(reader.parser) + 1;
  XML_StopParser(reader.parser, XML_FALSE);
}

// Everything that no other handler takes: the prolog and the DTD token by token, entity
// references in content (not expanded while this handler is set), and the start tags that OnStart
// asks for. Comments and processing instructions have handlers of their own, so that their text
// is never taken for a reference.
void OnDefault(void* data, const XML_Char* text, int length) {
  auto* reader = static_cast<XmlReader*>(data);
  if (reader->entities.empty()) return;
  std::string_view markup(text, static_cast<std::size_t>(length));
  bool may_refer = false;
  if (reader->in_start_tag || (reader->depth > 0 && markup.starts_with('&'))) {
    may_refer = true;
  } else if (markup == "<!ATTLIST") {
    reader->in_attribute_list = true;
  } else if (reader->in_attribute_list) {
    if (markup == ">") reader->in_attribute_list = false;
    // In an attribute-list declaration only default values are quoted.
    may_refer = markup.starts_with('"') || markup.starts_with('\'');
  }
  if (may_refer && RefersToDeclared(markup, reader->entities)) RefuseReference(*reader);
}

void OnEntityDecl(void* data, const XML_Char* name, int is_parameter_entity, const XML_Char*, int,
                  const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
  if (!is_parameter_entity) static_cast<XmlReader*>(data)->entities.emplace(name);
}

void OnComment(void*, const XML_Char*) {}
void OnProcessingInstruction(void*, const XML_Char*, const XML_Char*) {}

void OnStart(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto* reader = static_cast<XmlReader*>(data);
  if (!reader->entities.empty() && attributes[0] != nullptr) {
    // The attribute values are expanded by now: look at the tag as written.
    reader->in_start_tag = true;
    XML_DefaultCurrent(reader->parser);
    reader->in_start_tag = false;
    if (reader->refused_line != 0) return;
  }
  if (++reader->depth > kMaxDepth) {
    reader->too_deep = true;
    XML_StopParser(reader->parser, XML_FALSE);
    return;
  }
  if (reader->depth != 2) return;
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
  XML_SetDefaultHandler(reader.parser, OnDefault);
  XML_SetCommentHandler(reader.parser, OnComment);
  XML_SetProcessingInstructionHandler(reader.parser, OnProcessingInstruction);
  XML_SetBillionLaughsAttackProtectionActivationThreshold(reader.parser, 0);
  XML_SetBillionLaughsAttackProtectionMaximumAmplification(reader.parser, kMaxAmplification);

  XML_Status status = XML_STATUS_OK;
  do {
    const std::string_view piece = text.substr(0, kParsePieceBytes);
    text.remove_prefix(piece.size());
    status = XML_Parse(reader.parser, piece.data(), static_cast<int>(piece.size()),
                       text.empty() ? XML_TRUE : XML_FALSE);
  } while (status == XML_STATUS_OK && !text.empty());
  if (status == XML_STATUS_OK) return {};
  XML_Size line = XML_GetCurrentLineNumber(reader.parser);
  XML_Size column = XML_GetCurrentColumnNumber(reader.parser) + 1;
  XML_Error code = XML_GetErrorCode(reader.parser);
  if (reader.refused_line != 0) {
    line = reader.refused_line;
    column = reader.refused_column;
    code = XML_ERROR_UNDEFINED_ENTITY;
  } else if (code == XML_ERROR_AMPLIFICATION_LIMIT_BREACH) {
    // Only a declared entity expands this far, and Expat stops at the start tag or the default
    // value that refers to it: where an undeclared one fails.
    code = XML_ERROR_UNDEFINED_ENTITY;
  }
  std::string message = "failed to unmarshal: syntax error on line ";
  message += std::to_string(line);
  message += ", column ";
  message += std::to_string(column);
  message += ": ";
  message += reader.too_deep && reader.refused_line == 0 ? "elements nested too deeply"
                                                          : XML_ErrorString(code);
  return web::Error::Plain(std::move(message));
}

}  // namespace body
