/*
 * Tests how a request keeps its header fields, how a caller-made response picks out its Set-Cookie
 * fields, and how `ReceivedHeader` reads header lines with `AddLine(line)`, which judges from the
 * lines alone. The request and response tests build one object and check what its getters return.
 * The header tests feed a fresh `ReceivedHeader` for each case and compare its joined fields and
 * its one-by-one Set-Cookie values with the expected ones.
 */
#include "platform/foundation/ns_url_response.h"

#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(NSMutableURLRequestTest, HeaderFieldsIgnoreCaseOfNames) {
  auto request = NSMutableURLRequest::requestWithURL("https://example.com/log");
  EXPECT_EQ(request->HTTPMethod(), "GET");
  request->setHTTPMethod("POST");
  request->setValue("gzip", "Content-Encoding");
  // The lower-case setter replaces "Content-Encoding", and the field takes the new spelling, as
  // the expectation below shows.
  request->setValue("identity", "content-encoding");
  request->setValue("NID=a", "Cookie");
  // `addValue` joins "NID=a" and "b=c" with "," and no space. The field is then spelled "COOKIE",
  // the spelling of this latest setter.
  request->addValue("b=c", "COOKIE");
  request->addValue("1", "X-Count");
  request->setHTTPBody({1, 2, 3});

  EXPECT_EQ(request->HTTPMethod(), "POST");
  // `std::map` orders keys by byte value, so the upper-case "COOKIE" and "X-Count" come before
  // "content-encoding".
  EXPECT_THAT(request->allHTTPHeaderFields(),
              ElementsAre(Pair("COOKIE", "NID=a,b=c"), Pair("X-Count", "1"),
                          Pair("content-encoding", "identity")));
  EXPECT_EQ(request->valueForHTTPHeaderField("cookie"), "NID=a,b=c");
  EXPECT_EQ(request->valueForHTTPHeaderField("Missing"), std::nullopt);
  EXPECT_THAT(request->HTTPBody(), ElementsAre(1, 2, 3));

  // An empty value removes the field, so a lookup in any case then finds nothing.
  request->setValue("", "x-count");
  EXPECT_EQ(request->valueForHTTPHeaderField("X-Count"), std::nullopt);
  // The two names differ only in case, so they are kept as one field.
  request->setAllHTTPHeaderFields({{"A", "1"}, {"a", "2"}});
  EXPECT_EQ(request->allHTTPHeaderFields().size(), 1u);
}

TEST(NSHTTPURLResponseTest, MadeByTheCaller) {
  // The keys "Set-Cookie" and "set-cookie" are two entries of the dictionary, so each counts as
  // its own Set-Cookie field.
  auto response = NSHTTPURLResponse::initWithURL(
      "https://example.com/log", 200,
      {{"Set-Cookie", "NID=1, lang=en"}, {"set-cookie", "b=2"}, {"X-Set-Cookie", "c=3"}});
  EXPECT_EQ(response->URL(), "https://example.com/log");
  EXPECT_EQ(response->statusCode(), 200);
  EXPECT_EQ(response->expectedContentLength(), -1);
  // The lookup returns the "Set-Cookie" entry on its own, not joined with the "set-cookie" entry.
  EXPECT_EQ(response->valueForHTTPHeaderField("SET-COOKIE"), "NID=1, lang=en");
  // Each Set-Cookie entry of the caller's dictionary is one field, commas and all.
  EXPECT_THAT(response->allSetCookieFields(), ElementsAre("NID=1, lang=en", "b=2"));

  // Only a field of that very name, in any case, is a Set-Cookie field.
  const std::pair<const char*, bool> names[] = {
      {"Set-Cookie", true},   {"SET-COOKIE", true},    {"set-cookiE", true},
      {"Set-Cookie2", false}, {"Set-Cookies", false},  {"Set-Cookie-Extra", false},
      {"Set-Cookie ", false}, {"X-Set-Cookie", false}, {"Set-Cooki", false},
      {"Cookie", false},
  };
  // Each name is given to a new response with one field, so the count is 1 only when the whole
  // name equals "set-cookie" in some case. A trailing space or any extra character makes it 0.
  for (const auto& [name, is_set_cookie] : names) {
    auto made = NSHTTPURLResponse::initWithURL("https://example.com/", 200, {{name, "NID=1"}});
    EXPECT_EQ(made->allSetCookieFields().size(), is_set_cookie ? 1u : 0u) << "'" << name << "'";
  }
}

