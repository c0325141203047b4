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
  request->setValue("identity", "content-encoding");
  request->setValue("NID=a", "Cookie");
  request->addValue("b=c", "COOKIE");
  request->addValue("1", "X-Count");
  request->setHTTPBody({1, 2, 3});

  EXPECT_EQ(request->HTTPMethod(), "POST");
  EXPECT_THAT(request->allHTTPHeaderFields(),
              ElementsAre(Pair("COOKIE", "NID=a,b=c"), Pair("X-Count", "1"),
                          Pair("content-encoding", "identity")));
  EXPECT_EQ(request->valueForHTTPHeaderField("cookie"), "NID=a,b=c");
  EXPECT_EQ(request->valueForHTTPHeaderField("Missing"), std::nullopt);
  EXPECT_THAT(request->HTTPBody(), ElementsAre(1, 2, 3));

  request->setValue("", "x-count");
  EXPECT_EQ(request->valueForHTTPHeaderField("X-Count"), std::nullopt);
  request->setAllHTTPHeaderFields({{"A", "1"}, {"a", "2"}});
  EXPECT_EQ(request->allHTTPHeaderFields().size(), 1u);
}

TEST(NSHTTPURLResponseTest, MadeByTheCaller) {
  auto response = NSHTTPURLResponse::initWithURL(
      "https://example.com/log", 200,
      {{"Set-Cookie", "NID=1, lang=en"}, {"set-cookie", "b=2"}, {"X-Set-Cookie", "c=3"}});
  EXPECT_EQ(response->URL(), "https://example.com/log");
  EXPECT_EQ(response->statusCode(), 200);
  EXPECT_EQ(response->expectedContentLength(), -1);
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
  for (const auto& [name, is_set_cookie] : names) {
    auto made = NSHTTPURLResponse::initWithURL("https://example.com/", 200, {{name, "NID=1"}});
    EXPECT_EQ(made->allSetCookieFields().size(), is_set_cookie ? 1u : 0u) << "'" << name << "'";
  }
}

// "Name: value" lines as a transfer receives them, and what the response keeps of them.
TEST(NSHTTPURLResponseTest, ReceivedHeaderLines) {
  using Fields = NSHTTPURLResponse::HeaderFields;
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
      {"a status line starts over",
       {"HTTP/1.1 302 Found\r\n", "Set-Cookie: hop=1\r\n", "Location: /x\r\n", "\r\n",
        "HTTP/1.1 200 OK\r\n", "Set-Cookie: a=1\r\n"},
       {{"Set-Cookie", "a=1"}},
       {"a=1"}},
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
       {"X-A: one \t\r\n", "\t two\r\n", "   \r\n", " three\r\n"},
       {{"X-A", "one two three"}},
       {}},
      {"a fold continues the last of repeated fields",
       {"Set-Cookie: a=1\r\n", "Set-Cookie: b=2;\r\n", " Path=/\r\n", "Set-Cookie:\r\n",
        " c=3\r\n"},
       {{"Set-Cookie", "a=1, b=2; Path=/, c=3"}},
       {"a=1", "b=2; Path=/", "c=3"}},
      {"a fold continues only the field right before it",
       {"Set-Cookie: a=1\r\n", "X-A: x\r\n", " y\r\n", "HTTP/1.1 200 OK\r\n", " stray: 1\r\n",
        "no colon\r\n", " stray\r\n", "Set-Cookie: b=2\r\n"},
       {{"Set-Cookie", "b=2"}},
       {"b=2"}},
      // Fields after the header's blank line come after the body (a trailer): no cookie there.
      {"a trailer sets no cookie",
       {"HTTP/1.1 200 OK\r\n", "Set-Cookie: a=1\r\n", "\r\n", "Set-Cookie: t=1\r\n", " more\r\n"},
       {{"Set-Cookie", "a=1, t=1 more"}},
       {"a=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NSHTTPURLResponse::ReceivedHeader header;
    for (const std::string& line : c.lines) header.AddLine(line);
    EXPECT_EQ(header.fields(), c.fields);
    EXPECT_EQ(header.setCookieFields(), c.set_cookie_fields);
  }
}

}  // namespace
