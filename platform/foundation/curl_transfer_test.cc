#include "platform/foundation/curl_transfer.h"

#include <curl/curl.h>

#include <map>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "gtest/gtest.h"
#include "platform/foundation/local_http_server.h"

namespace {

using platform::foundation::CurlTransfer;
using platform::foundation::LocalHttpServer;
using Fields = NSHTTPURLResponse::HeaderFields;

// `value` with its blanks trimmed and each run of blanks inside made one space. A CR counts as a
// blank: libcurl keeps the line end's CR in an empty value and before a fold.
std::string Squeezed(const std::string& value) {
  std::string squeezed;
  for (const char c : value) {
    const bool blank = c == ' ' || c == '\t' || c == '\r';
    if (blank && (squeezed.empty() || squeezed.back() == ' ')) continue;
    squeezed += blank ? ' ' : c;
  }
  if (!squeezed.empty() && squeezed.back() == ' ') squeezed.pop_back();
  return squeezed;
}

// The header of the last response as libcurl itself reads it, repeated names joined as a
// response's dictionary joins them, values squeezed.
Fields LibcurlsReading(CURL* handle) {
  Fields fields;
  std::map<std::string, std::string> spelling;
  for (curl_header* header = nullptr;
       (header = curl_easy_nextheader(handle, CURLH_HEADER, -1, header)) != nullptr;) {
    const std::string name =
        spelling.emplace(absl::AsciiStrToLower(header->name), header->name).first->second;
    auto [field, inserted] = fields.emplace(name, Squeezed(header->value));
    if (!inserted) field->second += ", " + Squeezed(header->value);
  }
  return fields;
}

Fields SqueezedFields(Fields fields) {
  for (auto& [name, value] : fields) value = Squeezed(value);
  return fields;
}

// A redirection with a chunked body, and a trailer that reads like the next response.
std::string ChunkedRedirection(const std::string& location_lines) {
  return "HTTP/1.1 302 Found\r\n" + location_lines +
         "Set-Cookie: NID=hop\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nmoved\r\n0\r\n"
         "HTTP/1.1 200 OK: x\r\nSet-Cookie: NID=evil\r\nLocation: /t-plain\r\nX-Evil: 1\r\n\r\n";
}

// Where one response ends and the next begins is libcurl's reading: the fields a transfer keeps
// are those libcurl reads as the last response's header, each value read from its line.
TEST(CurlTransferTest, KeepsTheHeaderLibcurlReadsAsTheLastResponses) {
  const std::string final_answer =
      "HTTP/1.1 200 OK\r\nSet-Cookie: NID=fin\r\nX-Fin: 1\r\nContent-Length: 2\r\n\r\nok";
  struct Reading {
    long status;
    Fields fields;
    std::vector<std::string> set_cookie_fields;
  };
  const Reading final_reading = {
      200, {{"Content-Length", "2"}, {"Set-Cookie", "NID=fin"}, {"X-Fin", "1"}}, {"NID=fin"}};
  auto redirection_reading = [](const std::string& location) {
    return Reading{
        302,
        {{"Location", location}, {"Set-Cookie", "NID=hop"}, {"Transfer-Encoding", "chunked"}},
        {"NID=hop"}};
  };
  struct Case {
    std::string name;
    std::string answer;  // of "/r"
    bool follow;
    Reading reading;
    std::string odd_answer = "";  // of "/odd"
    // Whether "/r" keeps its connection for the request that follows its redirection, then
    // drops that request unanswered, so that libcurl sends it again on a new connection.
    bool drop_the_follow_up = false;
  };
  std::vector<Case> cases = {
      {"a trailer after a followed redirection", ChunkedRedirection("Location: /fin\r\n"), true,
       final_reading},
      {"a trailer after a redirection not followed", ChunkedRedirection("Location: /fin\r\n"),
       false, redirection_reading("/fin")},
      {"an empty Location", ChunkedRedirection("Location:\r\n"), true, redirection_reading("")},
      {"a blank Location", ChunkedRedirection("Location: \t \r\n"), true, redirection_reading("")},
      {"a Location on a folded line", ChunkedRedirection("Location:\r\n /fin\r\n"), true,
       redirection_reading("/fin")},
      {"interim responses", "HTTP/1.1 100 Continue\r\n\r\n" + final_answer, true, final_reading},
      {"an interim 100 with a field", "HTTP/1.1 100 Continue\r\nX-Early: 1\r\n\r\n" + final_answer,
       true, final_reading},
      {"a redirection's own spellings",
       "HTTP/1.1 302 Found\r\nLocation: /fin\r\nset-cookie: NID=hop\r\nx-fin: 0\r\n"
       "Content-Length: 0\r\n\r\n",
       true, final_reading},
      {"a follow-up asked again on a new connection",
       "HTTP/1.1 302 Found\r\nLocation: /fin\r\nSet-Cookie: NID=hop\r\nContent-Length: 0\r\n\r\n",
       true, final_reading, "", true},
      {"lines that end with LF alone, after an interim response",
       "HTTP/1.1 103 Early Hints\nLink: </a>\nSet-Cookie: NID=early\n\n"
       "HTTP/1.1 200 OK\nSet-Cookie: NID=fin\nX-Fin: 1\nContent-Length: 2\n\nok",
       true, final_reading},
      {"lines that end with LF alone, before a trailer",
       "HTTP/1.1 200 OK\nSet-Cookie: NID=fin\nTransfer-Encoding: chunked\n\n0\nX-Trail: t\n\n",
       true,
       {200, {{"Set-Cookie", "NID=fin"}, {"Transfer-Encoding", "chunked"}}, {"NID=fin"}}},
      // libcurl ends a header at any line that starts with a CR.
      {"a header ended by a line that starts with a CR, after an interim response",
       "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\nSet-Cookie: NID=early\r\n\rX-Early: 1\r\n" +
           final_answer,
       true, final_reading},
      {"a header ended by a line that starts with a CR, before a trailer",
       "HTTP/1.1 200 OK\r\nSet-Cookie: NID=fin\r\nTransfer-Encoding: chunked\r\n\r\r\n"
       "0\r\nX-Trail: t\r\n\r\n",
       true,
       {200, {{"Set-Cookie", "NID=fin"}, {"Transfer-Encoding", "chunked"}}, {"NID=fin"}}},
      {"a trailer after the last response",
       "HTTP/1.1 200 OK\r\nSet-Cookie: NID=fin\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n"
       "HTTP/1.1 200 OK: x\r\nSet-Cookie: NID=evil\r\n\r\n",
       true,
       {200, {{"Set-Cookie", "NID=fin"}, {"Transfer-Encoding", "chunked"}}, {"NID=fin"}}},
  };
  // Status lines libcurl takes, after an interim response and after a followed redirection.
  for (const char* status_line : {"HTTP/1.1  200 OK", "HTTP/1.1 200OK", "HTTP/1.1 200\tOK",
                                  "HTTP/1.1 200:OK", "http/1.1 200 OK", "http/1.1 200:OK"}) {
    const std::string answer = std::string(status_line) +
                               "\r\nSet-Cookie: NID=fin\r\nX-Fin: 1\r\nContent-Length: 2\r\n\r\nok";
    cases.push_back(
        {std::string(status_line) + " after an interim response",
         "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\nSet-Cookie: NID=early\r\n\r\n" + answer, true,
         final_reading});
    cases.push_back({std::string(status_line) + " after a redirection",
                     "HTTP/1.1 302 Found\r\nLocation: /odd\r\nSet-Cookie: NID=hop\r\n"
                     "Content-Length: 0\r\n\r\n",
                     true, final_reading, answer});
  }

  LocalHttpServer server;
  server.Script("/fin", {.raw = final_answer});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Script("/r", {.raw = c.answer, .drop_the_next_request = c.drop_the_follow_up});
    server.Script("/odd", {.raw = c.odd_answer});
    const int connections = server.ConnectionCount();
    const int follow_ups = server.RequestCount("/fin");
    CurlTransfer transfer(server.URL("/r"), 10);
    curl_easy_setopt(transfer.handle(), CURLOPT_FOLLOWLOCATION, c.follow ? 1L : 0L);
    const CurlTransfer::Result result =
        transfer.Perform([](const char*, size_t) { return true; }, [] { return false; });
    ASSERT_EQ(result.code, CURLE_OK) << result.message;
    EXPECT_EQ(result.status_code, c.reading.status);
    EXPECT_EQ(result.headers, c.reading.fields);
    EXPECT_EQ(result.set_cookie_fields, c.reading.set_cookie_fields);
    EXPECT_EQ(SqueezedFields(result.headers), LibcurlsReading(transfer.handle()));
    if (c.drop_the_follow_up) {
      // The follow-up went on the kept connection first, then again on a new one.
      EXPECT_EQ(server.ConnectionCount() - connections, 2);
      EXPECT_EQ(server.RequestCount("/fin") - follow_ups, 2);
    }
  }
  EXPECT_EQ(server.RequestCount("/t-plain"), 0);
}

}  // namespace
