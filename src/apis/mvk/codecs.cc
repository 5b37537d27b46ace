// The field-table codecs of the group's spec records and of the
// certificate subset's kinds, instantiated once here.
#include "apis/mvk/backup.h"
#include "apis/mvk/certificate.h"
#include "apis/mvk/connectivity.h"
#include "apis/mvk/group_settings.h"
#include "apis/mvk/node_configuration.h"

namespace sentrel::apis::mvk {

namespace certmanager {
SENTREL_DEFINE_KIND_CODEC(Certificate)
SENTREL_DEFINE_KIND_CODEC(CertificateList)
SENTREL_DEFINE_KIND_CODEC(CertificateRequest)
SENTREL_DEFINE_KIND_CODEC(CertificateRequestList)
}  // namespace certmanager

SENTREL_DEFINE_KIND_CODEC(ConnectivityConfiguration)
SENTREL_DEFINE_KIND_CODEC(TqsBaseConfiguration)
SENTREL_DEFINE_KIND_CODEC(TqsConfiguration)
SENTREL_DEFINE_KIND_CODEC(MvkConfiguration)
SENTREL_DEFINE_KIND_CODEC(MVKProxyConfiguration)
SENTREL_DEFINE_KIND_CODEC(Backup)
SENTREL_DEFINE_KIND_CODEC(Restore)

}  // namespace sentrel::apis::mvk
