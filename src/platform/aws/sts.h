// The security token service calls the agent makes: assuming a role with
// an external id (signed with the session's credentials), and exchanging a
// web identity token for a role's credentials (unsigned, as the service
// wants it). Both speak the query protocol and return the temporary
// credentials with their expiry.
#pragma once

#include <string>

#include "base/context.h"
#include "platform/aws/session.h"

namespace sentrel::platform::aws {

Credentials AssumeRole(const Context& ctx, const Session& session, const std::string& role_arn,
                       const std::string& external_id, const std::string& session_name);

Credentials AssumeRoleWithWebIdentity(const Context& ctx, const AwsEnvironment& env,
                                      const std::string& region, const std::string& role_arn,
                                      const std::string& session_name, const std::string& token);

// The session's copy signing with the role's temporary credentials.
Session AssumeRoleSession(const Context& ctx, const Session& session, const std::string& role_arn,
                          const std::string& external_id);

}  // namespace sentrel::platform::aws
