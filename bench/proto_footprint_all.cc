// The whole schema set's side of bench/proto_footprint: what the agent links.
#include "proto/set/protoset.h"

void StartupCheck() { sentrel::proto::set::CheckRegistered(); }