// "Name: value" lines as a transfer receives them, and what the response keeps of them.
TEST(NSHTTPURLResponseTest, ReceivedHeaderLines) {
  using Fields = NSHTTPURLResponse::HeaderFields;
  // One feed of lines, with the joined fields and the separate Set-Cookie values expected after
  // it.
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    Fields fields;
    std::vector<std::string> set_cookie_fields;
  } cases[] = {
      {"repeated fields join, Set-Cookie fields stay apart",
       {"HTTP/1.1 200 OK\r\n", "Set-Cookie: a=1\r\n", "X-Tag:  b\r\n", "Set-Cookie:b=2\n",
        "no colon\r\n", ": no name\r\n", "\r\n"},
       {{"Set-Cookie", "a=1, b=2"}, {"X-Tag", "b"}},
       {"a=1", "b=2"}},
      {"names in two cases are one field, under the spelling first received",
       {"X-R: a\r\n", "x-r: b\r\n", "X-R: c\r\n", "SET-COOKIE: s=1\r\n", "x-R: d\r\n", " e\r\n",
        "set-cookie: s=2\r\n"},
       {{"SET-COOKIE", "s=1, s=2"}, {"X-R", "a, b, c, d e"}},
       {"s=1", "s=2"}},
      {"values lose the spaces and tabs at both ends",
       {"X-Tag: b \t\r\n", "X-Tab:\tv\r\n", "Set-Cookie: \tNID=a \t\r\n", "X-Empty: \t \r\n",
        "X-Last: one\r\n", "   \r\n"},
       {{"Set-Cookie", "NID=a"},
        {"X-Empty", ""},
        {"X-Last", "one"},
        {"X-Tab", "v"},
        {"X-Tag", "b"}},
       {"NID=a"}},
      {"a redirection's status line starts over",
       {"HTTP/1.1 302 Found\r\n", "Set-Cookie: hop=1\r\n", "location: /x\r\n", "\r\n",
        "HTTP/1.1 200 OK\r\n", "Set-Cookie: a=1\r\n"},
       {{"Set-Cookie", "a=1"}},
       {"a=1"}},
      {"a response's fields keep its own spellings, not a redirection's",
       {"HTTP/1.1 302 Found\r\n", "set-cookie: hop=1\r\n", "x-fin: 0\r\n", "Location: /x\r\n",
        "\r\n", "HTTP/1.1 200 OK\r\n", "Set-Cookie: a=1\r\n", "X-Fin: 1\r\n"},
       {{"Set-Cookie", "a=1"}, {"X-Fin", "1"}},
       {"a=1"}},
      // After a header that a next response may follow, only a status line is read.
      {"a stray line after a redirection's header is no field",
       {"HTTP/1.1 302 Found\r\n", "Location: /x\r\n", "\r\n", "X-Stray: 1\r\n",
        "HTTP/1.1 200 OK\r\n", "Set-Cookie: a=1\r\n"},
       {{"Set-Cookie", "a=1"}},
       {"a=1"}},
      {"nor is one after an interim header",
       {"HTTP/1.1 103 Early Hints\r\n", "Link: </a>\r\n", "\r\n", "Set-Cookie: stray=1\r\n",
        "HTTP/1.1 200 OK\r\n", "X: 2\r\n"},
       {{"X", "2"}},
       {}},
      {"so does the final response's after interim ones and a redirection's trailer",
       {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 103 Early Hints\r\n", "Link: </a>\r\n",
        "\r\n", "HTTP/1.1 307 Temporary Redirect\r\n", "Location: /x\r\n", "\r\n", "X-Trail: t\r\n",
        "\r\n", "HTTP/2 200 \r\n", "Set-Cookie: a=1\r\n"},
       {{"Set-Cookie", "a=1"}},
       {"a=1"}},
      // A line that starts with "HTTP/" elsewhere is no status line, and no field either.
      {"a field named like a status line is passed over",
       {"HTTP/1.1 302 Found\r\n", "Set-Cookie: NID=head\r\n", "HTTP/2: x\r\n", " fold\r\n",
        "HTTP/1.1 200 OK\r\n", "HTTP-Extra: 1\r\n", "HTTP: 2\r\n", "Location: /next\r\n"},
       {{"HTTP", "2"}, {"HTTP-Extra", "1"}, {"Location", "/next"}, {"Set-Cookie", "NID=head"}},
       {"NID=head"}},
      // Fields after the final header's blank line come after the body (a trailer).
      {"a trailer stays out of the header",
       {"HTTP/1.1 200 OK\r\n", "Set-Cookie: NID=head\r\n", "\r\n", "HTTP/2: x\r\n",
        "Set-Cookie: NID=trail\r\n", " more\r\n", "X-Trail: t\r\n", "HTTP/1.1 200 OK\r\n",
        "Set-Cookie: NID=evil\r\n", "\r\n"},
       {{"Set-Cookie", "NID=head"}},
       {"NID=head"}},
      {"a redirection without a Location is the last response",
       {"HTTP/1.1 304 Not Modified\r\n", "X: 1\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "X: 2\r\n"},
       {{"X", "1"}},
       {}},
      // A CR that does not end its line stays in the value: a cookie reader refuses the field.
      {"a CR inside a line stays",
       {"Set-Cookie: NID=c\rr\r\n", "Set-Cookie: NID=d\r\r\n", "Set-Cookie: NID=e\r\n"},
       {{"Set-Cookie", "NID=c\rr, NID=d\r, NID=e"}},
       {"NID=c\rr", "NID=d\r", "NID=e"}},
      {"a folded line continues its field with one space",
       {"Set-Cookie: NID=f1; Expires=Wed,\r\n", " 09 Jun 2060 10:18:14 GMT\r\n"},
       {{"Set-Cookie", "NID=f1; Expires=Wed, 09 Jun 2060 10:18:14 GMT"}},
       {"NID=f1; Expires=Wed, 09 Jun 2060 10:18:14 GMT"}},
      {"blanks around a fold become one space; a blank continuation adds none",
       {"X-A: one \t\r\n", "\t two \t\r\n", "   \r\n", " three\r\n", "Set-Cookie: c=1;\r\n",
        " \t\r\n"},
       {{"Set-Cookie", "c=1;"}, {"X-A", "one two three"}},
       {"c=1;"}},
      {"a fold continues the last of repeated fields",
       {"Set-Cookie: a=1\r\n", "Set-Cookie: b=2;\r\n", " Path=/\r\n", "Set-Cookie:\r\n",
        " c=3\r\n"},
       {{"Set-Cookie", "a=1, b=2; Path=/, c=3"}},
       {"a=1", "b=2; Path=/", "c=3"}},
      {"a fold continues only the field right before it",
       {" stray: 0\r\n", "Set-Cookie: a=1\r\n", "X-A: x\r\n", " y\r\n", "no colon\r\n",
        " stray\r\n", "Set-Cookie: b=2\r\n"},
       {{"Set-Cookie", "a=1, b=2"}, {"X-A", "x y"}},
       {"a=1", "b=2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NSHTTPURLResponse::ReceivedHeader header;
    // Only the one-argument `AddLine` is used, so status lines, blank lines and trailers are
    // judged from the lines alone.
    for (const std::string& line : c.lines) header.AddLine(line);
    EXPECT_EQ(header.fields(), c.fields);
    // The Set-Cookie values come one per line received, with folds joined into them, even where
    // the joined field merges them.
    EXPECT_EQ(header.setCookieFields(), c.set_cookie_fields);
  }
}

// Only the first line, or the line after an interim response's header, may be a status line,
// and only "HTTP/<version> <three digits>" is one: the fields after it then stand alone.
TEST(NSHTTPURLResponseTest, ReceivedStatusLines) {
  // Each line is tried as the first line, followed by an interim-style header. True marks a status
  // line: "HTTP/", a version of digits with an optional "." and more digits, one space, exactly
  // three digits, and then the end of the line or a space.
  const std::pair<const char*, bool> lines[] = {
      {"HTTP/1.1 100 Continue", true},
      {"HTTP/2 100", true},
      {"HTTP/1 100 x", true},
      {"HTTP/10.25 100 ", true},
      {"HTTP/1.1 10 Continue", false},
      {"HTTP/1.1 1000", false},
      {"HTTP/1.1 100x", false},
      {"HTTP/1.1 1a0", false},
      {"HTTP/ 100", false},
      {"HTTP/1. 100", false},
      {"HTTP/.1 100", false},
      {"HTTP/1.1  100", false},
      {"HTTP/1.1\t100", false},
      {"HTTP/2: 100", false},
      {"http/1.1 100", false},
      {"HTTP 100", false},
  };
  for (const auto& [line, is_status_line] : lines) {
    SCOPED_TRACE(line);
    NSHTTPURLResponse::ReceivedHeader header;
    // Trace: if the first line is a 1xx status line, the blank line ends an interim header, the
    // 200 line starts over, and X is "2". Otherwise the first line adds nothing, "X: 1" is the
    // first field, and the blank line ends the last header (status 0). The rest is then a trailer,
    // so X stays "1".
    for (const std::string& text :
         {std::string(line) + "\r\n", std::string("X: 1\r\n"), std::string("\r\n"),
          std::string("HTTP/1.1 200 OK\r\n"), std::string("X: 2\r\n")}) {
      header.AddLine(text);
    }
    EXPECT_EQ(header.fields(),
              (NSHTTPURLResponse::HeaderFields{{"X", is_status_line ? "2" : "1"}}));
  }
  // Nothing read before a line that is no status line is lost.
  NSHTTPURLResponse::ReceivedHeader header;
  // The second "HTTP/1.1 200 OK" follows a field with no blank line between them, so it is no
  // status line. It adds nothing, X is kept, and Y is added to it.
  for (const char* text : {"HTTP/1.1 200 OK\r\n", "X: 1\r\n", "HTTP/1.1 200 OK\r\n", "Y: 2\r\n"}) {
    header.AddLine(text);
  }
  // Builds the response from the header's joined fields and Set-Cookie values, with -1 as an
  // unknown length.
  NSHTTPURLResponse response("https://example.com/", 200, header.fields(), header.setCookieFields(),
                             -1);
  // Lookups in another case than the one received still find both fields.
  EXPECT_EQ(response.valueForHTTPHeaderField("x"), "1");
  EXPECT_EQ(response.valueForHTTPHeaderField("Y"), "2");
}

}  // namespace
