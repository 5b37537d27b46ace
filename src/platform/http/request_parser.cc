/*
 * Parses HTTP/1.x requests incrementally from bytes the caller hands in, as a state machine that
 * ends in kDone or kError. Consume drives it: ConsumeHead waits for a complete head, ParseHead
 * fills request_, ParseFraming picks the body state, and ConsumeBody then decodes a
 * length-delimited or chunked body into request_.body. Each call returns how many bytes it used;
 * the caller must present the unused ones again, followed by newer data, because partial lines are
 * not stored here. TakeRequest hands over the result and readies the parser for the next request.
 */
#include "platform/http/request_parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/text.h"

namespace sentrel::platform::http {

namespace {

// A chunk-size line is a few hex digits; extensions are allowed, not long ones.
constexpr size_t kMaxChunkLine = 4096;

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also matches the terminating NUL of the set, so a NUL byte has to be ruled out
  // separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

// Control characters other than horizontal tab.
bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would compare below 0x20; the cast
    // keeps them from being reported as control characters.
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

// A line without its line end ("\r\n" or "\n").
std::string_view StripCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The comma-separated elements of every value of header `name`, trimmed, in
// lower case; empty elements skipped.
std::vector<std::string> ListValues(const Request& r, const std::string& name) {
  std::vector<std::string> out;
  auto [begin, end] = r.headers.equal_range(name);
  for (auto it = begin; it != end; ++it) {
    std::string_view v = it->second;
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view item = Trim(v.substr(0, comma), " \t");
      if (!item.empty()) out.push_back(AsciiLower(item));
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
    }
  }
  return out;
}

}  // namespace

RequestParser::RequestParser(ParseLimits limits) : limits_(limits) {}

// Everything but limits_ returns to its starting value, including head_scanned_ and
// trailer_bytes_, which would otherwise carry counts into the next request.
void RequestParser::Reset() {
  state_ = State::kHead;
  error_.reset();
  request_ = Request();
  http11_ = false;
  keep_alive_ = false;
  expects_continue_ = false;
  head_scanned_ = 0;
  remaining_ = 0;
  declared_length_ = 0;
  trailer_bytes_ = 0;
}

// Reset also clears keep_alive_, expects_continue_ and declared_length_, so whatever is needed
// from them must be read before this call.
Request RequestParser::TakeRequest() {
  Request r = std::move(request_);
  Reset();
  return r;
}

// kError is final until Reset: Consume takes no more bytes in that state.
void RequestParser::Fail(int status, std::string message) {
  state_ = State::kError;
  error_ = ParseError{status, std::move(message)};
}

// Head and body may arrive in one call. Bytes after a finished request are not counted in the
// result, so they stay with the caller for the next request.
size_t RequestParser::Consume(std::string_view data) {
  size_t pos = 0;
  if (state_ == State::kHead) {
    pos = ConsumeHead(data);
    if (state_ == State::kHead || state_ == State::kError) return pos;
  }
  if (state_ != State::kDone && state_ != State::kError) pos += ConsumeBody(data.substr(pos));
  return pos;
}

size_t RequestParser::ConsumeHead(std::string_view data) {
  size_t pos = 0;
  // Empty lines before a request line are skipped (some clients end a body
  // with an extra line end).
  while (head_scanned_ == 0 && pos < data.size()) {
    if (data[pos] == '\n') {
      ++pos;
    } else if (data[pos] == '\r' && pos + 1 < data.size() && data[pos + 1] == '\n') {
      pos += 2;
    } else if (data[pos] == '\r' && pos + 1 == data.size()) {
      // A lone CR at the end of the data may be half of a CRLF, so it is left unread until the
      // next byte shows which.
      return pos;
    } else {
      break;
    }
  }
  std::string_view rest = data.substr(pos);
  // The head ends with an empty line: "\n" after "\n" or after "\n\r".
  size_t end = std::string_view::npos;
  // Resumes where the last call stopped, so a head that trickles in is not rescanned from the
  // start. The look-back below still sees earlier bytes, because the caller passes the whole
  // unread head again. For "GET / HTTP/1.1\r\n\r\n" the newlines are at 15 and 17, so end is 18.
  for (size_t i = head_scanned_; i < rest.size();) {
    const void* hit = std::memchr(rest.data() + i, '\n', rest.size() - i);
    if (hit == nullptr) break;
    size_t nl = static_cast<const char*>(hit) - rest.data();
    if ((nl >= 1 && rest[nl - 1] == '\n') ||
        (nl >= 2 && rest[nl - 1] == '\r' && rest[nl - 2] == '\n')) {
      end = nl + 1;
      break;
    }
    i = nl + 1;
  }
  // A complete head is measured by its own length, since body bytes may follow it; an incomplete
  // one by everything buffered so far, which bounds how much a caller must hold.
  if (end == std::string_view::npos ? rest.size() > limits_.max_header_bytes
                                    : end > limits_.max_header_bytes) {
    Fail(431, fmt::format("request header fields exceed {} bytes", limits_.max_header_bytes));
    return pos;
  }
  if (end == std::string_view::npos) {
    // Nonzero once part of a head has been seen, which also turns off the skipping of empty lines
    // above.
    head_scanned_ = rest.size();
    return pos;
  }
  ParseHead(rest.substr(0, end));
  if (state_ != State::kError) ParseFraming();
  return pos + end;
}

