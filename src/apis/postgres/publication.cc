#include "apis/postgres/publication.h"

namespace sentrel::apis::postgres {

SENTREL_DEFINE_KIND_CODEC(Publication)
SENTREL_DEFINE_KIND_CODEC(PublicationList)

}  // namespace sentrel::apis::postgres
