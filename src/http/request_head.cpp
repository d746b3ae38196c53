#include "http/request_head.hpp"

#include <cstdint>
#include <cstring>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "base/word_scan.hpp"

namespace http {
namespace {

using ascii::EqualsLower;

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One comma-separated element of `list` equals `lower` (letter case and spaces ignored).
bool ListHolds(std::string_view list, std::string_view lower) {
  while (true) {
    std::size_t comma = list.find(',');
    if (EqualsLower(TrimSpaces(list.substr(0, comma)), lower)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// A control character other than HT, or DEL (RFC 9110 5.5).
bool HoldsInvalidValueByteSlowly(std::string_view value) {
  unsigned char invalid = 0;
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    invalid |= static_cast<unsigned char>(((c < 0x20) & (c != '\t')) | (c == 0x7f));
  }
  return invalid != 0;
}

// The same, eight bytes at a time: every value of every request passes here, and most are too
// short for the vector loop the compiler makes of the byte loop (a Host, a session cookie). A
// word with a byte below 0x20 or equal to 0x7F, a tab included, is looked at byte by byte.
bool HoldsInvalidValueByte(std::string_view value) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  const std::size_t size = value.size();
  if (size < 8) return HoldsInvalidValueByteSlowly(value);
  for (std::size_t at = 0;; at += 8) {
    if (at + 8 > size) at = size - 8;  // the last word overlaps the one before
    std::uint64_t word;
    std::memcpy(&word, value.data() + at, sizeof word);
    const std::uint64_t del = word ^ (kOnes * 0x7F);
    // Each byte below 0x20 sets its high bit in the first term, each 0x7F in the second; no
    // other byte does (the test of "haszero"/"hasless" on words).
    if ((((word - kOnes * 0x20) & ~word) | ((del - kOnes) & ~del)) & kHighs) {
      if (HoldsInvalidValueByteSlowly(value.substr(at, 8))) return true;
    }
    if (at + 8 == size) return false;
  }
}

// Result of taking one line from the input.
enum class LineStatus { kIncomplete, kLine, kBadEnding };

// Takes the line starting at `pos`: its text without the line ending, and `pos` moved past it.
// A CR inside the line is a bad ending; with `inner_cr` false the caller looks for one itself.
LineStatus NextLine(std::string_view input, std::size_t& pos, std::string_view& line,
                    bool inner_cr = true) {
  std::size_t nl = input.find('\n', pos);
  if (nl == std::string_view::npos) {
    // A CR that is not the last byte and is not followed by LF can never end a line.
    std::size_t cr = input.find('\r', pos);
    if (cr != std::string_view::npos && cr + 1 < input.size()) return LineStatus::kBadEnding;
    return LineStatus::kIncomplete;
  }
  std::size_t end = nl;
  if (end > pos && input[end - 1] == '\r') --end;
  line = input.substr(pos, end - pos);
  if (inner_cr && line.find('\r') != std::string_view::npos) return LineStatus::kBadEnding;
  pos = nl + 1;
  return LineStatus::kLine;
}

HeadResult Fail(std::string_view reason) {
  HeadResult r;
  r.status = HeadStatus::kFailed;
  r.reason = reason;
  return r;
}

bool ParseLength(std::string_view s, std::uint64_t& out) {
  if (s.empty() || s.size() > 18) return false;  // 18 digits cannot overflow 64 bits
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  out = v;
  return true;
}

// The length of the run of token characters that `line` starts with.
std::size_t TokenRun(std::string_view line) {
  std::size_t end = 0;
  while (end < line.size() && ascii::IsTokenChar(line[end])) ++end;
  return end;
}

HeadResult ParseRequestLine(std::string_view line, Request& request) {
  // The method, token characters up to the first space, is found and checked in one pass.
  const std::size_t sp1 = TokenRun(line);
  if (sp1 == 0 || sp1 == line.size() || line[sp1] != ' ') {
    // Either no text stands before a first space, or that text is not a token.
    const std::size_t space = line.find(' ');
    if (space == 0 || space == std::string_view::npos) {
      return Fail("cannot find http request method");
    }
    request.method = line.substr(0, space);
    return Fail("invalid character in http request method");
  }
  request.method = line.substr(0, sp1);
  std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) {
    return Fail("cannot find whitespace in the first line of request");
  }
  if (sp2 == sp1 + 1) return Fail("requestURI cannot be empty");
  request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  request.version = line.substr(sp2 + 1);
  if (request.version != "HTTP/1.1" && request.version != "HTTP/1.0") {
    return Fail("unsupported http request version");
  }
  HeadResult ok;
  ok.status = HeadStatus::kDone;
  return ok;
}

HeadResult ParseHeaderLine(std::string_view line, Request& request) {
  if (line.front() == ' ' || line.front() == '\t') {
    return Fail("obsolete line folding is not supported");  // RFC 9112 5.2
  }
  // The name, token characters up to the colon, is found and checked in one pass. No
  // whitespace is allowed between the name and the colon (RFC 9112 5.1).
  const std::size_t colon = TokenRun(line);
  if (colon == 0 || colon == line.size() || line[colon] != ':') {
    if (line.find(':') == std::string_view::npos) return Fail("cannot find colon in header line");
    return Fail("invalid header name");
  }
  std::string_view name = line.substr(0, colon);
  std::string_view value = TrimSpaces(line.substr(colon + 1));
  if (HoldsInvalidValueByte(value)) return Fail("invalid character in header value");
  request.headers.push_back({name, value});
  HeadResult ok;
  ok.status = HeadStatus::kDone;
  return ok;
}

// Decides the body framing and keep-alive once the whole head is known.
HeadResult Frame(Request& request) {
  HeadResult result;
  result.status = HeadStatus::kDone;
  BodyFraming& framing = result.framing;
  bool have_length = false;
  int transfer_codings = 0;
  bool chunked = false;
  const HeaderField* last_connection = nullptr;
  const HeaderField* first_other_connection = nullptr;
  for (const HeaderField& h : request.headers) {
    if (EqualsLower(h.name, "content-length")) {
      std::uint64_t length;
      if (!ParseLength(h.value, length)) return Fail("invalid Content-Length");
      // Repeated identical values may be taken as one (RFC 9110 8.6); differing ones may not.
      if (have_length && length != framing.length) {
        return Fail("several differing Content-Length values");
      }
      have_length = true;
      framing.length = length;
    } else if (EqualsLower(h.name, "transfer-encoding")) {
      ++transfer_codings;
      chunked = EqualsLower(h.value, "chunked");
    } else if (EqualsLower(h.name, "connection")) {
      last_connection = &h;
      if (first_other_connection == nullptr && h.value != "close") first_other_connection = &h;
    } else if (EqualsLower(h.name, "expect")) {
      // An HTTP/1.0 client cannot take an interim answer (RFC 9110 10.1.1).
      framing.expect_continue =
          request.version == "HTTP/1.1" && EqualsLower(h.value, "100-continue");
    }
  }
  if (transfer_codings > 0) {
    // Only chunked, applied once, is understood (RFC 9112 6.1); a message with both
    // Transfer-Encoding and Content-Length is a smuggling attempt (RFC 9112 6.3, item 3).
    if (transfer_codings > 1 || !chunked) return Fail("unsupported Transfer-Encoding");
    if (have_length) return Fail("Content-Length and Transfer-Encoding together");
    framing.kind = BodyKind::kChunked;
  } else if (have_length) {
    framing.kind = BodyKind::kLength;
  }
  bool close = last_connection != nullptr && last_connection->value == "close";
  if (!close && request.version != "HTTP/1.1") {
    close = first_other_connection == nullptr ||
            !ListHolds(first_other_connection->value, "keep-alive");
  }
  request.close_after = close;
  return result;
}

// The bytes that end a plain run of a request target: a space and every control character, line
// endings included.
std::uint64_t TargetEnds(std::uint64_t word) { return word_scan::BytesBelow(word, 0x21); }
bool IsTargetEnd(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// The bytes that end a plain run of a header value: every control character, tab and line endings
// included, and DEL.
std::uint64_t ValueEnds(std::uint64_t word) {
  return word_scan::BytesBelow(word, 0x20) | word_scan::BytesEqual(word, 0x7F);
}
bool IsValueEnd(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// A header name that Frame() may act on: one of its four by first letter and length, in any
// letter case. The rest cannot change the framing.
bool MayFrame(std::string_view name) {
  switch (name.size()) {
    case 6:  // expect
      return (name[0] | 0x20) == 'e';
    case 10:  // connection
    case 14:  // content-length
      return (name[0] | 0x20) == 'c';
    case 17:  // transfer-encoding
      return (name[0] | 0x20) == 't';
    default:
      return false;
  }
}

// Reads the usual head in one pass: "METHOD target HTTP/1.x" and header lines "Name: value",
// every line ended by CRLF, the target without control characters, the values without control
// characters (tab included) or DEL. Sets what ParseRequestHeadInFull sets and gives the same
// result; false for any other input, an incomplete head included, which is left to it.
bool ParseUsualHead(std::string_view input, Request& request, HeadResult& result) {
  const char* const bytes = input.data();
  const std::size_t size = input.size();
  // The request line. The target ends at the first space, and a space, CR or LF before the
  // version would end it early; the version's CRLF then ends the line.
  // Most requests are GETs: their method is one compare of four bytes.
  const std::size_t method_end =
      size >= 4 && word_scan::Load4(bytes) == word_scan::Load4("GET ") ? 3 : TokenRun(input);
  if (method_end == 0 || method_end == size || bytes[method_end] != ' ') return false;
  const std::size_t target_end =
      word_scan::FindFirst(input, method_end + 1, TargetEnds, IsTargetEnd);
  if (target_end == method_end + 1 || size - target_end < 11 || bytes[target_end] != ' ' ||
      bytes[target_end + 9] != '\r' || bytes[target_end + 10] != '\n') {
    return false;
  }
  const char* const version = bytes + target_end + 1;
  const std::uint64_t version_word = word_scan::Load(version);
  const bool http11 = version_word == word_scan::Load("HTTP/1.1");
  if (!http11 && version_word != word_scan::Load("HTTP/1.0")) return false;
  request.method = std::string_view(bytes, method_end);
  request.target = std::string_view(bytes + method_end + 1, target_end - method_end - 1);
  request.version = std::string_view(version, 8);
  // The header lines, up to the empty line. A value ends at its first control character, which
  // must be the CR of its line's CRLF.
  bool may_frame = false;
  std::size_t pos = target_end + 11;
  for (;;) {
    if (size - pos < 2) return false;
    if (bytes[pos] == '\r') {
      if (bytes[pos + 1] != '\n') return false;
      if (may_frame) {
        result = Frame(request);
      } else {
        request.close_after = !http11;  // what Frame() gives without a header it acts on
        result.status = HeadStatus::kDone;
      }
      result.bytes = pos + 2;
      return true;
    }
    const std::size_t name_size = TokenRun(std::string_view(bytes + pos, size - pos));
    const std::size_t colon = pos + name_size;
    if (name_size == 0 || colon == size || bytes[colon] != ':') return false;
    const std::size_t cr = word_scan::FindFirst(input, colon + 1, ValueEnds, IsValueEnd);
    if (size - cr < 2 || bytes[cr] != '\r' || bytes[cr + 1] != '\n') return false;
    const std::string_view name(bytes + pos, name_size);
    may_frame = may_frame || MayFrame(name);
    request.headers.push_back(
        {name, TrimSpaces(std::string_view(bytes + colon + 1, cr - colon - 1))});
    pos = cr + 2;
  }
}

constexpr char kHex[] = "0123456789abcdef";

void AppendHexByte(std::string& out, unsigned char c) {
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

HeadResult ParseRequestHead(std::string_view input, Request& request) {
  request.headers.clear();
  HeadResult result;
  if (ParseUsualHead(input, request, result)) return result;
  return ParseRequestHeadInFull(input, request);
}

HeadResult ParseRequestHeadInFull(std::string_view input, Request& request) {
  request.headers.clear();
  std::size_t pos = 0;
  std::string_view line;
  // Empty lines before the request line are ignored (RFC 9112 2.2).
  for (;;) {
    LineStatus s = NextLine(input, pos, line);
    if (s == LineStatus::kIncomplete) return {};
    if (s == LineStatus::kBadEnding) return Fail("invalid line ending");
    if (!line.empty()) break;
  }
  if (HeadResult r = ParseRequestLine(line, request); r.status == HeadStatus::kFailed) return r;
  for (;;) {
    // A header line that parses holds no CR (neither a name nor a value may), so a line is
    // searched for one only when it fails, to tell a bad ending from the line's other faults.
    LineStatus s = NextLine(input, pos, line, /*inner_cr=*/false);
    if (s == LineStatus::kIncomplete) return {};
    if (s == LineStatus::kBadEnding) return Fail("invalid line ending");
    if (line.empty()) break;
    if (HeadResult r = ParseHeaderLine(line, request); r.status == HeadStatus::kFailed) {
      if (line.find('\r') != std::string_view::npos) return Fail("invalid line ending");
      return r;
    }
  }
  HeadResult result = Frame(request);
  result.bytes = pos;
  return result;
}

void AppendQuoted(std::string& out, std::string_view bytes) {
  out += '"';
  std::size_t i = 0;
  while (i < bytes.size()) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x80) {
      char32_t cp = 0;
      std::size_t n = base::DecodeUtf8(bytes.substr(i), cp);
      if (n == 0) {
        AppendHexByte(out, c);
        ++i;
      } else if (cp < 0xA0 || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 15];
        i += n;
      } else {
        out.append(bytes.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          AppendHexByte(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

std::string MalformedHeadText(std::string_view reason, std::string_view received) {
  std::string text = "error when reading request headers: ";
  text.append(reason);
  text += ". Buffer size=";
  text += std::to_string(received.size());
  text += ", contents: ";
  if (received.size() > 400) {
    AppendQuoted(text, received.substr(0, 200));
    text += "...";
    AppendQuoted(text, received.substr(received.size() - 200));
  } else {
    AppendQuoted(text, received);
  }
  return text;
}

}  // namespace http
