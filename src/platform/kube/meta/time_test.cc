/*
 * Checks how times and durations pass between text, JSON and their C++ values. Small records
 * declared here give the codecs members with different omit options, and the tests compare the
 * whole encoded text. Tables pair an input with what it must yield, and inputs that must fail are
 * kept apart from those that must be read.
 */
#include "platform/kube/meta/time.h"

#include <gtest/gtest.h>

#include "platform/kube/meta/duration.h"

namespace sentrel::platform::kube::meta {
namespace {

using namespace std::chrono_literals;

// The same time type under three declarations: omitted if empty, plain, and optional. Comparing
// them in one encoded record shows that only the optional one can drop its key.
struct Stamped {
  Time created;
  Time transition;
  std::optional<Time> deleted;
  static constexpr auto kFields = json::Fields{
      json::Field{"created", &Stamped::created, json::kOmitEmpty},
      json::Field{"transition", &Stamped::transition},
      json::Field{"deleted", &Stamped::deleted, json::kOmitEmpty},
  };
};

// The offset is subtracted to reach UTC: 12:20:30+02:00 is 10:20:30Z, while 23:59:59.5-00:01 gains
// a minute and lands at 00:00:59Z in the next year. The fraction is cut, never rounded, so
// .999999999 does not advance the second.
TEST(TimeTest, ReadsRfc3339AndWritesWholeSecondsInUtc) {
  struct Case {
    const char* text;
    const char* written;  // null: the zero Time
  } cases[] = {
      {"2024-05-01T10:20:30Z", "2024-05-01T10:20:30Z"},
      {"2024-05-01T10:20:30.999999999Z", "2024-05-01T10:20:30Z"},
      {"2024-05-01T12:20:30+02:00", "2024-05-01T10:20:30Z"},
      {"2024-05-01T00:20:30-01:30", "2024-05-01T01:50:30Z"},
      {"2024-12-31T23:59:59.5-00:01", "2025-01-01T00:00:59Z"},
      {"2024-02-29T00:00:00z", "2024-02-29T00:00:00Z"},
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
      // The peers' zero instant is the zero Time.
      {"0001-01-01T00:00:00Z", nullptr},
  };
  for (const auto& c : cases) {
    auto t = Time::Parse(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    json::Json j = json::Encode(*t);
    if (c.written == nullptr) {
      EXPECT_TRUE(t->IsZero()) << c.text;
      EXPECT_TRUE(j.is_null()) << c.text;
    } else {
      EXPECT_FALSE(t->IsZero()) << c.text;
      EXPECT_EQ(j, c.written) << c.text;
    }
  }
  // These texts break the format in different ways: a missing time or offset, a space in place of
  // the T, days that do not exist (2023 is no leap year), month 13, hour 24, a point without
  // digits, a short offset, a trailing space and a two-digit year.
  for (const char* bad : {"", "2024-05-01", "2024-05-01T10:20:30", "2024-05-01 10:20:30Z",
                          "2024-02-30T00:00:00Z", "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z",
                          "2024-05-01T24:00:00Z", "2024-05-01T10:20:30.Z", "2024-05-01T10:20:30+2",
                          "2024-05-01T10:20:30Z ", "24-05-01T10:20:30Z"}) {
    EXPECT_FALSE(Time::Parse(bad).has_value()) << bad;
  }
}

TEST(TimeTest, ZeroTimeIsWrittenAsNullEvenWhenOmittedIfEmpty) {
  // As with the API server's own types, omit-if-empty does not leave out an
  // unset time stamp: objects carry "creationTimestamp": null. Only an
  // optional time is left out.
  EXPECT_EQ(json::Encode(Stamped{}).dump(), R"({"created":null,"transition":null})");

  Stamped s;
  s.created = Time(Time::Seconds(std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 1h));
  s.deleted = s.created;
  // The expected text also fixes the key order, which is that of kFields: "deleted" comes last
  // although it would sort before "transition".
  EXPECT_EQ(json::Encode(s).dump(), R"({"created":"2024-05-01T01:00:00Z","transition":null,)"
                                    R"("deleted":"2024-05-01T01:00:00Z"})");

  // One JSON null is read in two ways here: the plain member becomes the zero Time, the optional
  // one becomes empty.
  auto back = json::Decode<Stamped>(
      json::Json::parse(R"({"created":"2024-05-01T01:00:00Z","transition":null,"deleted":null})"));
  EXPECT_EQ(back.created, s.created);
  EXPECT_TRUE(back.transition.IsZero());
  EXPECT_FALSE(back.deleted.has_value());
}

// The error must name the member as well as the cause, so the whole message is compared. A number
// is refused even though it could be taken as seconds since 1970.
TEST(TimeTest, DecodingIsStrict) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"created":1714521600})", "json: created: expected time text, got integer"},
      {R"({"created":"yesterday"})", "json: created: invalid RFC 3339 time \"yesterday\""},
  };
  for (const auto& c : cases) {
    try {
      json::Decode<Stamped>(json::Json::parse(c.json));
      ADD_FAILURE() << c.json;
    } catch (const json::DecodeError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(TimeTest, TruncatesClockTimesToSeconds) {
  auto now = std::chrono::system_clock::time_point(1714521600s + 999ms);
  EXPECT_EQ(Time(now), Time(std::chrono::sys_seconds(1714521600s)));
  EXPECT_EQ(Time(now).ToTimePoint(), std::chrono::system_clock::time_point(1714521600s));
  // The added second survives truncation, so the order of the two clock times is kept: 1714521600
  // against 1714521601.
  EXPECT_LT(Time(now), Time(now + 1s));
}

struct Timeouts {
  Duration interval;
  std::optional<Duration> grace;
  static constexpr auto kFields = json::Fields{
      json::Field{"interval", &Timeouts::interval, json::kOmitEmpty},
      json::Field{"grace", &Timeouts::grace, json::kOmitEmpty},
  };
};

TEST(DurationTest, WritesThePeersDurationText) {
  struct Case {
    const char* text;
    sentrel::Duration value;
    const char* written;
  } cases[] = {
      {"1h0m0s", 1h, "1h0m0s"},  {"1h", 1h, "1h0m0s"},
      {"90s", 90s, "1m30s"},     {"1.5h", 90min, "1h30m0s"},
      {"300ms", 300ms, "300ms"}, {"0s", 0s, "0s"},
      {"0", 0s, "0s"},           {"-5m", -5min, "-5m0s"},
      {"1us", 1us, "1µs"},
  };
  // The written form is normalized, so it can differ from the text read: "1.5h" is held as 90
  // minutes and comes back as "1h30m0s".
  for (const auto& c : cases) {
    auto t = json::Decode<Timeouts>(json::Json{{"interval", c.text}});
    EXPECT_EQ(t.interval.duration, c.value) << c.text;
    EXPECT_EQ(json::Encode(t)["interval"], c.written) << c.text;
  }
  // A zero duration is a value: written, never left out; null reads as zero.
  EXPECT_EQ(json::Encode(Timeouts{}).dump(), R"({"interval":"0s"})");
  Timeouts t;
  // Starts from a nonzero value so that the null has something to overwrite; from the default 0s
  // the check would pass even if null were ignored.
  t.interval.duration = 5s;
  json::DecodeInto(json::Json::parse(R"({"interval":null})"), t);
  EXPECT_EQ(t.interval.duration, 0s);

  for (const char* bad :
       {R"({"interval":"5"})", R"({"interval":""})", R"({"interval":5})", R"({"grace":"soon"})"}) {
    EXPECT_THROW(json::Decode<Timeouts>(json::Json::parse(bad)), json::DecodeError) << bad;
  }
}

// Under omit-zero a record holding only a zero time or a zero duration is
// left out, though both are written under omit-empty.
struct ZeroHolder {
  // Neither member has an omit option, so once `inner` is written at all, both keys appear in it,
  // including the one that is still zero.
  struct Inner {
    Time at;
    Duration every;
    static constexpr auto kFields = json::Fields{
        json::Field{"at", &Inner::at},
        json::Field{"every", &Inner::every},
    };
  } inner;
  static constexpr auto kFields =
      json::Fields{json::Field{"inner", &ZeroHolder::inner, json::kOmitZero}};
};

TEST(TimeTest, ZeroTimeAndDurationCountAsZeroUnderOmitZero) {
  ZeroHolder h;
  EXPECT_EQ(json::Encode(h).dump(), "{}");
  h.inner.every.duration = 5s;
  EXPECT_EQ(json::Encode(h).dump(), R"({"inner":{"at":null,"every":"5s"}})");
  // Clears the duration again, so that the time alone has to keep the record from counting as
  // zero.
  h.inner.every.duration = 0s;
  h.inner.at = Time(Time::Seconds(std::chrono::seconds(1700000000)));
  EXPECT_EQ(json::Encode(h).dump(), R"({"inner":{"at":"2023-11-14T22:13:20Z","every":"0s"}})");
}

}  // namespace
}  // namespace sentrel::platform::kube::meta
