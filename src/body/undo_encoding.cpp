// The undoing of a request body's Content-Encoding (RFC 9110 8.4), for JSON and XML bodies.
#include <algorithm>
#include <optional>
#include <utility>

#include "body/body_forms.hpp"
#include "body/content_coding.hpp"
#include "http/limits.hpp"

namespace body {
namespace {

std::optional<Coding> CodingNamed(std::string_view name) {
  // Names are compared exactly, as listed: "GZIP" or "x-gzip" is not undone.
  if (name == "gzip") return Coding::kGzip;
  if (name == "deflate") return Coding::kDeflate;
  if (name == "br" || name == "brotli") return Coding::kBrotli;
  return std::nullopt;
}

std::string_view NameOf(Coding coding) {
  switch (coding) {
    case Coding::kGzip:
      return "gzip";
    case Coding::kDeflate:
      return "deflate";
    case Coding::kBrotli:
      return "brotli";
  }
  return "";
}

}  // namespace

UndoneBody UndoContentEncoding(std::string_view content_encoding, std::string_view body) {
  UndoneBody out;
  out.text = body;
  if (content_encoding.empty()) return out;

  bool single = content_encoding.find(',') == std::string_view::npos;
  bool first = true;
  std::size_t budget = http::kMaxDecodedBytesAllCodings;  // output left for the later codings
  while (true) {
    std::size_t comma = content_encoding.find(',');
    std::string_view item = content_encoding.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    std::optional<Coding> coding = CodingNamed(item);
    if (!coding) {
      // An unknown coding stops the undoing. Alone, it leaves the body as received; after others,
      // what they gave; in first place of several, nothing.
      if (!single && first) {
        out.storage.clear();
        out.text = out.storage;
      }
      return out;
    }
    DecompressResult undone =
        Decompress(*coding, out.text, std::min(http::kMaxBodyBytes, budget));
    switch (undone.outcome) {
      case DecompressResult::Outcome::kDone:
        out.storage = std::move(undone.data);
        budget -= out.storage.size();
        break;
      case DecompressResult::Outcome::kTooLarge:
        out.storage.clear();
        out.text = out.storage;
        out.error = web::Error::Status(413, "Request Entity Too Large");
        return out;
      case DecompressResult::Outcome::kFailed:
        // The failure's text stands in for the body, so the decoding after this fails.
        out.storage = std::string(NameOf(*coding)) + ": " + undone.reason;
        out.text = out.storage;
        return out;
    }
    out.text = out.storage;
    first = false;
    if (comma == std::string_view::npos) return out;
    content_encoding.remove_prefix(comma + 1);
  }
}

}  // namespace body
