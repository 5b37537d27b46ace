/*
 * Turns one schema item into one SendSchema call with a time limit and settles the item's
 * callbacks. A call that throws and a response that carries error text end alike: Failure runs
 * first, then the error is thrown on to the caller. Success runs only after both checks have
 * passed, and outside the `try`, so an exception thrown by it is not reported as a failed send.
 */
#include "schema/exporter/pass_through_exporter.h"

#include "base/error.h"
#include "log/log.h"

namespace sentrel::schema::exporter {

void PassThroughSchemaExporter::ExportItem(const Context& ctx, ProjectScopedSchema item) {
  log::Debug()
      .Str(log::kProjectID, item.project_id)
      .Str("header", project_id_header_)
      .Msg("setting schema client context");
  sentrel_ingest::v1::SchemaIngestionPayload payload;
  payload.set_version(kSchemaPayloadVersion);
  *payload.add_schemas() = item.schema;
  sentrel_ingest::v1::SchemaIngestionResponse response;
  try {
    CancelableContext bounded = WithTimeout(ctx, send_timeout_);
    response = client_->SendSchema(bounded, {{project_id_header_, item.project_id}}, payload);
  } catch (const std::exception& e) {
    log::Error().Err(e).Msg("error passthrough exporting schema");
    // `std::current_exception()` keeps the concrete type, so IsPermanentRefusal can still find a
    // SchemaCallError in it.
    if (item.callbacks) item.callbacks->Failure(ctx, &item.schema, std::current_exception());
    throw;
  }
  // An error field that is set but empty counts as success.
  if (response.has_error() && !response.error().empty()) {
    log::Error().Str(log::kError, response.error()).Msg("error in response");
    if (item.callbacks) {
      // The callback gets the server's bare text; only the thrown error has the prefix.
      item.callbacks->Failure(ctx, &item.schema, std::make_exception_ptr(Error(response.error())));
    }
    throw Error("error submitting schema: " + response.error());
  }
  log::Debug().Int("count", 1).Msg("submitted schema");
  if (item.callbacks) item.callbacks->Success(ctx, item.schema);
}

}  // namespace sentrel::schema::exporter
