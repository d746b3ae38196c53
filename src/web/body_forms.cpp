// Placeholder until the URL-encoded, multipart and XML forms land: they answer 501.
#include "web/body_forms.hpp"

namespace web {

Error DecodeUrlEncodedBody(const server::Request&, BodyFields) {
  return Error::Status(501, "Not Implemented");
}
Error DecodeMultipartBody(const server::Request&, BodyFields) {
  return Error::Status(501, "Not Implemented");
}
Error DecodeXmlBody(const server::Request&, BodyFields) {
  return Error::Status(501, "Not Implemented");
}
UndoneBody UndoContentEncoding(std::string_view, std::string_view body) {
  UndoneBody out;
  out.text = body;
  return out;
}

}  // namespace web
