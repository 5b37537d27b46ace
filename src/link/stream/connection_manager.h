// The table of the streams a component serves, keyed by an identifier its
// owner derives from each stream, with one metadata record per stream.
//
// Entries belong to the stream that stored them: `Remove` deletes an entry
// only when it holds that very stream, so a replaced stream that ends does
// not take its successor's entry with it, and `Update` from a stream whose
// serving has ended does not create an entry again. Metadata records are
// replaced whole; `Connections` hands out a copy of the table whose entries
// share those records.
//
// Every manager counts the entries it adds and removes in the process-wide
// connection-manager metrics, and keeps the gauge of its kind (runners or
// other connections) at the number of entries it holds.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "link/stream/server_connection.h"
#include "log/log.h"

namespace sentrel::link::stream {

template <typename S>
using SenderPtr = std::shared_ptr<ServerMessageSender<S>>;

// The owner's rule for naming a stream; throws when it cannot.
template <typename S>
using IDFunc = std::function<std::string(const Context&, const SenderPtr<S>&)>;

// Which gauge a manager's entries are counted in.
enum class ConnectionKind { kConnection, kRunner };

// Updates of the connection-manager metrics: the add and remove counters
// count calls that stored or erased an entry, the gauge of `kind` moves by
// the change of a table's size.
void CountConnectionAdded();
void CountConnectionRemoved();
void AdjustConnectionGauge(ConnectionKind kind, long delta);

template <typename S, typename Meta>
class ConnectionInfo {
 public:
  ConnectionInfo(SenderPtr<S> conn, std::shared_ptr<const Meta> metadata)
      : conn_(std::move(conn)), metadata_(std::move(metadata)) {}
  const SenderPtr<S>& Connection() const { return conn_; }
  // Null until the stream's first `Update`.
  const std::shared_ptr<const Meta>& Metadata() const { return metadata_; }

 private:
  SenderPtr<S> conn_;
  std::shared_ptr<const Meta> metadata_;
};

template <typename S, typename Meta>
class ConnectionManager {
 public:
  using Info = ConnectionInfo<S, Meta>;
  virtual ~ConnectionManager() = default;
  virtual void Add(const Context& ctx, const SenderPtr<S>& conn) = 0;
  virtual std::map<std::string, Info> Connections() const = 0;
  virtual size_t Count() const = 0;
  virtual std::optional<Info> Get(const std::string& id) const = 0;
  virtual std::string IDFor(const Context& ctx, const SenderPtr<S>& conn) const = 0;
  virtual void Remove(const Context& ctx, const SenderPtr<S>& conn) = 0;
  // Throws the id function's error, or when the stream's serving has ended.
  virtual void Update(const Context& ctx, const SenderPtr<S>& conn, Meta metadata) = 0;
};

template <typename S, typename Meta>
class TableConnectionManager : public ConnectionManager<S, Meta> {
 public:
  using Info = ConnectionInfo<S, Meta>;
  explicit TableConnectionManager(IDFunc<S> id_func,
                                  ConnectionKind kind = ConnectionKind::kConnection)
      : id_func_(std::move(id_func)), kind_(kind) {}

  ~TableConnectionManager() override {
    AdjustConnectionGauge(kind_, -static_cast<long>(connections_.size()));
  }

  std::string IDFor(const Context& ctx, const SenderPtr<S>& conn) const override {
    return id_func_(ctx, conn);
  }

  void Add(const Context& ctx, const SenderPtr<S>& conn) override {
    std::string id;
    try {
      id = id_func_(ctx, conn);
    } catch (const std::exception&) {
      return;
    }
    std::lock_guard lock(mu_);
    bool inserted = connections_.insert_or_assign(id, Info(conn, nullptr)).second;
    CountConnectionAdded();
    if (inserted) AdjustConnectionGauge(kind_, 1);
    log::Info().Str("connection_id", id).Uint("count", connections_.size()).Msg("connection added");
  }

  void Remove(const Context& ctx, const SenderPtr<S>& conn) override {
    std::string id;
    try {
      id = id_func_(ctx, conn);
    } catch (const std::exception&) {
      return;
    }
    std::lock_guard lock(mu_);
    auto it = connections_.find(id);
    if (it == connections_.end() || it->second.Connection() != conn) return;
    connections_.erase(it);
    CountConnectionRemoved();
    AdjustConnectionGauge(kind_, -1);
    log::Debug()
        .Str("connection_id", id)
        .Uint("count", connections_.size())
        .Msg("connection removed");
  }

  void Update(const Context& ctx, const SenderPtr<S>& conn, Meta metadata) override {
    std::lock_guard lock(mu_);
    std::string id = id_func_(ctx, conn);
    // A late heartbeat of an ended stream must neither revive its entry nor
    // overwrite its successor's metadata.
    if (conn->Closed()) throw Error(fmt::format("connection {} has ended", id));
    auto it = connections_.find(id);
    SenderPtr<S> holder = it != connections_.end() ? it->second.Connection() : conn;
    bool inserted =
        connections_
            .insert_or_assign(id, Info(holder, std::make_shared<const Meta>(std::move(metadata))))
            .second;
    if (inserted) AdjustConnectionGauge(kind_, 1);
    log::Debug()
        .Str("connection_id", id)
        .Uint("count", connections_.size())
        .Msg("connection updated");
  }

  std::optional<Info> Get(const std::string& id) const override {
    std::lock_guard lock(mu_);
    auto it = connections_.find(id);
    if (it == connections_.end()) return std::nullopt;
    return it->second;
  }

  size_t Count() const override {
    std::lock_guard lock(mu_);
    return connections_.size();
  }

  std::map<std::string, Info> Connections() const override {
    std::lock_guard lock(mu_);
    return connections_;
  }

 private:
  const IDFunc<S> id_func_;
  const ConnectionKind kind_;
  mutable std::mutex mu_;  // guards connections_; the id function of Update runs under it
  std::map<std::string, Info> connections_;
};

// Makes sure the connection-manager metrics are registered.
void RegisterConnectionManagerMetrics();

template <typename S, typename Meta>
std::shared_ptr<ConnectionManager<S, Meta>> NewConnectionManager(
    IDFunc<S> id_func, ConnectionKind kind = ConnectionKind::kConnection) {
  RegisterConnectionManagerMetrics();
  return std::make_shared<TableConnectionManager<S, Meta>>(std::move(id_func), kind);
}

}  // namespace sentrel::link::stream
