// A loopback HTTP/1.0 server for tests, on an ephemeral port of 127.0.0.1. Each path answers
// with a scripted status, header lines and body (any bytes), or closes the connection without
// an answer; unscripted paths get a 404 page, and "/stall" accepts the request and never
// answers. A reply may be delayed: it then goes out later from a thread of its own, while the
// server answers the requests that come meanwhile. It keeps every request it read (method,
// path, header fields, body) and counts the connections it accepted. A reply may end with trailer
// fields after its body, or be given byte for byte, and may keep its connection open for one
// more request, which the server reads and drops unanswered, or keep it open and silent after the
// answer, and tell when the client has read it. Test code only.
//
//   platform::foundation::LocalHttpServer server({{"/model.zip", {200, archive_bytes}}});
//   server.Script("/v1/sync", {200, response_bytes, "Set-Cookie: NID=1\r\n"});
//   server.Script("/slow.zip", {.body = archive_bytes, .delay = std::chrono::milliseconds(1500)});
//   Download(server.URL("/model.zip"));
//   EXPECT_EQ(server.RequestCount("/model.zip"), 1);
//   EXPECT_EQ(server.Requests()[0].headers.at("content-encoding"), "gzip");
//   Download("http://127.0.0.1:" + std::to_string(platform::foundation::ClosedPort()) + "/");
#ifndef PLATFORM_FOUNDATION_LOCAL_HTTP_SERVER_H_
#define PLATFORM_FOUNDATION_LOCAL_HTTP_SERVER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace platform::foundation {

// A listening socket on an ephemeral port of 127.0.0.1; `*port` gets the port.
inline int ListenOnLoopback(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  EXPECT_EQ(listen(fd, 16), 0);
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  return fd;
}

class LocalHttpServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string headers;  // "Name: value\r\n" lines
    bool close_without_answer = false;
    // Runs after the request was read, before the answer goes out (after the delay, on the
    // delayed answer's thread).
    std::function<void()> before_answer;
    // How long after reading the request the answer goes out.
    std::chrono::milliseconds delay{0};
    // "Name: value\r\n" lines after the body: the answer then goes out as HTTP/1.1, its body
    // one chunk of a chunked transfer that ends with these lines.
    std::string trailers;
    // When not empty, the whole answer as it goes out, status lines and all, in place of one
    // made of the fields above.
    std::string raw;
    // After the answer the connection stays open until the next request on it has been read
    // (and kept); then it closes unanswered. A client that sends that request on the kept
    // connection thus finds it closed before any byte of an answer, as when a kept connection
    // dies, and asks again on a new one. The answer must leave the connection open (HTTP/1.1,
    // its length given, no "Connection: close").
    bool drop_the_next_request = false;
    // After the answer the connection stays open and silent until the server goes: the client
    // ends the exchange (a time-out, a cancel).
    bool stay_open = false;
    // With `stay_open`: runs on the server's thread once the client has read the whole answer
    // (the client's end has acknowledged every byte and holds none unread, as the kernel's table
    // of TCP sockets shows), so that what it does reaches a client that has taken the answer in.
    // The server accepts nothing meanwhile.
    std::function<void()> once_read;
  };
  struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  explicit LocalHttpServer(std::map<std::string, Reply> routes = {}) : routes_(std::move(routes)) {
    listen_fd_ = ListenOnLoopback(&port_);
    thread_ = std::thread([this] { Serve(); });
  }

  ~LocalHttpServer() {
    shutdown(listen_fd_, SHUT_RDWR);  // wakes the blocked accept
    thread_.join();
    for (std::thread& answer : delayed_answers_) answer.join();
    close(listen_fd_);
    for (int fd : stalled_) close(fd);
  }

  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  // Sets (or replaces) the answer for `path`.
  void Script(const std::string& path, Reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    routes_[path] = std::move(reply);
  }

  // Every request read so far, in order.
  std::vector<Request> Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

  // Requests read so far for `path`, or for every path when `path` is empty.
  int RequestCount(const std::string& path = "") const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count_if(
        requests_.begin(), requests_.end(),
        [&path](const Request& request) { return path.empty() || request.path == path; }));
  }

  // Connections accepted so far.
  int ConnectionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
  }

  // "http://127.0.0.1:<port>", and the same with `path` after it.
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string URL(const std::string& path) const { return Base() + path; }

 private:
  void Serve() {
    while (true) {
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++connections_;
      }
      Request request;
      if (!ReadRequest(fd, &request)) {
        close(fd);
        continue;
      }
      Reply reply{404, "no such page"};
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
        auto it = routes_.find(request.path);
        if (it != routes_.end()) reply = it->second;
      }
      if (request.path == "/stall") {
        std::lock_guard<std::mutex> lock(mutex_);
        stalled_.push_back(fd);
        continue;
      }
      if (reply.delay.count() > 0) {
        delayed_answers_.emplace_back([this, fd, reply = std::move(reply)] {
          std::this_thread::sleep_for(reply.delay);
          Answer(fd, reply);
        });
        continue;
      }
      Answer(fd, reply);
    }
  }

  // Reads a request from the connection `fd`: false when it closed before a whole header came.
  static bool ReadRequest(int fd, Request* request) {
    std::string data;
    char buffer[4096];
    size_t header_end;
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = read(fd, buffer, sizeof(buffer));
      if (n <= 0) break;
      data.append(buffer, static_cast<size_t>(n));
    }
    if (header_end == std::string::npos) return false;
    std::istringstream lines(data.substr(0, header_end));
    std::string line;
    std::getline(lines, line);
    std::istringstream(line) >> request->method >> request->path;
    size_t content_length = 0;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      if (name == "content-length") content_length = std::stoul(value);
      request->headers[name] = value;
    }
    request->body = data.substr(header_end + 4);
    while (request->body.size() < content_length) {
      ssize_t n = read(fd, buffer, sizeof(buffer));
      if (n <= 0) break;
      request->body.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }

  // Sends `reply` on the connection `fd` and closes it, after reading the next request when the
  // reply drops it. A client that has gone by then costs nothing but the answer (no SIGPIPE).
  void Answer(int fd, const Reply& reply) {
    if (reply.before_answer) reply.before_answer();
    if (!reply.close_without_answer) {
      std::string response;
      if (!reply.raw.empty()) {
        response = reply.raw;
      } else if (reply.trailers.empty()) {
        response = "HTTP/1.0 " + std::to_string(reply.status) + " Reply\r\n" + reply.headers +
                   "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
      } else {
        std::ostringstream chunk_size;
        chunk_size << std::hex << reply.body.size();
        response = "HTTP/1.1 " + std::to_string(reply.status) + " Reply\r\n" + reply.headers +
                   "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n" +
                   (reply.body.empty() ? "" : chunk_size.str() + "\r\n" + reply.body + "\r\n") +
                   "0\r\n" + reply.trailers + "\r\n";
      }
      size_t sent = 0;
      while (sent < response.size()) {
        ssize_t n = send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
    }
    if (reply.stay_open) {
      if (reply.once_read) {
        WaitUntilRead(fd);
        reply.once_read();
      }
      std::lock_guard<std::mutex> lock(mutex_);
      stalled_.push_back(fd);
      return;
    }
    Request next;
    if (reply.drop_the_next_request && ReadRequest(fd, &next)) {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(std::move(next));
    }
    close(fd);
  }

  // Waits until the loopback client at the other end of `fd` has read everything sent on it:
  // nothing waits unacknowledged on this end, and the kernel's table of TCP sockets shows
  // nothing unread at the client's end.
  static void WaitUntilRead(int fd) {
    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length);
    char client[16];
    snprintf(client, sizeof(client), "0100007F:%04X", ntohs(peer.sin_port));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      int unacknowledged = -1;
      ioctl(fd, TIOCOUTQ, &unacknowledged);
      if (unacknowledged == 0 && ClientHoldsNothingUnread(client)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "the client did not read the answer within 60 s";
  }

  // Whether the socket whose local address is `client` ("0100007F:<port>") has no unread byte.
  static bool ClientHoldsNothingUnread(const std::string& client) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;  // queues: "<tx>:<rx>" in hex
      if (local != client) continue;
      const size_t colon = queues.find(':');
      return colon != std::string::npos && std::stoul(queues.substr(colon + 1), nullptr, 16) == 0;
    }
    return false;
  }

  mutable std::mutex mutex_;
  std::map<std::string, Reply> routes_;
  std::vector<Request> requests_;
  int connections_ = 0;
  int listen_fd_ = -1;
  int port_ = 0;
  std::vector<int> stalled_;                  // open and silent until the server goes
  std::vector<std::thread> delayed_answers_;  // the same
  std::thread thread_;
};

// A loopback port with nothing listening: bound, then closed.
inline int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// For tables of null arguments: what `call` threw as std::invalid_argument, or "" when it
// returned. A call that refused must have sent `server` nothing.
inline std::string RefusalSendingNothing(const LocalHttpServer& server,
                                         const std::function<void()>& call) {
  const int requests_before = server.RequestCount();
  try {
    call();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(server.RequestCount(), requests_before) << "the refused call sent a request";
    return e.what();
  }
  return "";
}

// The header of a 101 that no request of the tests names, with an Upgrade field and a cookie
// (switched=1): a raw reply (LocalHttpServer::Reply::raw) of its own, or followed by bytes.
inline const std::string kUnaskedSwitch =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nSet-Cookie: switched=1\r\n\r\n";

// Replies that switch protocols unasked: at /switch kUnaskedSwitch and bytes of another
// protocol; at /moved-to-switch a 302 there (with its own cookie, moved=1); at /early-switch a
// 103 with `early_fields` before the 101.
inline void ScriptUnaskedSwitches(LocalHttpServer& server, const std::string& early_fields) {
  const std::string switched = kUnaskedSwitch + "bytes of another protocol";
  server.Script("/switch", {.raw = switched});
  server.Script("/moved-to-switch", {302, "", "Location: /switch\r\nSet-Cookie: moved=1\r\n"});
  server.Script("/early-switch",
                {.raw = "HTTP/1.1 103 Early Hints\r\n" + early_fields + "\r\n" + switched});
}

}  // namespace platform::foundation

#endif  // PLATFORM_FOUNDATION_LOCAL_HTTP_SERVER_H_
