#include "apis/postgres/subscription.h"

namespace sentrel::apis::postgres {

SENTREL_DEFINE_KIND_CODEC(Subscription)
SENTREL_DEFINE_KIND_CODEC(SubscriptionList)

}  // namespace sentrel::apis::postgres
