// The quotas that one update or one deletion of a data plane consumes, per
// cloud provider: provider -> quota subject -> amount.
#pragma once

#include <map>
#include <string>

namespace sentrel::apis::dataplane::quota {

using QuotaTable = std::map<std::string, std::map<std::string, double>>;

const QuotaTable& DPUpdateQuota();
const QuotaTable& DPDeleteQuota();

}  // namespace sentrel::apis::dataplane::quota
