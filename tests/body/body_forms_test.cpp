/*
 * Tests the decoders for URL-encoded, multipart and XML bodies, both called directly and through
 * the dispatching decoder, which is also run on compressed JSON. Each test builds a request, hands
 * over a record's fields as pointers to strings, and then compares the strings and the returned
 * error. The decoders differ on purpose-built points that the tables pin down: whether letter case
 * counts in names, whether brackets are rewritten, and whether a Content-Encoding is undone first.
 * The XML tests also fix how entity declarations, deep nesting and oversized expansions are
 * handled.
 */
#include "body/body_forms.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "body/body_decoder.hpp"
#include "body/compress_fixtures.hpp"
#include "http/multipart.hpp"

namespace {

using body::BodyField;
using testing_support::Brotli;
using testing_support::Gzip;
using web::Error;

// A login record's two fields, as the account endpoints hand them to the decoders.
struct Login {
  // The marker tells a field that was never written from one that was set to an empty string;
  // several tables depend on that difference.
  std::string login_name = "<untouched>";
  std::string password = "<untouched>";
  // The pointers lead into this object, so it has to stay alive and unmoved until the decoder
  // returns.
  std::vector<BodyField> Fields() {
    return {{"loginname", "LoginName", &login_name}, {"password", "Password", &password}};
  }
};

// The URL-encoded and XML decoders can be called without headers, since the media type matters to
// the dispatcher. Multipart needs its Content-Type, because the boundary is in it.
http::Request MakeRequest(std::string_view body, std::vector<http::HeaderField> headers) {
  http::Request request;
  request.method = "POST";
  request.target = "/api/auth/login";
  request.version = "HTTP/1.1";
  request.headers = std::move(headers);
  request.body = body;
  return request;
}

TEST(DecodeUrlEncodedBody, PairsFillFieldsByTheFormRules) {
  struct Row {
    const char* body;
    std::string login_name;
    std::string password;
  };
  using namespace std::string_literals;
  // The body is split at "&" and at the first "=" before escapes are decoded, so "%2B%26%3D"
  // arrives as the value "+&=" and "loginname==x" gives "=x". Names are compared after decoding
  // and without regard to case: "login%4Eame" becomes "loginName" and matches. The s suffix on the
  // euro row keeps the zero byte that "%00" produces.
  const Row rows[] = {
      {"LoginName=ann&PASSWORD=pw", "ann", "pw"},
      {"loginname=a&loginname=b", "b", "<untouched>"},                   // the last value counts
      {"loginname=a&loginname=", "", "<untouched>"},                     // an empty value empties
      {"loginname=a&loginname", "", "<untouched>"},                      // no "=": an empty value
      {"loginname[]=ann", "ann", "<untouched>"},                         // an empty pair vanishes
      {"loginname]=ann", "ann", "<untouched>"},                          // brackets are dropped
      {"loginname[x]=ann&login[name]=b", "<untouched>", "<untouched>"},  // dotted: ignored
      {"loginname[=ann", "<untouched>", "<untouched>"},                  // ends in "[": ignored
      {"[=x&[]=y&]=z", "<untouched>", "<untouched>"},
      {"login%4Eame=a%20b+c&pass%77ord=%2B%26%3D", "a b c", "+&="},
      {"loginname%5B%5D=ann", "ann", "<untouched>"},       // encoded brackets are rewritten too
      {"loginname=100%&password=%zz%4", "100%", "%zz%4"},  // bad escapes kept as they are
      {"loginname=%E2%82%AC%00", "\xE2\x82\xAC\0"s, "<untouched>"},
      {"&&unknown=1&loginname=ann&", "ann", "<untouched>"},
      {"", "<untouched>", "<untouched>"},
      {"=&==&loginname==x", "=x", "<untouched>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    Login login;
    http::Request request = MakeRequest(row.body, {});
    EXPECT_FALSE(body::DecodeUrlEncodedBody(request, login.Fields()));
    EXPECT_EQ(login.login_name, row.login_name);
    EXPECT_EQ(login.password, row.password);
  }
}

TEST(DecodeBody, UrlEncodedBodiesAreChosenInAnyCaseAndReadAsReceived) {
  const std::string gz = Gzip("loginname=zip");
  struct Row {
    const char* name;
    std::string body;
    std::vector<http::HeaderField> headers;
    const char* login_name;
  };
  // The two gzip rows work as a pair. If the coding were undone, the plain text labelled gzip
  // would fail and the compressed one would fill in "zip"; instead, the first is read as it is and
  // the second matches no field.
  const Row rows[] = {
      {"plain", "loginname=ann", {{"Content-Type", "application/x-www-form-urlencoded"}}, "ann"},
      {"capitals",
       "loginname=ann",
       {{"Content-Type", "APPLICATION/X-WWW-FORM-URLENCODED; charset=UTF-8"}},
       "ann"},
      {"gzip not undone",
       "loginname=ann",
       {{"Content-Type", "application/x-www-form-urlencoded"}, {"Content-Encoding", "gzip"}},
       "ann"},
      {"gzipped bytes stay bytes",
       gz,
       {{"Content-Type", "application/x-www-form-urlencoded"}, {"Content-Encoding", "gzip"}},
       "<untouched>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Login login;
    EXPECT_FALSE(body::DecodeBody(MakeRequest(row.body, row.headers), login.Fields()));
    EXPECT_EQ(login.login_name, row.login_name);
  }
}

// The boundary has to agree with the "--B" lines that Part writes.
const char kMultipartType[] = "multipart/form-data; boundary=B";

// Builds one part with its header, the blank line and the value. The closing "--B--" is left to
// the caller, which lets a test leave it out.
std::string Part(std::string_view disposition, std::string_view value) {
  std::string part = "--B\r\nContent-Disposition: form-data; ";
  part.append(disposition).append("\r\n\r\n").append(value).append("\r\n");
  return part;
}

TEST(DecodeMultipartBody, PartsFillFieldsIgnoringCaseAndFiles) {
  // Order matters here: the file part comes after the real password and would overwrite "pw" if
  // files counted. Likewise, "loginname[]" would replace "ann" if brackets were rewritten as they
  // are in URL-encoded names.
  const std::string body = Part("name=\"LOGINNAME\"", "ann") + Part("name=\"password\"", "pw") +
                           Part("name=\"password\"; filename=\"p.txt\"", "from a file") +
                           Part("name=\"loginname[]\"", "not rewritten") + "--B--\r\n";
  Login login;
  EXPECT_FALSE(body::DecodeMultipartBody(MakeRequest(body, {{"Content-Type", kMultipartType}}),
                                         login.Fields()));
  EXPECT_EQ(login.login_name, "ann");
  EXPECT_EQ(login.password, "pw");
}

TEST(DecodeMultipartBody, UsesTheFormParsedWhileReading) {
  http::MultipartForm form;
  form.fields = {
      {"LoginName", "ann", false}, {"Password", "pw", false}, {"password", "file", true}};
  // The body is not looked at again.
  http::Request request = MakeRequest("", {{"Content-Type", kMultipartType}});
  // The request refers to the local form, which must therefore outlive the decoding. The body is
  // empty, and parsing it would have failed with the error about the form size.
  request.form = &form;
  Login login;
  EXPECT_FALSE(body::DecodeMultipartBody(request, login.Fields()));
  EXPECT_EQ(login.login_name, "ann");
  EXPECT_EQ(login.password, "pw");
}

TEST(DecodeMultipartBody, GzipIsUndoneFirst) {
  // The closing boundary has no line break after it, which is accepted.
  const std::string body = Gzip(Part("name=\"loginname\"", "zipped") + "--B--");
  Login login;
  EXPECT_FALSE(body::DecodeMultipartBody(
      MakeRequest(body, {{"Content-Type", kMultipartType}, {"Content-Encoding", "gzip"}}),
      login.Fields()));
  EXPECT_EQ(login.login_name, "zipped");
}

TEST(DecodeMultipartBody, EachFailureHasItsText) {
  const std::string good = Part("name=\"loginname\"", "ann") + "--B--";
  struct Row {
    const char* name;
    std::string body;
    std::vector<http::HeaderField> headers;
    Error error;  // an empty text stands for "begins with the prefix in `prefix`"
    const char* prefix;
  };
  const Error bad_boundary =
      Error::Plain("request Content-Type has bad boundary or is not multipart/form-data");
  // The two empty gzip rows fail at different stages. No bytes at all are not a gzip stream, so
  // unpacking fails; a valid stream of nothing unpacks and then fails the size check. Brotli is
  // refused here, although the XML decoder accepts it. The quoted row shows that a quote, a
  // backslash and a tab in the header value come out escaped in the message.
  const Row rows[] = {
      {"no boundary", good, {{"Content-Type", "multipart/form-data"}}, bad_boundary, ""},
      {"empty boundary",
       good,
       {{"Content-Type", "multipart/form-data; boundary=\"\""}},
       bad_boundary,
       ""},
      {"empty body",
       "",
       {{"Content-Type", kMultipartType}},
       Error::Plain("form size must be greater than 0. Given 0"),
       ""},
      {"unsupported coding",
       good,
       {{"Content-Type", kMultipartType}, {"Content-Encoding", "br"}},
       Error::Plain("unsupported Content-Encoding: \"br\""),
       ""},
      {"coding quoted with escapes",
       good,
       {{"Content-Type", kMultipartType}, {"Content-Encoding", "a\"b\\c\td"}},
       Error::Plain("unsupported Content-Encoding: \"a\\\"b\\\\c\\td\""),
       ""},
      {"gzip that is not gzip",
       good,
       {{"Content-Type", kMultipartType}, {"Content-Encoding", "gzip"}},
       {},
       "cannot gunzip request body: "},
      {"empty gzip",
       "",
       {{"Content-Type", kMultipartType}, {"Content-Encoding", "gzip"}},
       {},
       "cannot gunzip request body: "},
      {"gzip of nothing",
       Gzip(""),
       {{"Content-Type", kMultipartType}, {"Content-Encoding", "gzip"}},
       Error::Plain("form size must be greater than 0. Given 0"),
       ""},
      {"not a form",
       "loginname=ann",
       {{"Content-Type", kMultipartType}},
       {},
       "cannot read multipart/form-data body: "},
      {"not closed",
       Part("name=\"loginname\"", "ann"),
       {{"Content-Type", kMultipartType}},
       {},
       "cannot read multipart/form-data body: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Login login;
    Error error = body::DecodeMultipartBody(MakeRequest(row.body, row.headers), login.Fields());
    // An empty prefix means the whole error is known and compared exactly.
    if (*row.prefix == '\0') {
      EXPECT_EQ(error, row.error);
    } else {
      EXPECT_EQ(error.Code(), 500);
      EXPECT_FALSE(error.IsStatus());
      EXPECT_TRUE(error.Text().starts_with(row.prefix)) << error.Text();
      // Some reason must follow the prefix, but its wording is left open.
      EXPECT_GT(error.Text().size(), std::string_view(row.prefix).size());
    }
  }
}

TEST(DecodeMultipartBody, AGzipBombIs413) {
  // 16 MiB of one letter compresses to a small fraction of that, so the limit has to apply to the
  // unpacked size and not to the bytes received.
  const std::string bomb = Gzip(std::string(std::size_t{16} << 20, 'x'));
  Login login;
  EXPECT_EQ(body::DecodeMultipartBody(
                MakeRequest(bomb, {{"Content-Type", kMultipartType}, {"Content-Encoding", "gzip"}}),
                login.Fields()),
            Error::Status(413, "Request Entity Too Large"));
}

// `levels` elements, each inside the one before, around `inner`.
std::string Nested(int levels, std::string_view inner) {
  // Nested(2, "x") gives "<b><b>x</b></b>", and zero levels give back the inner text alone.
  std::string doc;
  for (int i = 0; i < levels; ++i) doc += "<b>";
  doc += inner;
  for (int i = 0; i < levels; ++i) doc += "</b>";
  return doc;
}

TEST(DecodeXmlBody, ChildrenOfTheRootNamedExactlyFillFields) {
  struct Row {
    const char* name;
    std::string body;
    std::string login_name;
    const char* password;
  };
  // Only direct children of the root count, and their names must match exactly, unlike in the form
  // decoders. Text inside a nested element is skipped while the text around it is joined, so
  // "an<i>IGNORED</i>n" gives "ann". In the deepest row the root is level 1, the 254 elements
  // reach level 255 and the inner one sits at 256. The Latin-1 byte E9 must come out as the UTF-8
  // pair C3 A9.
  const Row rows[] = {
      {"plain", "<LoginParams><LoginName>ann</LoginName><Password>pw</Password></LoginParams>",
       "ann", "pw"},
      {"root of any name, declaration, spaces",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<x>\n  <LoginName>ann</LoginName>\n</x>\n",
       "ann", "<untouched>"},
      {"letter case counts", "<a><loginname>ann</loginname><PASSWORD>pw</PASSWORD></a>",
       "<untouched>", "<untouched>"},
      {"deeper elements ignored", "<a><b><LoginName>ann</LoginName></b></a>", "<untouched>",
       "<untouched>"},
      {"the root itself fills nothing", "<LoginName>ann</LoginName>", "<untouched>", "<untouched>"},
      {"attributes ignored", "<a LoginName=\"x\"><LoginName Password=\"y\">ann</LoginName></a>",
       "ann", "<untouched>"},
      {"only the child's own text", "<a><LoginName>an<i>IGNORED</i>n</LoginName></a>", "ann",
       "<untouched>"},
      {"references and CDATA",
       "<a><LoginName>a&amp;b&#x20AC;</LoginName><Password><![CDATA[<p&w>]]></Password></a>",
       "a&b\xE2\x82\xAC", "<p&w>"},
      {"the last element counts", "<a><LoginName>x</LoginName><LoginName>y</LoginName></a>", "y",
       "<untouched>"},
      {"an empty element empties", "<a><LoginName>x</LoginName><LoginName/></a>", "",
       "<untouched>"},
      {"a DOCTYPE without entities", "<!DOCTYPE a><a><LoginName>ann</LoginName></a>", "ann",
       "<untouched>"},
      {"Latin-1 declared",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a><LoginName>\xE9</LoginName></a>",
       "\xC3\xA9", "<untouched>"},
      {"nested as deep as accepted",
       "<a><LoginName>ann</LoginName>" + Nested(254, "<b/>") + "</a>", "ann", "<untouched>"},
      {"split across parse pieces",
       "<a><Password>pw</Password><LoginName>" + std::string(200'000, 'n') + "</LoginName></a>",
       std::string(200'000, 'n'), "pw"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Login login;
    Error error = body::DecodeXmlBody(MakeRequest(row.body, {}), login.Fields());
    EXPECT_FALSE(error) << error.Text();
    EXPECT_EQ(login.login_name, row.login_name);
    EXPECT_EQ(login.password, row.password);
  }
}

// Declarations of entities that refer to others, which would expand exponentially: 10^12 times
// "lollollollol" for a reference to e12.
std::string EntityBombDeclarations() {
  std::string declarations = "<!ENTITY e0 \"lollollollol\">\n";
  for (int i = 1; i <= 12; ++i) {
    declarations += "<!ENTITY e" + std::to_string(i) + " \"";
    // Each level refers ten times to the one before, so e1 stands for 10 copies, e2 for 100, and
    // every further level multiplies by ten while adding just one short line.
    for (int j = 0; j < 10; ++j) declarations += "&e" + std::to_string(i - 1) + ";";
    declarations += "\">\n";
  }
  return declarations;
}

// Declarations the document never uses change nothing: the fields are filled as without them.
TEST(DecodeXmlBody, UnusedEntityDeclarationsAreAccepted) {
  // The root holds text that looks like entity references but is none: in a comment, in a
  // processing instruction, and after an escaped ampersand in an attribute. The predefined "&amp;"
  // and the character reference must still work, giving "&" and the three bytes E2 98 BA.
  const std::string root =
      "<a><LoginName>ann &amp; &#x263A;</LoginName><!-- &e0; &x; -->"
      "<?note &e1;?><b c=\"&amp;e0;&#38;\"/><Password>pw</Password></a>";
  // The declarations cover plain, nested, external, parameter and repeated entities, and an
  // attribute default. None of them may disturb the fields or cause an error.
  const std::string doctypes[] = {
      "<!DOCTYPE a [<!ENTITY e0 \"v\">]>",
      "<?xml version=\"1.0\"?>\n<!DOCTYPE a [\n" + EntityBombDeclarations() + "]>\n",
      "<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\"><!ENTITY y SYSTEM "
      "\"http://127.0.0.1:1/\">]>",
      "<!DOCTYPE a SYSTEM \"file:///etc/passwd\" [<!ENTITY e0 \"v\">]>",
      "<!DOCTYPE a [<!ENTITY % p SYSTEM \"file:///etc/passwd\"><!ENTITY % q \"<!ENTITY e2 "
      "'x'>\">%p;%q;]>",
      "<!DOCTYPE a [<!ENTITY e0 \"v\"><!ENTITY e0 \"&e0;&e0;\"><!ATTLIST b c CDATA \"&amp;\">]>",
  };
  for (const std::string& doctype : doctypes) {
    SCOPED_TRACE(doctype);
    Login login;
    Error error = body::DecodeXmlBody(MakeRequest(doctype + root, {}), login.Fields());
    EXPECT_FALSE(error) << error.Text();
    EXPECT_EQ(login.login_name, "ann & \xE2\x98\xBA");
    EXPECT_EQ(login.password, "pw");
  }
}

// A reference to a declared entity is never expanded: it fails exactly as it would were the
// declaration not there (here a comment of the same length takes the declaration's place).
TEST(DecodeXmlBody, ReferencesToDeclaredEntitiesFailAsUndeclaredOnesDo) {
  struct Row {
    const char* name;
    std::string declarations;  // left out of the twin
    std::string root;
    // The attribute default holds the reference under test, so it has to remain in both documents.
    std::string more_dtd = "";  // kept in the twin
  };
  const Row rows[] = {
      {"in a field", "<!ENTITY e \"ann\">", "<a><LoginName>x&e;</LoginName></a>"},
      {"deeper down", "<!ENTITY e \"ann\">", "<a>\n <b>\n  <c>&e;</c></b></a>"},
      {"in an attribute of the root", "<!ENTITY e \"ann\">", "<a x=\"1&e;\"/>"},
      {"in an attribute over two lines", "<!ENTITY e \"ann\">",
       "<a><Password>pw</Password>\n<b\n y='&amp;' x=\"\n&e;\"/></a>"},
      {"in an attribute default", "<!ENTITY e \"ann\">", "<a/>", "<!ATTLIST a x CDATA \"&e;\">"},
      {"bomb in content", EntityBombDeclarations(), "<a><LoginName>&e12;</LoginName></a>"},
      {"bomb in an attribute", EntityBombDeclarations(), "<a><b x=\"&e12;\"/></a>"},
      {"bomb in an attribute default", EntityBombDeclarations(), "<a/>",
       "<!ATTLIST a x CDATA \"&e12;\">"},
      {"external entity in content", "<!ENTITY e SYSTEM \"file:///etc/passwd\">",
       "<a><LoginName>&e;</LoginName></a>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string doc = "<!DOCTYPE a [" + row.declarations + row.more_dtd + "]>\n" + row.root;
    std::string placeholder = row.declarations;
    // Blanks the declarations but keeps their line breaks, so that whatever follows stays on the
    // same line and column and both error texts can be compared in full.
    for (char& c : placeholder) c = c == '\n' ? '\n' : ' ';
    placeholder.replace(0, 4, "<!--");
    // Ends the comment on the last character that is not a line break, since the declarations may
    // finish with one. For the 17 characters of the short declaration, "<!--" takes positions 0 to
    // 3, ten spaces follow, and "-->" takes positions 14 to 16.
    placeholder.replace(placeholder.find_last_not_of('\n') - 2, 3, "-->");
    const std::string twin = "<!DOCTYPE a [" + placeholder + row.more_dtd + "]>\n" + row.root;
    Login login, twin_login;
    Error error = body::DecodeXmlBody(MakeRequest(doc, {}), login.Fields());
    Error twin_error = body::DecodeXmlBody(MakeRequest(twin, {}), twin_login.Fields());
    // Makes sure the twin fails for the intended reason; two equal texts about some other fault
    // would prove nothing.
    EXPECT_TRUE(twin_error.Text().ends_with(": undefined entity")) << twin_error.Text();
    EXPECT_EQ(error.Text(), twin_error.Text());
    EXPECT_EQ(error.Code(), 500);
    EXPECT_NE(login.login_name, "ann");
  }
}

// A reference to an external entity in an attribute is Expat's own fault, found before any
// handler runs; the entity is not read either way.
TEST(DecodeXmlBody, ExternalEntityInAnAttributeFails) {
  Login login;
  Error error = body::DecodeXmlBody(
      MakeRequest("<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a x=\"&e;\"/>", {}),
      login.Fields());
  // Columns count from 1: the DOCTYPE takes 54 characters and the start of the tag six more, so
  // the "&" is at 61.
  EXPECT_EQ(error, Error::Plain("failed to unmarshal: syntax error on line 1, column 61: "
                                "reference to external entity in attribute"));
}

TEST(DecodeXmlBody, FailuresSayFailedToUnmarshal) {
  struct Row {
    const char* name;
    std::string body;
    const char* text;  // the text, or its beginning
  };
  const Row rows[] = {
      {"empty", "", "failed to unmarshal: EOF"},
      {"blank", " \r\n\t", "failed to unmarshal: EOF"},
      {"unclosed", "<a><LoginName>ann</LoginName>", "failed to unmarshal: syntax error on line 1"},
      {"mismatched", "<a>\n<b></a>", "failed to unmarshal: syntax error on line 2, column "},
      {"two roots", "<a/><b/>", "failed to unmarshal: syntax error on line 1"},
      {"text only", "ann", "failed to unmarshal: syntax error on line 1"},
      {"JSON", "{\"loginname\":\"ann\"}", "failed to unmarshal: syntax error on line 1"},
      {"undefined entity", "<a><LoginName>&x;</LoginName></a>",
       "failed to unmarshal: syntax error on line 1"},
      // The parse stops at the first element past the bound, whatever follows.
      {"nested too deeply", "<a>" + Nested(255, "<b>") + Nested(10'000, ""),
       "failed to unmarshal: syntax error on line 1, column 772: elements nested too deeply"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Login login;
    Error error = body::DecodeXmlBody(MakeRequest(row.body, {}), login.Fields());
    EXPECT_EQ(error.Code(), 500);
    EXPECT_FALSE(error.IsStatus());
    EXPECT_TRUE(error.Text().starts_with(row.text)) << error.Text();
  }
}

TEST(DecodeXmlBody, TheContentEncodingIsUndoneFirst) {
  const std::string xml = "<a><LoginName>ann</LoginName></a>";
  Login gz;
  EXPECT_FALSE(
      body::DecodeXmlBody(MakeRequest(Gzip(xml), {{"Content-Encoding", "gzip"}}), gz.Fields()));
  EXPECT_EQ(gz.login_name, "ann");
  Login br;
  EXPECT_FALSE(
      body::DecodeXmlBody(MakeRequest(Brotli(xml), {{"Content-Encoding", "br"}}), br.Fields()));
  EXPECT_EQ(br.login_name, "ann");

  Login broken;
  // Plain XML labelled gzip ends as a syntax error, not as the gunzip message that the multipart
  // decoder gives.
  Error error =
      body::DecodeXmlBody(MakeRequest(xml, {{"Content-Encoding", "gzip"}}), broken.Fields());
  EXPECT_TRUE(error.Text().starts_with("failed to unmarshal: syntax error")) << error.Text();
  Login emptied;
  // A list of codings is not taken for gzip, even though gzip is in it: the decoder then behaves
  // as if the document were empty.
  EXPECT_EQ(body::DecodeXmlBody(MakeRequest(Gzip(xml), {{"Content-Encoding", "identity, gzip"}}),
                                emptied.Fields()),
            Error::Plain("failed to unmarshal: EOF"));
  Login bomb;
  // Spaces alone would end in the EOF error, so getting 413 shows that the size limit is reported
  // ahead of it.
  EXPECT_EQ(body::DecodeXmlBody(MakeRequest(Gzip(std::string(std::size_t{16} << 20, ' ')),
                                            {{"Content-Encoding", "gzip"}}),
                                bomb.Fields()),
            Error::Status(413, "Request Entity Too Large"));
}

TEST(DecodeBody, CompressedJsonIsUndoneBeforeDecoding) {
  const std::string json = R"({"loginname":"ann","password":"pw"})";
  const http::HeaderField type{"Content-Type", "application/json"};
  Login gz;
  EXPECT_FALSE(
      body::DecodeBody(MakeRequest(Gzip(json), {type, {"Content-Encoding", "gzip"}}), gz.Fields()));
  EXPECT_EQ(gz.login_name, "ann");
  EXPECT_EQ(gz.password, "pw");
  Login failed;
  // The body is not deflate data, so undoing the coding fails. The test asks for code 500 and some
  // text, without fixing the wording.
  Error error =
      body::DecodeBody(MakeRequest(json, {type, {"Content-Encoding", "deflate"}}), failed.Fields());
  EXPECT_EQ(error.Code(), 500);
  EXPECT_NE(error.Text(), "");
  Login emptied;
  // An unknown coding list leaves nothing to decode, which gives the same error as an empty JSON
  // body.
  EXPECT_EQ(body::DecodeBody(MakeRequest(Gzip(json), {type, {"Content-Encoding", "br2, gzip"}}),
                             emptied.Fields()),
            Error::Plain("unexpected end of JSON input"));
}

}  // namespace
