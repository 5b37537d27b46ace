// The reader of HTTP/1.1 requests for the server (server.h): an incremental
// parser that is fed the bytes of a connection as they arrive and never holds
// more of them than its limits allow.
//
// The head (request line and header fields) is taken whole once its blank
// line has arrived, and refused with 431 when it would pass
// `max_header_bytes` or `max_headers`. The body is framed by Content-Length
// or by chunked transfer coding and decoded into the request as it arrives:
// a declared length over `max_body_bytes` is refused with 413 right after the
// head, before any of the body is read, and a chunked body as soon as a chunk
// would take the decoded size past the limit. Malformed input is refused
// with 400 and a text that names what was wrong; both framings at once are
// refused too, as a request that two readers could split differently.
//
// After an error or a complete request the parser consumes nothing more;
// `Reset` readies it for the next request on a kept-alive connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/server.h"

namespace sentrel::platform::http {

struct ParseLimits {
  size_t max_header_bytes = 64 << 10;
  size_t max_headers = 100;
  size_t max_body_bytes = 1 << 20;
};

// Why a request was refused: the status to answer with and a short text.
struct ParseError {
  int status = 400;
  std::string message;
};

class RequestParser {
 public:
  explicit RequestParser(ParseLimits limits);

  // Reads as much of `data` as it can and returns how many bytes it took.
  // Bytes it does not take (part of a head or of a chunk-size line, or the
  // start of the next request) must be passed again, at the front of `data`,
  // in the next call, followed by what arrived since.
  size_t Consume(std::string_view data);

  bool head_complete() const { return state_ != State::kHead && state_ != State::kError; }
  bool complete() const { return state_ == State::kDone; }
  const std::optional<ParseError>& error() const { return error_; }

  // Valid once the head is complete.
  const Request& request() const { return request_; }
  // True when the connection may serve another request after this one:
  // HTTP/1.1 without "Connection: close". HTTP/1.0 connections are closed.
  bool keep_alive() const { return keep_alive_; }
  // True when the client waits for "100 Continue" before sending the body.
  bool expects_continue() const { return expects_continue_; }
  // Body bytes received so far (decoded), and whether more are to come.
  size_t body_bytes() const { return request_.body.size(); }
  // The Content-Length of the request, once its head is complete (0 for a
  // chunked body or none).
  uint64_t declared_body_bytes() const { return declared_length_; }
  bool body_pending() const { return state_ > State::kHead && state_ < State::kDone; }

  // The request, once complete; the parser is then reset.
  Request TakeRequest();
  void Reset();

 private:
  enum class State {
    kHead,
    kLengthBody,
    kChunkSize,
    kChunkData,
    kChunkEnd,
    kTrailers,
    kDone,
    kError
  };

  size_t ConsumeHead(std::string_view data);
  void ParseHead(std::string_view head);
  void ParseFraming();
  size_t ConsumeBody(std::string_view data);
  void Fail(int status, std::string message);

  ParseLimits limits_;
  State state_ = State::kHead;
  std::optional<ParseError> error_;
  Request request_;
  bool http11_ = false;
  bool keep_alive_ = false;
  bool expects_continue_ = false;
  // How far the search for the end of the head has come in the bytes not
  // yet taken, so that a trickled head is scanned once.
  size_t head_scanned_ = 0;
  // Bytes left of a Content-Length body or of the current chunk.
  uint64_t remaining_ = 0;
  uint64_t declared_length_ = 0;
  size_t trailer_bytes_ = 0;
};

}  // namespace sentrel::platform::http