// Expects a head that ends in a newline, as ConsumeHead cuts it, so find always succeeds here.
// Success leaves state_ at kHead; ParseFraming moves it on.
void RequestParser::ParseHead(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    size_t nl = head.find('\n');
    std::string_view line = StripCR(head.substr(0, nl));
    if (line.find('\r') != std::string_view::npos) return Fail(400, "bare CR in request head");
    if (!line.empty()) lines.push_back(line);
    head.remove_prefix(nl + 1);
  }
  if (lines.empty()) return Fail(400, "malformed request line");
  // Request line: method SP target SP version.
  std::string_view line = lines.front();
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are accepted, so a target containing a space is an error rather than being
  // cut short.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return Fail(400, "malformed request line");
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(method) || target.empty() || HasControl(target) ||
      target.find('\t') != std::string_view::npos) {
    return Fail(400, "malformed request line");
  }
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (version == "HTTP/1.1") {
    http11_ = true;
  } else if (version == "HTTP/1.0") {
    http11_ = false;
  } else if (version.size() == 8 && version.substr(0, 5) == "HTTP/" && digit(version[5]) &&
             version[6] == '.' && digit(version[7])) {
    return Fail(505, "HTTP version not supported");
  } else {
    return Fail(400, "malformed request line");
  }
  request_.method = std::string(method);
  // The query and fragment are not part of the path that routes the request.
  request_.path = PercentDecode(target.substr(0, target.find_first_of("?#")));
  if (auto q = target.find('?'); q != std::string_view::npos) {
    auto rest = target.substr(q + 1);
    request_.query = std::string(rest.substr(0, rest.find('#')));
  }

  if (lines.size() - 1 > limits_.max_headers) {
    return Fail(431, fmt::format("more than {} request header fields", limits_.max_headers));
  }
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view field = lines[i];
    if (field.front() == ' ' || field.front() == '\t') {
      return Fail(400, "folded header field");
    }
    size_t colon = field.find(':');
    std::string_view name = field.substr(0, colon);
    // The token check also rejects an empty name and a space before the colon, as in "Host : x".
    if (colon == std::string_view::npos || !IsToken(name)) {
      return Fail(400, "malformed header field");
    }
    std::string_view value = Trim(field.substr(colon + 1), " \t");
    if (HasControl(value)) {
      return Fail(400, fmt::format("invalid character in header field {}", name));
    }
    request_.headers.emplace(AsciiLower(name), std::string(value));
  }
}

// Runs once per request, after ParseHead succeeds, and leaves state_ at kDone, kLengthBody,
// kChunkSize or kError.
void RequestParser::ParseFraming() {
  keep_alive_ = http11_;
  if (keep_alive_) {
    for (const std::string& token : ListValues(request_, "connection")) {
      if (token == "close") keep_alive_ = false;
    }
  }
  bool has_length = request_.headers.contains("content-length");
  if (request_.headers.contains("transfer-encoding")) {
    // The two headers could disagree on where the body ends, so neither is preferred.
    if (has_length) return Fail(400, "both Content-Length and Transfer-Encoding");
    std::vector<std::string> codings = ListValues(request_, "transfer-encoding");
    // The list must be exactly one element: "Chunked" passes because of the lower-casing, "gzip,
    // chunked" does not.
    if (codings != std::vector<std::string>{"chunked"}) {
      return Fail(501, "only the chunked transfer coding is supported");
    }
    state_ = State::kChunkSize;
  } else if (has_length) {
    std::vector<std::string> values = ListValues(request_, "content-length");
    // Repeated equal lengths count as one, so "5, 5" means 5. The comparison is textual: "5, 05"
    // fails.
    if (values.empty() || std::any_of(values.begin(), values.end(),
                                      [&](const std::string& v) { return v != values.front(); })) {
      return Fail(400, "malformed Content-Length");
    }
    const std::string& text = values.front();
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return Fail(400, "malformed Content-Length");
    }
    // Any length with more than 19 digits is over every limit.
    uint64_t length = 0;
    bool huge = text.size() > 19;
    // Nineteen digits always fit in 64 bits; longer text skips the sum, which could wrap.
    for (char c : text) length = huge ? 0 : length * 10 + static_cast<uint64_t>(c - '0');
    if (huge || length > limits_.max_body_bytes) {
      return Fail(413, fmt::format("request body exceeds {} bytes", limits_.max_body_bytes));
    }
    remaining_ = length;
    declared_length_ = length;
    // A zero length must finish here, because ConsumeBody does nothing without data and would
    // leave the request waiting for another byte.
    state_ = length == 0 ? State::kDone : State::kLengthBody;
  } else {
    state_ = State::kDone;
  }
  // Only a request with a body still to come can expect a 100 response.
  if (http11_ && state_ != State::kDone) {
    auto it = request_.headers.find("expect");
    expects_continue_ = it != request_.headers.end() && AsciiLower(it->second) == "100-continue";
  }
}

