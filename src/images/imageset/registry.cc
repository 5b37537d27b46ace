#include "images/imageset/registry.h"

namespace sentrel::images::imageset {

RegistryHTTPError::RegistryHTTPError(int status_code, std::string request_url, std::string message)
    : Error(std::move(message)), status_code_(status_code), request_url_(std::move(request_url)) {}

}  // namespace sentrel::images::imageset
