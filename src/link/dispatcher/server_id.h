// The server id: a short, label-safe name of the server the agent reports
// to, derived from the target of its server connection. It is the value of
// the managed-by label on the objects the dispatcher applies and selects.
#pragma once

#include <string>
#include <string_view>

namespace sentrel::link::dispatcher {

// 64-bit FNV-1 (multiply, then XOR) of `target`, as unpadded standard base64
// with "/" written "_", other characters outside [A-Za-z0-9._-] written "-",
// and leading or trailing "-", "_" and "." removed: 1 to 11 characters.
std::string ServerIDForString(std::string_view target);

}  // namespace sentrel::link::dispatcher

namespace sentrel::link::dispatcher {

// The text the server id is derived from for a gRPC target: its scheme,
// "://", its authority, "/" and its path without the leading "/"; a target
// without a scheme is a "passthrough" target ("passthrough:///host:port"),
// as the server's own clients write it.
std::string TargetText(std::string_view target);

}  // namespace sentrel::link::dispatcher