size_t RequestParser::ConsumeBody(std::string_view data) {
  size_t pos = 0;
  // Returns nothing, with pos unmoved, both when no newline has arrived and when the line is over
  // the limit. Callers tell these apart by the bytes available: more than the limit is an error,
  // otherwise they wait for more data.
  auto line_at = [&](size_t limit) -> std::optional<std::string_view> {
    const void* hit = std::memchr(data.data() + pos, '\n', data.size() - pos);
    if (hit == nullptr) return std::nullopt;
    size_t nl = static_cast<const char*>(hit) - data.data();
    if (nl - pos > limit) return std::nullopt;
    std::string_view line = data.substr(pos, nl - pos);
    pos = nl + 1;
    return StripCR(line);
  };
  while (pos < data.size()) {
    switch (state_) {
      case State::kLengthBody:
      case State::kChunkData: {
        // remaining_ spans calls, so a body or chunk may arrive in pieces of any size.
        size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, data.size() - pos));
        request_.body.append(data.substr(pos, n));
        pos += n;
        remaining_ -= n;
        if (remaining_ == 0)
          state_ = state_ == State::kLengthBody ? State::kDone : State::kChunkEnd;
        break;
      }
      case State::kChunkSize: {
        size_t start = pos;
        std::optional<std::string_view> line = line_at(kMaxChunkLine);
        if (!line) {
          if (data.size() - start > kMaxChunkLine) {
            Fail(400, fmt::format("chunk size line exceeds {} bytes", kMaxChunkLine));
          }
          return start;
        }
        size_t digits = 0;
        uint64_t size = 0;
        // For "1a;x=1" this reads two digits, 1 * 16 + 10 = 26, and leaves ";x=1" as the
        // extension.
        while (digits < line->size() && HexValue((*line)[digits]) >= 0) {
          size = size * 16 + static_cast<uint64_t>(HexValue((*line)[digits]));
          ++digits;
        }
        std::string_view ext = Trim(line->substr(digits), " \t");
        // Fifteen hex digits are 60 bits, so an accepted size has not wrapped; longer ones may
        // have, and are rejected here.
        if (digits == 0 || digits > 15 || (!ext.empty() && ext.front() != ';') || HasControl(ext)) {
          Fail(400, "malformed chunk size");
          return pos;
        }
        if (size == 0) {
          state_ = State::kTrailers;
        } else if (size > limits_.max_body_bytes - request_.body.size()) {
          Fail(413, fmt::format("request body exceeds {} bytes", limits_.max_body_bytes));
          return pos;
        } else {
          remaining_ = size;
          state_ = State::kChunkData;
        }
        break;
      }
      case State::kChunkEnd:
        if (data[pos] == '\n') {
          pos += 1;
        } else if (data[pos] == '\r' && pos + 1 == data.size()) {
          // The CR is left unread until its LF arrives, which also keeps the data[pos + 1] read
          // below within bounds.
          return pos;
        } else if (data[pos] == '\r' && data[pos + 1] == '\n') {
          pos += 2;
        } else {
          Fail(400, "malformed chunked body: no line end after chunk data");
          return pos;
        }
        state_ = State::kChunkSize;
        break;
      case State::kTrailers: {
        size_t start = pos;
        // The budget covers all trailer lines together, across calls. line_at does not count the
        // newline, so trailer_bytes_ can pass the limit by one; the min keeps the budget at 0
        // instead of wrapping.
        size_t budget =
            limits_.max_header_bytes - std::min(trailer_bytes_, limits_.max_header_bytes);
        std::optional<std::string_view> line = line_at(budget);
        if (!line) {
          if (data.size() - start > budget) {
            Fail(431,
                 fmt::format("request trailer fields exceed {} bytes", limits_.max_header_bytes));
          }
          return start;
        }
        trailer_bytes_ += pos - start;
        // Trailer fields are read past and dropped.
        if (line->empty()) state_ = State::kDone;
        break;
      }
      case State::kHead:
      case State::kDone:
      case State::kError:
        // Reached when a body ends with data left over; those bytes are not consumed.
        return pos;
    }
  }
  return pos;
}

}  // namespace sentrel::platform::http
