/*
 * Checks the size reckoning against protobuf itself and the gzip decoder against zlib's own
 * compressor. For the reckoning, messages are built through the generated classes or byte by byte,
 * serialized, and passed both to `DecodedBytes` and to the real parser, whose memory use bounds
 * the result from both sides. Malformed and too deeply nested encodings must give nullopt. For
 * `Gunzip`, the tests compress their own input and probe the exact edge of the size limit, joined
 * members and damaged streams.
 */
#include "platform/otelcol/otlp_decode.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>

namespace sentrel::platform::otelcol {

namespace otlp_metrics = ::opentelemetry::proto::metrics::v1;

namespace otlp_logs = ::opentelemetry::proto::logs::v1;

namespace otlp_common = ::opentelemetry::proto::common::v1;
namespace {

// Compresses into one gzip member; the added 16 in the window bits asks zlib for the gzip wrapper.
// Empty input still gives a header and a trailer, so the result is never empty.
std::string Gzip(std::string_view data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  // With room for the worst case, a single `deflate` call with Z_FINISH can reach the end of the
  // stream. The unused tail is cut off afterwards.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void Attr(google::protobuf::RepeatedPtrField<otlp_common::KeyValue>* kvs, const std::string& k,
          const std::string& v) {
  auto* kv = kvs->Add();
  kv->set_key(k);
  kv->mutable_value()->set_string_value(v);
}

// Adds a new resource with one scope on each call. The returned pointer belongs to `d` and is
// valid only while `d` lives.
otlp_metrics::ScopeMetrics* Scope(otlp_metrics::MetricsData& d) {
  auto* rm = d.add_resource_metrics();
  // The value has 26 characters, past the 15 that fit inside a string object, so its characters
  // are counted as an allocation of their own; the 12 of the key are not.
  Attr(rm->mutable_resource()->mutable_attributes(), "service.name", "a-service-with-a-long-name");
  auto* sm = rm->add_scope_metrics();
  sm->mutable_scope()->set_name("scope");
  return sm;
}

// The encoding is built by a function, so it is made only when its case runs, inside that case's
// trace.
struct Case {
  const char* name;
  Signal signal;
  std::function<std::string()> wire;
};

// Data as senders make it: what protobuf holds once it is parsed must not
// pass the reckoning, which must not pass it by much either (an estimate
// far above it would refuse data the collector has room for).
TEST(DecodedBytesTest, CoversWhatProtobufHoldsOnceParsed) {
  std::vector<Case> cases = {
      {"empty gauge points", Signal::kMetrics,
       [] {
         otlp_metrics::MetricsData d;
         auto* g = Scope(d)->add_metrics()->mutable_gauge();
         // Each point is two bytes on the wire, a tag and a zero length, so nearly all of the
         // reckoned size comes from the objects and their pointer array.
         for (int i = 0; i < 20000; ++i) g->add_data_points();
         return d.SerializeAsString();
       }},
      {"sums with attributes", Signal::kMetrics,
       [] {
         otlp_metrics::MetricsData d;
         auto* sm = Scope(d);
         for (int m = 0; m < 50; ++m) {
           auto* metric = sm->add_metrics();
           metric->set_name("pg_stat_user_tables_n_live_tup_" + std::to_string(m));
           auto* sum = metric->mutable_sum();
           for (int i = 0; i < 40; ++i) {
             auto* dp = sum->add_data_points();
             dp->set_as_int(i);
             dp->set_time_unix_nano(1);
             Attr(dp->mutable_attributes(), "db", "db" + std::to_string(i));
             Attr(dp->mutable_attributes(), "table",
                  "a_table_with_a_long_name_" + std::to_string(i));
           }
         }
         return d.SerializeAsString();
       }},
      {"histograms, exponential histograms and summaries", Signal::kMetrics,
       [] {
         otlp_metrics::MetricsData d;
         auto* sm = Scope(d);
         auto* h = sm->add_metrics()->mutable_histogram();
         for (int i = 0; i < 100; ++i) {
           auto* dp = h->add_data_points();
           // Packed fixed64 values: 96 bytes are reckoned as 96 / 8 + 1 = 13 elements, which gives
           // 48 + 13 * 16 = 256 bytes for the array.
           for (int b = 0; b < 12; ++b) dp->add_bucket_counts(b * 1000);
           for (int b = 0; b < 11; ++b) dp->add_explicit_bounds(b * 0.5);
           auto* ex = dp->add_exemplars();
           // Sixteen bytes are just too long for the room inside a string object, while the eight
           // of the span id fit. The two ids cover both sides of that edge.
           ex->set_trace_id(std::string(16, 'x'));
           ex->set_span_id(std::string(8, 'y'));
         }
         auto* e = sm->add_metrics()->mutable_exponential_histogram();
         for (int i = 0; i < 100; ++i) {
           auto* dp = e->add_data_points();
           // These counts are packed varints of differing length: 0 takes one byte and the others
           // two, 59 bytes for 30 values. The reckoner finds the 30 by counting the bytes without
           // a continuation bit.
           for (int b = 0; b < 30; ++b) dp->mutable_positive()->add_bucket_counts(b * 300);
           dp->mutable_negative()->add_bucket_counts(1);
         }
         auto* s = sm->add_metrics()->mutable_summary();
         for (int i = 0; i < 100; ++i) {
           // Every pass adds a data point of its own, so this makes 300 points with one quantile
           // each.
           for (int q = 0; q < 3; ++q) s->add_data_points()->add_quantile_values()->set_value(q);
         }
         return d.SerializeAsString();
       }},
      {"logs with nested bodies", Signal::kLogs,
       [] {
         otlp_logs::LogsData d;
         auto* sl = d.add_resource_logs()->add_scope_logs();
         for (int i = 0; i < 500; ++i) {
           auto* rec = sl->add_log_records();
           rec->set_severity_text("WARN");
           rec->set_trace_id(std::string(16, 't'));
           auto* kvs = rec->mutable_body()->mutable_kvlist_value()->mutable_values();
           Attr(kvs, "message", std::string(200, 'm'));
           auto* arr = kvs->Add();
           arr->set_key("list");
           for (int j = 0; j < 5; ++j) {
             // The integer sits in a oneof, so even the 0 is written to the wire.
             arr->mutable_value()->mutable_array_value()->add_values()->set_int_value(j);
           }
         }
         return d.SerializeAsString();
       }},
      {"unknown fields and unpacked arrays", Signal::kMetrics,
       [] {
         otlp_metrics::MetricsData d;
         auto* h = Scope(d)->add_metrics()->mutable_histogram();
         h->add_data_points();
         std::string wire = d.SerializeAsString();
         // Fields 99 (varint), 98 (bytes) and 97 (a group) at the top, which
         // the parser keeps as unknown fields.
         for (int i = 0; i < 1000; ++i) wire += std::string("\x98\x06\x01", 3);
         for (int i = 0; i < 100; ++i) wire += "\x92\x06\x14" + std::string(20, 'u');
         wire += std::string("\x8b\x06\x08\x01\x8c\x06", 6);
         // bucket_counts (field 6, fixed64) of a data point, unpacked.
         std::string point;
         // The byte 0x31 is field 6 with wire type 1, repeated before each value. The reckoner
         // meets 300 separate fields here and must charge the array's first allocation once, not
         // 300 times.
         for (int i = 0; i < 300; ++i) point += "\x31" + std::string(8, '\x01');
         // Nest `point` as data_points (1) of histogram (9) of metrics (2) of
         // scope_metrics (2) of resource_metrics (1).
         auto wrap = [](int tag, const std::string& body) {
           // The tag is written as one byte, which holds for field numbers up to 15. The length
           // follows as a varint, low seven bits first: 2700 becomes 0x8c 0x15, since 2700 = 21 *
           // 128 + 12.
           std::string out(1, static_cast<char>(tag << 3 | 2));
           size_t n = body.size();
           while (n >= 0x80) {
             out += static_cast<char>((n & 0x7f) | 0x80);
             n >>= 7;
           }
           out += static_cast<char>(n);
           return out + body;
         };
         // Appending an encoded field to a serialized message is itself a valid encoding: the
         // parser adds this as a second element of the repeated resource_metrics.
         return wire + wrap(1, wrap(2, wrap(2, wrap(9, wrap(1, point)))));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string wire = c.wire();
    std::optional<size_t> bytes = DecodedBytes(c.signal, wire);
    ASSERT_TRUE(bytes);
    Telemetry t;
    t.signal = c.signal;
    ASSERT_TRUE(c.signal == Signal::kMetrics ? t.metrics.ParseFromString(wire)
                                             : t.logs.ParseFromString(wire));
    // Falling below would let a request take more memory than was counted for it. The upper bound
    // of twice the real size leaves room for the reckoner's assumption that arrays double as they
    // grow.
    EXPECT_GE(*bytes, t.Bytes());
    EXPECT_LE(*bytes, 2 * t.Bytes());
  }
}

TEST(DecodedBytesTest, RefusesWhatIsNotAWellFormedEncoding) {
  otlp_metrics::MetricsData d;
  Scope(d)->add_metrics()->set_name("m");
  std::string good = d.SerializeAsString();
  // Each input breaks one rule of the wire format. The one with field number 0 needs an explicit
  // length, since its first byte is a NUL and would otherwise end the literal. The long varint
  // keeps its continuation bit set through the tenth byte, where the reader gives up.
  struct Bad {
    const char* name;
    std::string wire;
  } cases[] = {
      {"cut short", good.substr(0, good.size() - 1)},
      {"length past the end", "\x0a\x7f"},
      {"wire type 7", "\x0f"},
      {"field number 0", std::string("\x00\x01", 2)},
      {"end of a group never started", "\x0c"},
      {"group without its end", "\x0b\x08\x01"},
      {"varint of eleven bytes", "\x08" + std::string(10, '\xff') + "\x01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(DecodedBytes(Signal::kMetrics, c.wire));
  }
  // The undamaged message passes, so the refusals above come from the damage. Empty input is a
  // valid message with no fields set.
  EXPECT_TRUE(DecodedBytes(Signal::kMetrics, good));
  EXPECT_TRUE(DecodedBytes(Signal::kMetrics, ""));
}

TEST(DecodedBytesTest, RefusesNestingDeeperThanProtobufParses) {
  // Log bodies as arrays in arrays: values (1) of array_value (5), nested.
  std::string body = "\x18\x01";  // int_value 1
  auto wrap = [](int tag, const std::string& inner) {
    std::string out(1, static_cast<char>(tag << 3 | 2));
    size_t n = inner.size();
    while (n >= 0x80) {
      out += static_cast<char>((n & 0x7f) | 0x80);
      n >>= 7;
    }
    out += static_cast<char>(n);
    return out + inner;
  };
  auto logs = [&](int depth) {
    std::string v = body;
    // Built from the inside out, each round adds two levels, an array and the value holding it.
    // With the four outer levels, 20 rounds nest 44 deep and 100 rounds 204, past both protobuf's
    // limit of 100 and the reckoner's 128.
    for (int i = 0; i < depth; ++i) v = wrap(5, wrap(1, v));
    // body (5) of log_records (2) of scope_logs (2) of resource_logs (1).
    return wrap(1, wrap(2, wrap(2, wrap(5, v))));
  };
  otlp_logs::LogsData parsed;
  EXPECT_TRUE(parsed.ParseFromString(logs(20)));
  EXPECT_TRUE(DecodedBytes(Signal::kLogs, logs(20)));
  EXPECT_FALSE(parsed.ParseFromString(logs(100)));
  EXPECT_FALSE(DecodedBytes(Signal::kLogs, logs(100)));
}

TEST(GunzipTest, InflatesWithinTheLimit) {
  std::string text(100000, 'a');
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  // The text is longer than one 64 KiB output chunk, so decoding takes several rounds, and the
  // limit equals its exact size, which must still be accepted.
  EXPECT_EQ(Gunzip(Gzip(text), text.size()), text);
  // Members one after the other are one body.
  EXPECT_EQ(Gunzip(Gzip("abc") + Gzip("def"), 6), "abcdef");
  // Even with a limit of 0, the decoder offers zlib one byte of room, enough to reach the end of
  // an empty stream.
  EXPECT_EQ(Gunzip(Gzip(""), 0), "");
}

TEST(GunzipTest, RefusesABodyThatPassesTheLimitBeforeHoldingIt) {
  // A bomb: 64 MiB of zeros in about 64 KiB.
  std::string bomb = Gzip(std::string(64 << 20, '\0'));
  // Makes sure the compressed input is far below the limit used next, so that only the
  // decompressed size can trigger the refusal.
  ASSERT_LT(bomb.size(), 100u << 10);
  EXPECT_THROW(Gunzip(bomb, 4 << 20), BodyTooLargeError);
  // With a limit of 5 the decoder offers 6 bytes; the sixth gets filled, which shows that the body
  // passes the limit.
  EXPECT_THROW(Gunzip(Gzip("abcdef"), 5), BodyTooLargeError);
  EXPECT_EQ(Gunzip(Gzip("abcdef"), 6), "abcdef");
}

TEST(GunzipTest, RefusesWhatIsNotAWholeGzipStream) {
  std::string good = Gzip("some telemetry");
  struct Bad {
    const char* name;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"not gzip", "\x0a\x02\x08\x01"},
      {"cut short", good.substr(0, good.size() - 3)},
      {"bad checksum", good.substr(0, good.size() - 8) + std::string(8, '\x55')},
      {"garbage after the member", good + "garbage!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // The limit is far above any of these outputs, so size cannot be the reason for a refusal.
      // `BodyTooLargeError` is derived from `Error` and must be caught first, or the second
      // handler would hide it.
      Gunzip(c.data, 1 << 20);
      ADD_FAILURE() << "accepted";
    } catch (const BodyTooLargeError&) {
      ADD_FAILURE() << "too large";
    } catch (const Error&) {
    }
  }
}

}  // namespace
}  // namespace sentrel::platform::otelcol
