// The whole schema set's side of bench/proto_footprint: what the agent links.
#include "protoset/protoset.h"

void StartupCheck() { sentrel::protoset::CheckRegistered(); }
