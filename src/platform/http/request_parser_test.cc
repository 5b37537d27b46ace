/*
 * Feeds literal requests to `RequestParser` under small limits and checks what it accepts, refuses
 * and leaves untaken. The two table tests go through `Parse`, which plays the connection: it hands
 * over the input in pieces, keeps untaken bytes for the next call and condenses the result into an
 * `Outcome`. Running one input at several piece sizes shows that the result does not depend on
 * where reads happen to split it. The last two tests call the parser directly, because they check
 * how many bytes single `Consume` calls take.
 */
#include "platform/http/request_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sentrel::platform::http {
namespace {

// Small enough for short literals to reach both sides of a limit: chunks of a (10) and 6 bytes
// make exactly 16 and pass, while 10 and 7 make 17 and are refused.
constexpr ParseLimits kLimits{.max_header_bytes = 256, .max_headers = 4, .max_body_bytes = 16};

// What is left of a parser after one run. `error_status` 0 means that nothing was refused, so
// input that merely ends too early shows as not complete with status 0. `request` stays
// default-constructed unless the request completed.
struct Outcome {
  bool complete = false;
  int error_status = 0;
  std::string error_message;
  Request request;
  bool keep_alive = false;
  bool expects_continue = false;
  size_t most_body_bytes = 0;  // the most the parser held at any point
  std::string left;            // bytes not taken
};

// Feeds `input` in pieces of `step` bytes (0: all at once) the way a
// connection does: bytes not taken come again in front of the next piece.
Outcome Parse(const std::string& input, size_t step) {
  RequestParser parser(kLimits);
  Outcome out;
  std::string pending;
  size_t pos = 0;
  // The body runs before the condition is tested, so even an empty input reaches `Consume` once.
  // With step 0 the first pass takes the whole input; with step 7 an input of 10 bytes comes as 7
  // and then 3.
  do {
    size_t n = step == 0 ? input.size() : std::min(step, input.size() - pos);
    pending.append(input, pos, n);
    pos += n;
    // Only the bytes taken are dropped. A partial head or chunk-size line stays at the front of
    // `pending`, as `Consume` requires, and the next piece is appended behind it.
    pending.erase(0, parser.Consume(pending));
    out.most_body_bytes = std::max(out.most_body_bytes, parser.body_bytes());
  } while (pos < input.size() && !parser.complete() && !parser.error());
  out.complete = parser.complete();
  if (parser.error()) {
    out.error_status = parser.error()->status;
    out.error_message = parser.error()->message;
  }
  // These flags must be read before `TakeRequest` below, which resets the parser.
  out.keep_alive = parser.keep_alive();
  out.expects_continue = parser.expects_continue();
  // The loop may stop before the input is used up, so what remains is the untaken part of
  // `pending` plus the bytes never fed.
  out.left = pending + input.substr(pos);
  if (parser.complete()) out.request = parser.TakeRequest();
  return out;
}

// Puts a complete chunked head in front of `chunks`, which is passed on as it stands. Callers
// write the sizes, line ends and last chunk themselves, and so can get any of them wrong on
// purpose.
std::string Chunked(const std::string& chunks) {
  return "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks;
}

TEST(RequestParserTest, AcceptsWellFormedRequests) {
  struct Case {
    std::string name;
    std::string input;
    std::string path;
    std::string body;
    bool keep_alive = true;
  };
  // An escape that is not valid hex is kept as written, so `/a%20b%zz` becomes `/a b%zz`. Chunk
  // sizes are hexadecimal: `A` announces ten bytes, and chunks of 5 and 6 join into the 11 bytes
  // of `hello world`.
  const std::vector<Case> cases = {
      {"query and fragment are not in the path; escapes are decoded",
       "GET /a%20b%zz?x=1&y=/q#frag HTTP/1.1\r\nHost: h\r\n\r\n", "/a b%zz"},
      {"HTTP/1.0 is not kept alive", "GET / HTTP/1.0\r\n\r\n", "/", "", false},
      {"Connection: close", "GET / HTTP/1.1\r\nConnection: keep-alive, Close\r\n\r\n", "/", "",
       false},
      {"bare LF line ends and empty lines before the request",
       "\r\n\nGET /lf HTTP/1.1\nHost: h\n\n", "/lf"},
      {"Content-Length body", "PUT /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "/p", "hello"},
      {"repeated equal Content-Length", "PUT /p HTTP/1.1\r\nContent-Length: 2, 2\r\n\r\nhi", "/p",
       "hi"},
      {"chunked with an extension and trailers",
       Chunked("5;name=val\r\nhello\r\n6\r\n world\r\n0\r\nX-Sum: 1\r\n\r\n"), "/c", "hello world"},
      {"chunked to exactly the limit", Chunked("a\r\n0123456789\r\n6\r\nabcdef\r\n0\r\n\r\n"), "/c",
       "0123456789abcdef"},
      {"empty chunked body, LF line ends", Chunked("0\n\n"), "/c", ""},
      {"upper-case hex chunk size", Chunked("A\r\n0123456789\r\n0\r\n\r\n"), "/c", "0123456789"},
  };
  for (const Case& c : cases) {
    // Whole, byte by byte, and in sevens, which cut across line ends, chunk sizes and chunk data
    // at uneven places.
    for (size_t step : {size_t{0}, size_t{1}, size_t{7}}) {
      SCOPED_TRACE(c.name + ", step " + std::to_string(step));
      Outcome out = Parse(c.input, step);
      ASSERT_TRUE(out.complete) << out.error_status << " " << out.error_message;
      EXPECT_EQ(out.request.path, c.path);
      EXPECT_EQ(out.request.body, c.body);
      EXPECT_EQ(out.keep_alive, c.keep_alive);
      EXPECT_EQ(out.left, "");
    }
  }
  // Blanks around a value are trimmed but the one inside is kept, and both spellings of the name
  // land under one lower-case key. Equal keys in a multimap keep their insertion order, so the
  // values can be checked in the order sent.
  Outcome out = Parse("GET / HTTP/1.1\r\nX-Thing:  a b \t\r\nx-thing: c\r\n\r\n", 0);
  EXPECT_EQ(out.request.method, "GET");
  auto [begin, end] = out.request.headers.equal_range("x-thing");
  // Fatal on purpose: the lines below dereference two elements.
  ASSERT_EQ(std::distance(begin, end), 2);
  EXPECT_EQ(begin->second, "a b");
  EXPECT_EQ(std::next(begin)->second, "c");
}

TEST(RequestParserTest, RefusesMalformedAndOversizeRequests) {
  struct Case {
    std::string name;
    std::string input;
    int status;
    std::string message_part;
  };
  // Some inputs sit close to a neighbouring rule. A length too big for 64 bits is still 413, not
  // 400, since it consists of digits. Sixteen hex digits are refused although their value is only
  // 1. The head that never ends must fail on size alone, as no blank line comes to trigger its
  // parsing.
  const std::vector<Case> cases = {
      {"declared length over the limit", "POST / HTTP/1.1\r\nContent-Length: 17\r\n\r\n", 413,
       "exceeds 16 bytes"},
      {"length with more digits than any limit",
       "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 413, "16 bytes"},
      {"chunked body past the limit", Chunked("a\r\n0123456789\r\n7\r\nabcdefg\r\n0\r\n\r\n"), 413,
       "exceeds 16 bytes"},
      {"one chunk past the limit", Chunked("ffffff\r\n"), 413, "16 bytes"},
      {"chunk size not hex", Chunked("zz\r\n"), 400, "chunk size"},
      {"chunk size missing", Chunked(";x\r\n"), 400, "chunk size"},
      {"chunk size with too many digits", Chunked("0000000000000001\r\nx\r\n0\r\n\r\n"), 400,
       "chunk size"},
      {"junk after the chunk size", Chunked("5 x\r\nhello\r\n0\r\n\r\n"), 400, "chunk size"},
      {"no line end after chunk data", Chunked("5\r\nhelloX\r\n0\r\n\r\n"), 400, "line end"},
      {"chunk size line too long", Chunked("5;" + std::string(5000, 'e')), 400, "4096 bytes"},
      {"trailers too large", Chunked("0\r\nX-T: " + std::string(300, 't') + "\r\n\r\n"), 431,
       "256 bytes"},
      {"both framings",
       "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400, "both"},
      {"other transfer codings", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501,
       "chunked"},
      {"unequal lengths", "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n", 400,
       "Content-Length"},
      {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400, "Content-Length"},
      {"head over the limit", "GET / HTTP/1.1\r\nX-Big: " + std::string(300, 'b') + "\r\n\r\n", 431,
       "exceed 256 bytes"},
      {"head over the limit, never ended", "GET / HTTP/1.1\r\nX-Big: " + std::string(300, 'b'), 431,
       "256 bytes"},
      {"too many header fields", "GET / HTTP/1.1\r\na: 1\r\nb: 2\r\nc: 3\r\nd: 4\r\ne: 5\r\n\r\n",
       431, "more than 4"},
      {"folded header field", "GET / HTTP/1.1\r\nA: 1\r\n  2\r\n\r\n", 400, "folded"},
      {"space before the colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", 400, "header field"},
      {"control character in a value", "GET / HTTP/1.1\r\nA: x\x01y\r\n\r\n", 400, "A"},
      {"bare CR", "GET / HTTP/1.1\r\nA: x\ry\r\n\r\n", 400, "CR"},
      {"request line without a version", "GET /\r\n\r\n", 400, "request line"},
      {"request line with extra spaces", "GET  / HTTP/1.1\r\n\r\n", 400, "request line"},
      {"method not a token", "G(T / HTTP/1.1\r\n\r\n", 400, "request line"},
      {"other HTTP version", "GET / HTTP/2.0\r\n\r\n", 505, "version"},
      {"not HTTP", "GET / FTP/1.0\r\n\r\n", 400, "request line"},
  };
  for (const Case& c : cases) {
    for (size_t step : {size_t{0}, size_t{1}}) {
      SCOPED_TRACE(c.name + ", step " + std::to_string(step));
      Outcome out = Parse(c.input, step);
      EXPECT_FALSE(out.complete);
      EXPECT_EQ(out.error_status, c.status) << out.error_message;
      EXPECT_NE(out.error_message.find(c.message_part), std::string::npos) << out.error_message;
      // Holds for `ffffff` too, a chunk of 16,777,215 bytes that is refused on its size line,
      // before any data.
      EXPECT_LE(out.most_body_bytes, kLimits.max_body_bytes);
    }
  }
}

TEST(RequestParserTest, RefusesADeclaredLengthBeforeReadingTheBody) {
  std::string head = "POST / HTTP/1.1\r\nContent-Length: 1000\r\n\r\n";
  RequestParser parser(kLimits);
  // The count equals the head alone, so the 100 body bytes passed in the same call were left
  // untaken.
  EXPECT_EQ(parser.Consume(head + std::string(100, 'x')), head.size());
  ASSERT_TRUE(parser.error());
  EXPECT_EQ(parser.error()->status, 413);
  EXPECT_EQ(parser.body_bytes(), 0u);
}

TEST(RequestParserTest, ExpectContinueAndTheNextRequestOnTheConnection) {
  RequestParser parser(kLimits);
  // The capital C checks that the expectation is matched without regard to case.
  std::string head = "POST /x HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 2\r\n\r\n";
  EXPECT_EQ(parser.Consume(head), head.size());
  EXPECT_TRUE(parser.head_complete());
  EXPECT_TRUE(parser.expects_continue());
  EXPECT_TRUE(parser.body_pending());
  EXPECT_FALSE(parser.complete());
  // The body, then the start of a pipelined request that stays untaken.
  EXPECT_EQ(parser.Consume("okGET /next HTTP/1.1\r\n"), 2u);
  ASSERT_TRUE(parser.complete());
  // Taking the request also resets the parser; until then it would consume nothing more.
  Request first = parser.TakeRequest();
  EXPECT_EQ(first.body, "ok");
  EXPECT_EQ(first.method, "POST");
  // A head without its blank line is not taken even in part, so the next call passes the same 20
  // bytes again, and with the final CRLF 22 are taken.
  EXPECT_EQ(parser.Consume("GET /next HTTP/1.1\r\n"), 0u);
  EXPECT_EQ(parser.Consume("GET /next HTTP/1.1\r\n\r\n"), 22u);
  ASSERT_TRUE(parser.complete());
  EXPECT_EQ(parser.request().path, "/next");
  // The flag set by the first request must not leak into the second.
  EXPECT_FALSE(parser.expects_continue());

  // HTTP/1.0 clients do not wait for it.
  RequestParser old(kLimits);
  old.Consume("POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  EXPECT_FALSE(old.expects_continue());
}

}  // namespace
}  // namespace sentrel::platform::http
