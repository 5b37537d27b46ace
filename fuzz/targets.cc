/*
 * Pairs the name of each fuzz target with its function in one fixed table, which callers walk
 * through a span. A function declared in the header is not reached this way until it has a row
 * here, and rows keep the order that the header promises.
 */
#include "fuzz/targets.h"

namespace sentrel::fuzz {

std::span<const Target> Targets() {
  // Static storage is required: the returned span only points at the array and would dangle if it
  // were an ordinary local.
  static constexpr Target kTargets[] = {
      {"config_loader", FuzzConfigLoader},
      {"config_codec", FuzzConfigCodec},
      {"kube_codec", FuzzKubeCodec},
      {"tnsnames", FuzzTnsNames},
      {"onprem_csv", FuzzOnpremCsv},
      {"imageset", FuzzImageSet},
      {"registry_answer", FuzzRegistryAnswer},
      {"aws_answer", FuzzAwsAnswer},
      {"admission_review", FuzzAdmissionReview},
      {"serving_certificate", FuzzServingCertificate},
      {"dsn", FuzzDsn},
      {"oracle_dsn", FuzzOracleDsn},
      {"settings_text", FuzzSettingsText},
      {"quantity", FuzzQuantity},
      {"label_selector", FuzzLabelSelector},
      {"duration", FuzzDuration},
      {"rfc3339", FuzzRfc3339},
      {"version", FuzzVersion},
      {"exporter_config", FuzzExporterConfig},
      {"query_text_json", FuzzQueryTextJson},
      {"values_schema", FuzzValuesSchema},
      {"prom_text", FuzzPromText},
      {"ottl", FuzzOttl},
      {"otlp_receiver", FuzzOtlpReceiver},
      {"otlp_json", FuzzOtlpJson},
      {"vector_index", FuzzVectorIndex},
      {"refused_size", FuzzRefusedSize},
      {"http2_frames", FuzzHttp2Frames},
  };
  return kTargets;
}

}  // namespace sentrel::fuzz
