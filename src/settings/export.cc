/*
 * Sends one settings item under its project's header and reports the outcome through the item's
 * callbacks. Failure is called before the exception leaves ExportItem, so the item's owner and the
 * caller both learn of it.
 */
#include "settings/export.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "log/log.h"

namespace sentrel::settings {

CallHeaders SetProjectID(const std::string& header, const std::string& project_id) {
  log::Debug()
      .Str(log::kProjectID, project_id)
      .Str("header", header)
      .Msg("setting settings client context");
  return {{AsciiLower(header), project_id}};
}

void PassThroughSettingsExporter::ExportItem(const Context& ctx, ProjectScopedSettings item) {
  CallHeaders headers = SetProjectID(project_id_header_, item.project_id);
  Response response;
  try {
    CancelableContext bounded = WithTimeout(ctx, send_timeout_);
    response = client_->SendSettings(bounded, item.settings, headers);
  } catch (const std::exception& e) {
    log::Error().Err(e).Msg("error passthrough exporting settings");
    // The callback gets the caller's ctx, not the bounded one, whose time may be used up.
    item.callbacks.Failure(ctx, &item.settings, std::current_exception());
    throw;
  }
  if (response.has_error() && !response.error().empty()) {
    log::Error().Str("error", response.error()).Msg("error in response");
    // The server can refuse a payload in a call that itself succeeded, so this path builds its own
    // exception.
    item.callbacks.Failure(ctx, &item.settings, std::make_exception_ptr(Error(response.error())));
    throw Error(fmt::format("error submitting settings: {}", response.error()));
  }
  log::Debug().Int("count", 1).Msg("submitted settings");
  item.callbacks.Success(ctx, item.settings);
}

}  // namespace sentrel::settings
