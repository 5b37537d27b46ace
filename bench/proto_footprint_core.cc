// The core protocol side of bench/proto_footprint.
#include "proto/core_proto_files.h"
#include "proto/registration.h"

void StartupCheck() { sentrel::proto::CheckRegistered(sentrel::proto::kCoreProtoFiles); }
