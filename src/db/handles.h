// Internal to src/db: how the pool's handles are made from a leased
// connection.
#pragma once

#include <memory>

#include "db/pg_conn.h"
#include "db/pgx.h"

namespace sentrel::db {

namespace internal {
// "BEGIN" with the isolation level, access mode and deferrable flag of `options`.
std::string BeginStatement(const TxOptions& options);
}  // namespace internal

class TxStarter {
 public:
  // Sends BEGIN with the options; the transaction holds the lease.
  static Tx Begin(std::shared_ptr<internal::Lease> lease, const Context& ctx,
                  const TxOptions& options);
};

class BatchSender {
 public:
  // Sends every statement of the batch and a sync point in one pipeline.
  static BatchResults Send(std::shared_ptr<internal::Lease> lease, const Context& ctx,
                           const Batch& batch);
};

}  // namespace sentrel::db
