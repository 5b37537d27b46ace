// Fuzz targets of the telemetry collector's parsers: the scraped text
// exposition and the OTTL subset of its filter and transform settings.
#include <string>

#include "base/error.h"
#include "fuzz/check.h"
#include "fuzz/targets.h"
#include "platform/otelcol/ottl.h"
#include "platform/otelcol/prom_text.h"

namespace sentrel::fuzz {

namespace oc = platform::otelcol;

int FuzzPromText(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  try {
    for (const auto& m : oc::ParsePromText(text, 1)) {
      SENTREL_FUZZ_CHECK(m.data_case() != oc::otlp_metrics::Metric::DATA_NOT_SET,
                         "every metric has a type");
      if (m.has_histogram()) {
        for (const auto& dp : m.histogram().data_points()) {
          SENTREL_FUZZ_CHECK(dp.bucket_counts_size() == dp.explicit_bounds_size() + 1,
                             "one bucket count more than bounds");
        }
      }
    }
  } catch (const Error&) {
  }
  return 0;
}

int FuzzOttl(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  bool statement = data[0] % 2 == 1;
  auto ctx = static_cast<oc::ottl::ContextKind>(data[1] % 4);
  std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
  oc::otlp_resource::Resource resource;
  auto* kv = resource.add_attributes();
  kv->set_key("a");
  kv->mutable_value()->set_string_value("0");
  oc::otlp_common::InstrumentationScope scope;
  scope.set_name("host");
  oc::otlp_metrics::Metric metric;
  metric.set_name("m");
  oc::otlp_metrics::NumberDataPoint point;
  *point.mutable_attributes() = resource.attributes();
  oc::ottl::Env env{&resource, &scope, &metric, point.mutable_attributes()};
  try {
    if (statement) {
      oc::ottl::Statement::Parse(text, ctx).Execute(env);
    } else {
      (void)oc::ottl::Condition::Parse(text, ctx).Eval(env);
    }
  } catch (const Error&) {
  }
  return 0;
}

}  // namespace sentrel::fuzz
