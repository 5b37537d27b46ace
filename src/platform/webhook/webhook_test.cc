/*
 * Exercises the webhook at three levels: patches made by CreateJsonPatch are applied by a separate
 * applier and the outcome compared with the wanted object, review texts are given straight to
 * ParseAdmissionReview, and a running server is called over TLS on loopback. A server test writes
 * a certificate pair, adds its handlers to the fixture's list, starts the server and only then
 * calls it, since the list is registered at the start. Requests are plain text built by
 * HttpRequest or Post, carried by Https, and the answers are unwrapped by ResponseOf. Where a
 * handler must be busy at a known moment, the test and the handler meet through a mutex and a
 * condition variable.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/error.h"
#include "base/text.h"
#include "platform/webhook/admission.h"
#include "platform/webhook/json_patch.h"
#include "platform/webhook/server.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/test_certs.h"

namespace sentrel::platform::webhook {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sentrel::testing::TempDir;
using sentrel::testing::TestCA;
using sentrel::testing::TestCert;

// ---- an RFC 6902 applier of our own, so that the patches are checked
// against the standard rather than against the library that made them ----

std::vector<std::string> PointerTokens(const std::string& pointer) {
  // The empty pointer, which stands for the whole document in JSON Pointer, is refused as well.
  // ApplyPatch relies on this: it takes the last token without checking that there is one, so a
  // patch that replaces the root fails the test instead of being applied.
  if (pointer.empty() || pointer.front() != '/') throw std::runtime_error("bad pointer " + pointer);
  std::vector<std::string> tokens;
  size_t start = 1;
  while (true) {
    size_t end = pointer.find('/', start);
    // When no further slash is found, npos goes in as the length and takes the rest of the text.
    // "/a/b" gives "a" from start 1 and "b" from start 3; "/a/" gives "a" and then an empty token,
    // which is a valid member name.
    std::string raw = pointer.substr(start, end == std::string::npos ? end : end - start);
    std::string token;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '~') {
        token += raw[i];
        continue;
      }
      if (i + 1 == raw.size() || (raw[i + 1] != '0' && raw[i + 1] != '1')) {
        throw std::runtime_error("bad escape in " + pointer);
      }
      // Escapes are decoded in a single pass from left to right, and the second character is
      // consumed together with the tilde. So "x~1y~0z" becomes "x/y~z", and "~01" becomes "~1";
      // replacing one escape after the other over the whole token could wrongly turn the latter
      // into "/".
      token += raw[++i] == '0' ? '~' : '/';
    }
    tokens.push_back(token);
    if (end == std::string::npos) return tokens;
    start = end + 1;
  }
}

// `limit` is the largest index accepted, not the size: callers pass the size when inserting,
// because one past the end is allowed there, and the size less one when the element must exist.
// Signs, blanks and leading zeros are refused, so "0" and "10" pass but "01" does not.
size_t ArrayIndex(const std::string& token, size_t limit) {
  if (token.empty() || token.find_first_not_of("0123456789") != std::string::npos ||
      (token.size() > 1 && token[0] == '0')) {
    throw std::runtime_error("bad array index " + token);
  }
  size_t i = std::stoul(token);
  if (i > limit) throw std::runtime_error("array index out of range " + token);
  return i;
}

// Works on its own copy of the document and applies the operations in order, each to the result of
// those before it. List indexes therefore refer to the list as it stands at that step: once index
// 4 of a five-element list is removed, its last element is at index 3, and another removal at 4
// throws.
Json ApplyPatch(Json doc, const Json& patch) {
  for (const Json& op : patch) {
    std::string name = op.at("op").get<std::string>();
    std::vector<std::string> tokens = PointerTokens(op.at("path").get<std::string>());
    Json* parent = &doc;
    // Stops one token short, because the last one may name a member that does not exist yet. Every
    // container on the way must already be there: `at` throws for a missing member, so a patch
    // that adds below an absent map without first creating the map fails.
    for (size_t i = 0; i + 1 < tokens.size(); ++i) {
      if (parent->is_object()) {
        parent = &parent->at(tokens[i]);
      } else if (parent->is_array()) {
        parent = &(*parent)[ArrayIndex(tokens[i], parent->size() - 1)];
      } else {
        throw std::runtime_error("path through a scalar");
      }
    }
    const std::string& last = tokens.back();
    if (parent->is_object()) {
      // As in RFC 6902, "add" to an object also overwrites an existing member, while "replace" and
      // "remove" need the member to be present. Other operations, such as "move" or "test", end in
      // the exception below.
      bool exists = parent->contains(last);
      if (name == "add") {
        (*parent)[last] = op.at("value");
      } else if (name == "replace" && exists) {
        (*parent)[last] = op.at("value");
      } else if (name == "remove" && exists) {
        parent->erase(last);
      } else {
        throw std::runtime_error("cannot " + name + " missing member " + last);
      }
    } else if (parent->is_array()) {
      auto& items = parent->get_ref<Json::array_t&>();
      if (name == "add") {
        // "-" is the position after the last element. In a list of three, "-" and "3" both append,
        // "1" inserts before the second element, and "4" is out of range.
        size_t i = last == "-" ? items.size() : ArrayIndex(last, items.size());
        items.insert(items.begin() + static_cast<long>(i), op.at("value"));
      } else if (name == "replace") {
        items.at(ArrayIndex(last, items.size() - 1)) = op.at("value");
      } else if (name == "remove") {
        items.erase(items.begin() + static_cast<long>(ArrayIndex(last, items.size() - 1)));
      } else {
        throw std::runtime_error("unsupported op " + name);
      }
    } else {
      throw std::runtime_error("path into a scalar");
    }
  }
  return doc;
}

// The pod has labels but no annotations, so a test that adds an annotation also checks that the
// patch creates the map before, or together with, its first entry.
Json Pod() {
  return Json::parse(R"({
    "apiVersion": "v1", "kind": "Pod",
    "metadata": {"name": "db-1", "namespace": "data", "labels": {"app": "db"},
                 "ownerReferences": [{"apiVersion": "postgresql.cnpg.io/v1", "kind": "Cluster",
                                      "name": "db", "uid": "c-1", "controller": true}]},
    "spec": {"containers": [{"name": "postgres", "image": "postgres:15",
                             "ports": [{"containerPort": 5432}]}],
             "volumes": [{"name": "scratch-data", "emptyDir": {}}]}
  })");
}

struct PatchCase {
  const char* name;
  Json original;
  Json mutated;
};

TEST(JsonPatchTest, AppliedToTheOriginalGivesTheMutatedObject) {
  Json pod = Pod();
  Json with_labels = pod;
  with_labels["metadata"]["labels"]["sentrel.io/resource-id"] = "r-1";
  // Holds both characters that a pointer must escape; as a path segment the key has to be written
  // "odd~0key~1x".
  with_labels["metadata"]["labels"]["odd~key/x"] = "v";
  Json with_sidecar = pod;
  with_sidecar["spec"]["containers"].push_back({{"name", "sentrel-agent-u1"}, {"image", "a:1"}});
  with_sidecar["spec"]["volumes"].push_back({{"name", "podmeta-u1"}, {"downwardAPI", {}}});
  with_sidecar["metadata"]["annotations"] = {{"sentrel.io/sentrel-config", "{\"a\":1}"}};
  // Five elements against one, with no value in common, used in both directions: a patch whose
  // removals or additions are in the wrong order, or off by one, meets a bad index or leaves a
  // wrong list.
  Json three = {{"items", {1, 2, 3, 4, 5}}};
  Json one = {{"items", {9}}};
  // Objects large enough to be looked up through an index.
  Json many = pod;
  for (int i = 0; i < 100; ++i) {
    many["metadata"]["annotations"]["example.com/k-" + std::to_string(i)] = std::to_string(i);
  }
  Json many_changed = many;
  many_changed["metadata"]["annotations"].erase("example.com/k-7");
  many_changed["metadata"]["annotations"]["example.com/k-50"] = "changed";
  many_changed["metadata"]["annotations"]["sentrel.io/sentrel-config"] = "{}";
  Json changed = pod;
  changed["metadata"].erase("ownerReferences");
  changed["spec"]["containers"][0]["image"] = "postgres:16";
  changed["spec"]["containers"][0]["ports"] = "5432";  // another type
  // A null value is still a member. The patch has to set it; one that removed `emptyDir` instead
  // would leave an object unequal to the wanted one.
  changed["spec"]["volumes"][0]["emptyDir"] = nullptr;

  std::vector<PatchCase> cases = {
      {"labels whose keys need escaping", pod, with_labels},
      {"container, volume and a new annotation map", pod, with_sidecar},
      {"list shrunk by several elements", three, one},
      {"list grown by several elements", one, three},
      {"member removed, scalar replaced, type changed", pod, changed},
      {"equal objects", pod, pod},
      {"large map: a key removed, one changed, one added", many, many_changed},
      {"large map added", pod, many},
      {"large map removed", many, pod},
      {"the same number written otherwise", {{"n", 1}}, {{"n", 1.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json patch = CreateJsonPatch(c.original, c.mutated);
    ASSERT_TRUE(patch.is_array());
    // The library's equality takes the integer 1 and the float 1.0 as the same number, so the case
    // with the number written otherwise passes whether or not the patch replaces it.
    EXPECT_EQ(ApplyPatch(c.original, patch), c.mutated) << patch.dump();
  }
  // The loop cannot show this: a patch that needlessly replaced members with equal values would
  // also give the wanted object.
  EXPECT_TRUE(CreateJsonPatch(pod, pod).empty());
  // Pins the exact operation, which the loop leaves open. Replacing the whole object at "/a" would
  // be just as correct when applied, but the diff is expected to descend and add the one new
  // member, with "/" written as "~1" and "~" as "~0".
  EXPECT_EQ(CreateJsonPatch({{"a", Json::object()}}, {{"a", {{"x/y~z", 1}}}}),
            Json::parse(R"([{"op":"add","path":"/a/x~1y~0z","value":1}])"));
}

TEST(JsonPatchTest, DiffingEndsWithItsContext) {
  Json big = {{"items", Json::array()}};
  for (int i = 0; i < 10000; ++i) big["items"].push_back({{"v", i}});
  Json other = big;
  other["items"][1]["v"] = -1;
  CancelableContext ctx = WithCancel(Context::Background());
  // The context has ended before the diff begins, so the outcome does not depend on timing. The
  // same pair of objects is then diffed with a live context and gives a single operation, which
  // shows that the exception came from the context and not from the input.
  ctx.Cancel();
  EXPECT_THROW(CreateJsonPatch(ctx, big, other), CanceledError);
  EXPECT_EQ(CreateJsonPatch(Context::Background(), big, other).size(), 1u);
}

TEST(JsonPatchTest, OnlyObjectsArePatched) {
  // An array as the original and a text as the mutated value: each side is checked by itself.
  EXPECT_THROW(CreateJsonPatch(Json::array(), Json::object()), Error);
  EXPECT_THROW(CreateJsonPatch(Json::object(), "x"), Error);
}

// A review whose object holds `levels` nested lists (the review itself adds
// three levels: the document, the request and the object).
std::string NestedReview(int levels, const std::string& padding = "") {
  // `padding` lands inside the request, just before "object", so it must be complete JSON members
  // ending in a comma. With `levels` 2 the object is {"deep":[[]]}, and the whole text nests five
  // deep: three levels of the review and two lists.
  return R"({"apiVersion":"admission.k8s.io/v1","kind":"AdmissionReview","request":{"uid":"u",)"
         R"("kind":{"group":"","version":"v1","kind":"Pod"},"operation":"CREATE",)" +
         padding + R"("object":{"deep":)" + std::string(levels, '[') + std::string(levels, ']') +
         "}}}";
}

TEST(AdmissionReviewTest, NestingIsBoundedBeforeParsing) {
  // Exactly at the limit: the lists and the three levels of the review make kMaxReviewDepth. With
  // the 1000 levels named in the message below, 997 lists pass and 998 are refused.
  EXPECT_EQ(ParseAdmissionReview(NestedReview(kMaxReviewDepth - 3)).uid, "u");
  // Brackets inside texts, escaped quotes included, are no nesting.
  std::string brackets = R"("name":"\"[[[[{{{{",)";
  // The depth is at the limit again, so counting even one of the brackets in the name would refuse
  // the review. The escaped quote in front of them catches a scan that takes it for the end of the
  // text and counts what follows.
  EXPECT_EQ(ParseAdmissionReview(NestedReview(kMaxReviewDepth - 3, brackets)).name, "\"[[[[{{{{");
  // One level too many, and then about a million, which a parser that recursed once per level
  // would be likely to answer by running out of stack rather than with an error.
  for (int levels : {kMaxReviewDepth - 2, 1 << 20}) {
    EXPECT_THAT([&] { ParseAdmissionReview(NestedReview(levels)); },
                ::testing::ThrowsMessage<Error>("admission review nests deeper than 1000 levels"))
        << levels;
  }
  EXPECT_THROW(ParseAdmissionReview("{\"apiVersion\":"), Error);
}

// Objects of a review are read as the JSON library reads them, large ones
// (with an index of their keys) included: keys in the order they came, a
// repeated key at its first place with its last value.
TEST(AdmissionReviewTest, ObjectsAreReadAsTheJsonLibraryReadsThem) {
  std::string many;
  // The hundred members use only sixty keys, so k0 to k39 come twice. k0 is first 0 and later 60;
  // it has to end up with 60, at its first place, ahead of k1. Each member starts with a comma
  // because the text is appended after "z":0.
  for (int i = 0; i < 100; ++i) many += ",\"k" + std::to_string(i % 60) + "\":" + std::to_string(i);
  for (std::string object : {
           std::string(R"({"b":1,"a":[true,null,1.5,-2,18446744073709551615,"x"],"b":{"c":{}}})"),
           R"({"m":{"z":0)" + many + R"(},"list":[{"a":1,"a":2}]})",
       }) {
    SCOPED_TRACE(object);
    std::string body = NestedReview(1, R"("name":"n",)");
    // Cuts the generated review from its object on and puts the case's object there. The two
    // closing braces are those of the request and of the document, which the cut took away.
    body.replace(body.find(R"("object":)"), std::string::npos, R"("object":)" + object + "}}");
    Json expected = Json::parse(body)["request"]["object"];
    // The texts are compared rather than the values, because equality would take 1 and 1.0 for the
    // same, while the text also shows how a number was read. That matters for
    // 18446744073709551615, the largest unsigned 64-bit integer, which a float cannot hold
    // exactly.
    EXPECT_EQ(ParseAdmissionReview(body).object.dump(), expected.dump());
  }
}

TEST(AdmissionReviewTest, DecodingEndsWithItsContext) {
  std::string list;
  for (int i = 0; i < 10000; ++i) list += (i == 0 ? "" : ",") + std::to_string(i);
  std::string body = NestedReview(1);
  body.replace(body.find(R"("object":)"), std::string::npos,
               R"("object":{"items":[)" + list + "]}}}");
  CancelableContext ctx = WithCancel(Context::Background());
  // The same body is decoded first with the live context, so the exception after Cancel can only
  // come from the context.
  EXPECT_EQ(ParseAdmissionReview(ctx, body).object["items"].size(), 10000u);
  ctx.Cancel();
  EXPECT_THROW(ParseAdmissionReview(ctx, body), CanceledError);
}

// A peer that closes early must fail the write, not end the test process.
const bool kSigpipeIgnored = [] {
  // Runs as part of initialising a global, ahead of the tests. The setting belongs to the whole
  // process, so it also covers the server's threads, which write to the same kind of sockets.
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// ---- an HTTPS client over OpenSSL that verifies the server against a CA ----

struct HttpsResult {
  std::string peer_common_name;  // of the certificate the server showed
  // Stays 0 when no request was sent or when the connection ended without any answer, so a test
  // that expects a status fails instead of reading an old one.
  int status = 0;
  std::string headers;
  std::string body;
};

// Connects to 127.0.0.1:`port`, verifies the server as "localhost" against
// `ca_pem`, sends `request` (when not empty) and reads the answer to the end.
HttpsResult Https(int port, const std::string& ca_pem, const std::string& request) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  BIO* bio = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
  X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // The store takes a reference of its own, so the certificate is freed right after. It is the
  // only CA this client knows: a server certificate from any other issuer fails the handshake.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca);
  X509_free(ca);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Longer than any passing test waits.
  timeval wait{20, 0};
  // When the time runs out, SSL_read returns an error and the reading loop ends. A server that
  // never answers thus shows up as status 0 and not as a test that hangs.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    SSL_CTX_free(ctx);
    throw std::runtime_error("connect failed");
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "localhost");
  // The call before this one only tells the server which name is wanted; this one makes the
  // handshake check the name against the certificate. Without it any certificate of the CA would
  // do, whatever host it was issued for.
  SSL_set1_host(ssl, "localhost");
  HttpsResult result;
  std::string error;
  if (SSL_connect(ssl) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    // The failure is kept in `error` and thrown at the end, after the TLS objects and the socket
    // have been released.
    error = std::string("handshake failed: ") + buf;
  } else {
    X509* peer = SSL_get1_peer_certificate(ssl);
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
    X509_free(peer);
    result.peer_common_name = cn;
    std::string response;
    // An empty request makes this a handshake only, which is how the rotation tests learn which
    // certificate is being served. Otherwise the answer is read until the server closes, so the
    // request should carry "Connection: close", as those of HttpRequest do; without it the read
    // would last until the server drops the idle connection.
    if (!request.empty()) {
      SSL_write(ssl, request.data(), static_cast<int>(request.size()));
      char buf[16384];
      int n;
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) response.append(buf, n);
    }
    SSL_shutdown(ssl);
    if (!response.empty()) {
      size_t head_end = response.find("\r\n\r\n");
      // The status line starts with "HTTP/1.1 ", nine characters, so the three digits of the code
      // are at offset 9. The body is everything after the blank line, as it came over the wire: a
      // chunked body would not be put together here.
      result.status = std::stoi(response.substr(9, 3));
      result.headers = response.substr(0, head_end);
      result.body = response.substr(head_end + 4);
    }
  }
  // OpenSSL keeps its errors in a queue per thread, and ERR_get_error returns the oldest. Entries
  // left behind here would be reported as the reason for a later, unrelated failure on the same
  // thread.
  ERR_clear_error();
  SSL_free(ssl);
  close(fd);
  SSL_CTX_free(ctx);
  if (!error.empty()) throw std::runtime_error(error);
  return result;
}

// A raw TLS client from a loopback address of its own, that sends what a
// case needs and keeps its connection open until it is destroyed.
class SlowTlsPeer {
 public:
  // Binds the socket to `from` before connecting, so that the server counts this peer apart from
  // Https, whose connections come from 127.0.0.1. The source port is left 0 for the system to
  // choose. No CA is loaded and no verification asked for, because these peers are there only to
  // take up the server's resources.
  SlowTlsPeer(int port, const char* from) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval wait{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, from, &source.sin_addr);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("connect failed");
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) throw std::runtime_error("handshake failed");
  }
  ~SlowTlsPeer() {
    // SSL_set_fd leaves the descriptor with the caller, so it is closed separately. No TLS
    // shutdown is sent first: to the server the peer simply vanishes, in the middle of a body if
    // one was under way.
    SSL_free(ssl_);
    close(fd_);
    SSL_CTX_free(ctx_);
    ERR_clear_error();
  }
  SlowTlsPeer(const SlowTlsPeer&) = delete;
  SlowTlsPeer& operator=(const SlowTlsPeer&) = delete;

  // False once the server no longer takes what is sent.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      size_t n = 0;
      // The socket blocks, so a server that has stopped reading holds the call up until the send
      // time-out of 20 seconds, and that too comes back as false.
      if (SSL_write_ex(ssl_, data.data(), data.size(), &n) != 1) return false;
      data.remove_prefix(n);
    }
    return true;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
};

std::string HttpRequest(const std::string& method, const std::string& path,
                        const std::string& content_type, const std::string& body) {
  // "Connection: close" is what ends the reading loop of Https. An empty `content_type` leaves the
  // header out altogether, which is a different case from a wrong type, and the length is sent
  // even for an empty body.
  std::string out = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  if (!content_type.empty()) out += "Content-Type: " + content_type + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return out;
}

std::string Post(const std::string& path, const Json& review) {
  return HttpRequest("POST", path, "application/json", review.dump());
}

// A complete, valid review, so that a test can spoil one member and know that the refusal is due
// to that one. The values besides `uid` and `object` are fixed, and the mutation test compares
// what its handler received with them.
Json Review(const std::string& uid, const Json& object) {
  return {{"apiVersion", "admission.k8s.io/v1"},
          {"kind", "AdmissionReview"},
          {"request",
           {{"uid", uid},
            {"kind", {{"group", ""}, {"version", "v1"}, {"kind", "Pod"}}},
            {"resource", {{"group", ""}, {"version", "v1"}, {"resource", "pods"}}},
            {"namespace", "data"},
            {"operation", "CREATE"},
            {"userInfo", {{"username", "system:serviceaccount:data:op"}, {"groups", {"a"}}}},
            {"object", object},
            {"dryRun", false}}}};
}

// The `response` of an answered review, after checking its envelope.
Json ResponseOf(const HttpsResult& r, const std::string& uid) {
  // These are EXPECT checks because the ASSERT macros return from the function without a value,
  // which does not compile in one that returns Json. The test goes on after a wrong status, but a
  // body that is not JSON makes the parse throw and ends it there.
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.headers.find("Content-Type: application/json"), std::string::npos) << r.headers;
  Json review = Json::parse(r.body);
  EXPECT_EQ(review["apiVersion"], "admission.k8s.io/v1");
  EXPECT_EQ(review["kind"], "AdmissionReview");
  EXPECT_EQ(review["response"]["uid"], uid);
  return review["response"];
}

class WebhookServerTest : public ::testing::Test {
 protected:
  TestCert Issue(const std::string& name) const {
    // Every certificate comes from the fixture's one CA, the one Call trusts, and is valid for
    // "localhost", the name Https checks. `name` is what the client reads back as the common name,
    // which tells one rotation from the next.
    return ca_.Issue(name, {"localhost"}, {"127.0.0.1"}, {});
  }
  void WriteCerts(const TestCert& cert) const {
    dir_.Write("tls.crt", cert.cert_pem);
    dir_.Write("tls.key", cert.key_pem);
  }
  Server::Options Options() const {
    // Port 0 lets the system pick a free port, so tests running side by side do not collide; Call
    // asks the server for the port it got. The short check interval lets a rotation be noticed
    // within milliseconds.
    return Server::Options{
        .host = "127.0.0.1", .port = 0, .cert_dir = dir_.str(), .cert_check_interval = 10ms};
  }
  HttpsResult Call(const std::string& request) const {
    return Https(server_->port(), ca_.ca().cert_pem, request);
  }
  void StartServer(size_t max_body_bytes = 7 << 20) {
    Server::Options options = Options();
    options.max_body_bytes = max_body_bytes;
    StartServer(options);
  }
  void StartServer(const Server::Options& options) {
    server_ = std::make_unique<Server>(options);
    // A handler added to `handlers_` after this point is not registered. Tests fill the list
    // first.
    for (auto& [path, handler] : handlers_) server_->Register(path, handler);
    server_->Start(ctx_);
  }

  // Members are destroyed in the reverse order of declaration, so `server_`, being the last, goes
  // first, while the context, the handlers and the certificate directory it was given still exist.
  // Keep it last when adding members.
  TestCA ca_;
  TempDir dir_{"webhook-test"};
  CancelableContext ctx_ = WithCancel(Context::Background());
  std::vector<std::pair<std::string, AdmissionHandler>> handlers_;
  std::unique_ptr<Server> server_;
};

TEST_F(WebhookServerTest, MutatingReviewIsAnsweredWithAPatchGivingTheExpectedPod) {
  WriteCerts(Issue("webhook"));
  // Filled on a handler thread and read by the test only after Call has returned with the answer,
  // so it needs no lock.
  AdmissionRequest seen;
  handlers_.emplace_back("/inject-sentrel-agent",
                         [&](const Context& ctx, const AdmissionRequest& request) {
                           seen = request;
                           Json pod = request.object;
                           pod["spec"]["containers"].push_back(
                               {{"name", "sentrel-agent-" + request.uid}, {"image", "agent:1"}});
                           pod["metadata"]["labels"]["sentrel.io/resource-id"] = "db-c-1";
                           pod["metadata"]["annotations"]["sentrel.io/sentrel-config"] = "{}";
                           return PatchResponse(request.object, pod);
                         });
  StartServer();

  const std::string uid = "705ab4f5-6393-11e8-b7cc-42010a800002";
  // The API server adds the time-out as a query.
  Json response =
      ResponseOf(Call(Post("/inject-sentrel-agent?timeout=10s", Review(uid, Pod()))), uid);

  EXPECT_EQ(seen.operation, "CREATE");
  EXPECT_EQ(seen.namespace_, "data");
  EXPECT_EQ(seen.kind, (GroupVersionKind{"", "v1", "Pod"}));
  EXPECT_EQ(seen.user_info.username, "system:serviceaccount:data:op");
  EXPECT_EQ(seen.dry_run, false);
  EXPECT_EQ(seen.object, Pod());

  EXPECT_EQ(response["allowed"], true);
  EXPECT_EQ(response["status"]["code"], 200);
  EXPECT_EQ(response["patchType"], "JSONPatch");
  // The patch travels as a base64 text inside the JSON response and has to be decoded before it
  // can be parsed.
  std::optional<std::string> patch = DecodeBase64(response["patch"].get<std::string>());
  ASSERT_TRUE(patch.has_value());
  Json expected = Pod();
  expected["spec"]["containers"].push_back(
      {{"name", "sentrel-agent-705ab4f5-6393-11e8-b7cc-42010a800002"}, {"image", "agent:1"}});
  expected["metadata"]["labels"]["sentrel.io/resource-id"] = "db-c-1";
  expected["metadata"]["annotations"] = {{"sentrel.io/sentrel-config", "{}"}};
  // Applied to the pod that was sent, as the API server would do it, and not to what the handler
  // received. The expected object is built separately, so an error in the handler's view of the
  // pod would show.
  EXPECT_EQ(ApplyPatch(Pod(), Json::parse(*patch)), expected) << *patch;
}

TEST_F(WebhookServerTest, ResponsesAllowOrRefuseWithTheirStatus) {
  WriteCerts(Issue("webhook"));
  struct Case {
    const char* path;
    AdmissionResponse (*answer)();
    bool allowed;
    int code;
    std::string message;
  };
  std::vector<Case> cases = {
      {"/allow", [] { return Allowed(); }, true, 200, ""},
      {"/unchanged", [] { return PatchResponse(Pod(), Pod()); }, true, 200, ""},
      {"/deny", [] { return Denied("pods of this kind are refused"); }, false, 403,
       "pods of this kind are refused"},
      {"/errored", [] { return Errored(400, "could not find PG volume: \"scratch-data\""); }, false,
       400, "could not find PG volume: \"scratch-data\""},
      {"/throws",
       []() -> AdmissionResponse { throw Error("unable to build sidecar configuration"); }, false,
       500, "unable to build sidecar configuration"},
  };
  for (const Case& c : cases) {
    handlers_.emplace_back(
        c.path, [answer = c.answer](const Context&, const AdmissionRequest&) { return answer(); });
  }
  StartServer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Json response = ResponseOf(Call(Post(c.path, Review("u-1", Pod()))), "u-1");
    EXPECT_EQ(response["allowed"], c.allowed);
    EXPECT_EQ(response["status"]["code"], c.code);
    // A response without a message counts as an empty one, which is what the allowed cases expect.
    // For "/throws" the text is that of the exception, under code 500: the review is still
    // answered with HTTP 200, as ResponseOf checks.
    EXPECT_EQ(response["status"].value("message", ""), c.message);
    // Holds for "/unchanged" too: a mutation that changes nothing is sent without a patch and
    // without a patch type, not with an empty patch.
    EXPECT_FALSE(response.contains("patch"));
    EXPECT_FALSE(response.contains("patchType"));
  }
}

TEST_F(WebhookServerTest, MalformedRequestsAreRefusedBeforeTheHandler) {
  WriteCerts(Issue("webhook"));
  std::atomic<int> handled = 0;
  handlers_.emplace_back("/hook", [&](const Context&, const AdmissionRequest&) {
    ++handled;
    return Allowed();
  });
  // A limit of 16 KiB keeps the case of a body that is too large cheap: 16385 blanks are one byte
  // over. The review nested too deep takes only a few kilobytes and stays under the limit, so its
  // 400 is due to the nesting and not to the size.
  StartServer(16 << 10);

  Json no_uid = Review("", Pod());
  Json beta = Review("u", Pod());
  beta["apiVersion"] = "admission.k8s.io/v1beta1";
  Json wrong_kind = Review("u", Pod());
  wrong_kind["kind"] = "Pod";
  Json no_request = Review("u", Pod());
  no_request.erase("request");
  Json bad_types = Review("u", Pod());
  bad_types["request"]["operation"] = 5;
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  std::vector<Case> cases = {
      {"GET", HttpRequest("GET", "/hook", "", ""), 400},
      {"PUT", HttpRequest("PUT", "/hook", "application/json", Review("u", Pod()).dump()), 400},
      {"text body", HttpRequest("POST", "/hook", "text/plain", Review("u", Pod()).dump()), 400},
      {"no content type", HttpRequest("POST", "/hook", "", Review("u", Pod()).dump()), 400},
      {"empty body", HttpRequest("POST", "/hook", "application/json", ""), 400},
      {"not JSON", HttpRequest("POST", "/hook", "application/json", "{\"apiVersion\":"), 400},
      {"JSON array", HttpRequest("POST", "/hook", "application/json", "[]"), 400},
      {"v1beta1 review", Post("/hook", beta), 400},
      {"not a review", Post("/hook", wrong_kind), 400},
      {"no request", Post("/hook", no_request), 400},
      {"no uid", Post("/hook", no_uid), 400},
      {"operation not a text", Post("/hook", bad_types), 400},
      {"nested too deep",
       HttpRequest("POST", "/hook", "application/json", NestedReview(kMaxReviewDepth)), 400},
      {"body over the limit",
       HttpRequest("POST", "/hook", "application/json", std::string((16 << 10) + 1, ' ')), 413},
      {"unknown path", Post("/other", Review("u", Pod())), 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsResult r = Call(c.request);
    EXPECT_EQ(r.status, c.status) << r.body;
  }
  EXPECT_EQ(handled, 0);

  // A charset parameter is fine.
  HttpsResult r = Call(
      HttpRequest("POST", "/hook", "Application/JSON; charset=utf-8", Review("u", Pod()).dump()));
  EXPECT_EQ(ResponseOf(r, "u")["allowed"], true);
  // The counter that had to stay 0 now moves, which shows that the handler can be reached and that
  // the refusals above were not due to a wrong registration.
  EXPECT_EQ(handled, 1);
}

// How the certificate directory is rewritten: the files in place, one after
// the other, or as a Kubernetes secret volume does it, by swapping a
// symbolic link to a directory that holds the new version of both.
enum class Rotation { kInPlace, kSymlinkSwap };

class CertificateRotationTest : public WebhookServerTest,
                                public ::testing::WithParamInterface<Rotation> {
 protected:
  void Publish(const std::string& cert_pem, const std::string& key_pem) {
    if (GetParam() == Rotation::kInPlace) {
      // Between these two writes the directory holds a new certificate with the old key. The
      // server may look at that moment; it then keeps its previous pair and has to pick up the
      // complete one at a later check.
      dir_.Write("tls.crt", cert_pem);
      dir_.Write("tls.key", key_pem);
      return;
    }
    std::string version = "..v" + std::to_string(++versions_);
    fs::create_directory(dir_.path() / version);
    dir_.Write(version + "/tls.crt", cert_pem);
    dir_.Write(version + "/tls.key", key_pem);
    fs::create_directory_symlink(version, dir_.path() / "..data_tmp");
    // The rename puts the new link in place of the old one in a single step, so "..data" leads to
    // either the old directory or the new one, each with a matching pair. The temporary name is
    // needed because a link cannot be created where one already exists.
    fs::rename(dir_.path() / "..data_tmp", dir_.path() / "..data");
    // Only the first version creates the links in the directory itself. They lead through
    // "..data", so later rotations change what they resolve to without touching them, and a server
    // that only watched the links themselves would miss the change.
    if (versions_ == 1) {
      fs::create_symlink("..data/tls.crt", dir_.path() / "tls.crt");
      fs::create_symlink("..data/tls.key", dir_.path() / "tls.key");
    }
  }
  std::string Handshake() const { return Call("").peer_common_name; }
  // The name served once the server has seen the rotation to `name`.
  std::string HandshakeOnceServing(const std::string& name) const {
    std::string served = Handshake();
    // Polls for at least 20 seconds before giving up. The last name seen is returned even then, so
    // a failing comparison prints the certificate that was still being served.
    for (int i = 0; i < 20000 && served != name; ++i) {
      std::this_thread::sleep_for(1ms);
      served = Handshake();
    }
    return served;
  }
  // True once the server has refused a rotation for `reason`.
  bool Refused(const std::string& reason) const {
    for (int i = 0; i < 20000; ++i) {
      for (const auto& e : logs_.Entries()) {
        if (e.value("msg", "") ==
                "failed to reload serving certificate, keeping the previous one" &&
            e.value("error", "").find(reason) != std::string::npos) {
          return true;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  testing::LogCapture logs_;
  int versions_ = 0;
};

TEST_P(CertificateRotationTest, ARotatedPairIsServedOnceBothFilesLoad) {
  TestCert first = Issue("serving-1");
  Publish(first.cert_pem, first.key_pem);
  handlers_.emplace_back("/hook",
                         [](const Context&, const AdmissionRequest&) { return Allowed(); });
  StartServer();
  EXPECT_EQ(Handshake(), "serving-1");

  TestCert second = Issue("serving-2");
  Publish(second.cert_pem, second.key_pem);
  EXPECT_EQ(HandshakeOnceServing("serving-2"), "serving-2");
  EXPECT_EQ(ResponseOf(Call(Post("/hook", Review("u", Pod()))), "u")["allowed"], true);

  // A half-done rotation (a certificate whose key has not arrived yet) keeps
  // the previous pair in service until the key is there.
  TestCert third = Issue("serving-3");
  Publish(third.cert_pem, second.key_pem);
  // Waits until the server has logged the refusal before shaking hands. Without the wait the
  // handshake could come before the server had looked at the files, and would show the old
  // certificate without proving anything.
  EXPECT_TRUE(Refused("does not match"));
  EXPECT_EQ(Handshake(), "serving-2");
  Publish(third.cert_pem, "not a key");
  EXPECT_TRUE(Refused("no private key"));
  EXPECT_EQ(Handshake(), "serving-2");
  Publish(third.cert_pem, third.key_pem);
  EXPECT_EQ(HandshakeOnceServing("serving-3"), "serving-3");
}

INSTANTIATE_TEST_SUITE_P(Rotations, CertificateRotationTest,
                         ::testing::Values(Rotation::kInPlace, Rotation::kSymlinkSwap),
                         [](const auto& info) {
                           return info.param == Rotation::kInPlace ? "InPlace" : "SymlinkSwap";
                         });

TEST_F(WebhookServerTest, StartFailsWithoutAUsableCertificate) {
  Server missing(Options());
  try {
    missing.Start(ctx_);
    FAIL() << "started without a certificate";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("tls.crt"), std::string::npos) << e.what();
  }

  TestCert a = Issue("a");
  TestCert b = Issue("b");
  dir_.Write("tls.crt", a.cert_pem);
  dir_.Write("tls.key", b.key_pem);
  // A second server object, because Start may be called only once on each.
  Server mismatched(Options());
  try {
    mismatched.Start(ctx_);
    FAIL() << "started with a key of another certificate";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("does not match"), std::string::npos) << e.what();
  }
}

TEST_F(WebhookServerTest, EachHandlerCallHasItsOwnDeadline) {
  WriteCerts(Issue("webhook"));
  std::optional<Duration> remaining;
  handlers_.emplace_back("/hook", [&](const Context& ctx, const AdmissionRequest&) {
    remaining = ctx.Remaining();
    return Allowed();
  });
  StartServer();
  EXPECT_EQ(ResponseOf(Call(Post("/hook", Review("u", Pod()))), "u")["allowed"], true);
  ASSERT_TRUE(remaining.has_value());
  // The time is counted from the first byte of the request, so the handler finds a little less
  // than the default of 10 seconds. The lower bound leaves a slow machine 5 seconds of slack and
  // still tells a full deadline from one that has nearly run out.
  EXPECT_GT(*remaining, std::chrono::seconds(5));
  EXPECT_LE(*remaining, Server::Options{}.handler_timeout);
  // The call's deadline is its own: the server's Context goes on.
  EXPECT_FALSE(ctx_.Done());
}

// Past its time limit a review is a failed call (503, so that the API server
// applies the webhook's failure policy), never a refusing review: when the
// handler answers too late, when it has not answered at all, and when the
// review still waits for a handler thread.
TEST_F(WebhookServerTest, AReviewNotAnsweredInTimeIsAFailedCall) {
  WriteCerts(Issue("webhook"));
  std::mutex mu;
  std::condition_variable cv;
  int stuck = 0;
  bool release = false;
  handlers_.emplace_back("/late", [](const Context& ctx, const AdmissionRequest&) {
    // Returns only when the call's context has ended, so the refusal that follows is always too
    // late. "/stuck" below ignores its context altogether and holds its thread until the test
    // releases it.
    ctx.Wait();
    return Denied("too late");
  });
  handlers_.emplace_back("/stuck", [&](const Context&, const AdmissionRequest&) {
    std::unique_lock lock(mu);
    ++stuck;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return Denied("far too late");
  });
  handlers_.emplace_back("/allow",
                         [](const Context&, const AdmissionRequest&) { return Allowed(); });
  Server::Options options = Options();
  // With a single handler thread, the stuck review occupies all there is, and the next one can
  // only wait for it.
  options.threads = 1;
  options.handler_timeout = 300ms;
  StartServer(options);

  HttpsResult late = Call(Post("/late", Review("u-1", Pod())));
  EXPECT_EQ(late.status, 503) << late.body;
  // The handler's late answer and the server's own at the deadline race; both
  // are the same failed call.
  EXPECT_TRUE(late.body.find("context deadline exceeded") != std::string::npos ||
              late.body.find("request not answered in time") != std::string::npos)
      << late.body;

  HttpsResult running, waiting;
  std::jthread first([&] { running = Call(Post("/stuck", Review("u-2", Pod()))); });
  {
    std::unique_lock lock(mu);
    // The second review may be sent only once the first is known to hold the thread; otherwise
    // either of them could be the one that waits.
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return stuck == 1; }));
  }
  // Returns while the handler of the first review is still blocked, so the 503 cannot have come
  // from the only handler thread.
  waiting = Call(Post("/stuck", Review("u-3", Pod())));
  first.join();
  EXPECT_EQ(running.status, 503) << running.body;
  EXPECT_EQ(waiting.status, 503) << waiting.body;
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  // The thread serves again; the waiting review never reached a handler.
  EXPECT_EQ(ResponseOf(Call(Post("/allow", Review("u-4", Pod()))), "u-4")["allowed"], true);
  // The answer to "/allow" came from the only thread, so the stuck handler has returned by now and
  // no longer uses the variables of this test. Had the waiting review been handed over after the
  // release, the count would be 2.
  std::lock_guard lock(mu);
  EXPECT_EQ(stuck, 1);
}

TEST_F(WebhookServerTest, ReviewsPastTheBudgetOfBytesInFlightAreRefusedWith503) {
  WriteCerts(Issue("webhook"));
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  handlers_.emplace_back("/hold", [&](const Context&, const AdmissionRequest&) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return Allowed();
  });
  Server::Options options = Options();
  // Each review is a little over 40 KiB, so one fits into the 64 KiB but two, over 80 KiB, do not.
  // The refusal names the budget in bytes: 65536.
  options.max_review_bytes_in_flight = 64 << 10;
  StartServer(options);
  Json large = Pod();
  large["metadata"]["annotations"]["padding"] = std::string(40 << 10, 'p');

  HttpsResult held;
  std::jthread first([&] { held = Call(Post("/hold", Review("u-1", large))); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return entered; }));
  }
  HttpsResult refused = Call(Post("/hold", Review("u-2", large)));
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_NE(refused.body.find("65536 bytes"), std::string::npos) << refused.body;
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  first.join();
  EXPECT_EQ(ResponseOf(held, "u-1")["allowed"], true);
  // A third review of the same size is accepted, which shows that the bytes of the first were
  // given back once it had been answered.
  EXPECT_EQ(ResponseOf(Call(Post("/hold", Review("u-3", large))), "u-3")["allowed"], true);
}

// Peers that post huge reviews and send them slowly, or send all of them
// but the last byte, take nothing from the reviews of the API server beyond
// the bytes they sent and their address's share of the budget.
TEST_F(WebhookServerTest, ReviewsAreAnsweredWhilePeersHoldSlowBodies) {
  WriteCerts(Issue("webhook"));
  handlers_.emplace_back("/allow",
                         [](const Context&, const AdmissionRequest&) { return Allowed(); });
  StartServer();
  const size_t budget = Server::Options().max_review_bytes_in_flight;
  // Unlike HttpRequest, this sets the declared length independently of what is sent afterwards,
  // which is what leaves a body unfinished.
  auto head = [](size_t length) {
    return "POST /allow HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(length) + "\r\n\r\n";
  };
  struct Hold {
    size_t declared;
    size_t sent;
  };
  struct Case {
    std::string name;
    std::vector<Hold> holds;  // one connection each, from one address
  };
  // A third of 16 MiB rounded up, 5592406 bytes: three of them declare 2 bytes more than the
  // budget, but only 2 bytes of each are sent. A server that reserved the declared lengths would
  // have next to nothing left for other reviews.
  const size_t third = budget / 3 + 1;
  const size_t large = 7'000'000;
  // What two bodies of 7,000,000 bytes leave of the budget, less 100: 2,777,116 bytes. Each body
  // is below the size limit of 7 MiB, so none is refused for its own length, and if all three were
  // held, a pod review would no longer fit.
  const size_t rest = budget - 2 * large - 100;
  const std::vector<Case> cases = {
      // Together they declare more than the budget.
      {"declared and trickled", {{third, 2}, {third, 2}, {third, 2}}},
      // Filled to within a hundred bytes of the budget.
      {"sent but the last byte", {{large, large - 1}, {large, large - 1}, {rest, rest - 1}}},
  };
  int uid = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<SlowTlsPeer>> holders;
    for (const Hold& h : c.holds) {
      holders.push_back(std::make_unique<SlowTlsPeer>(server_->port(), "127.0.0.2"));
      // A holder past its address's share is refused; the others hold.
      holders.back()->Send(head(h.declared) + std::string(h.sent, '{'));
    }
    for (int i = 0; i < 10; ++i) {
      std::string id = "u-" + std::to_string(++uid);
      HttpsResult r = Call(Post("/allow", Review(id, Pod())));
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(ResponseOf(r, id)["allowed"], true);
    }
  }
}

TEST_F(WebhookServerTest, PathsAreRegisteredOnce) {
  Server server(Options());
  auto allow = [](const Context&, const AdmissionRequest&) { return Allowed(); };
  // The server is never started: registration needs neither a certificate nor a port.
  server.Register("/mutate", allow);
  EXPECT_THROW(server.Register("/mutate", allow), Error);
  EXPECT_THROW(server.Register("mutate", allow), Error);
}

}  // namespace
}  // namespace sentrel::platform::webhook
