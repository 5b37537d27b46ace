/*
 * Carries out apply, delete and refresh requests for pipelines and knowledge bases, and reports
 * pipeline and model changes on the runner stream. Requests and collected changes take the same
 * route: a list of updates is filled in with current configurations and then sent as one message.
 * Changes found in the background come through one channel for pipelines and one for models, each
 * drained by a forwarder on the scheduler. Starting the collectors on a new stream first ends the
 * previous forwarders, then subscribes, and only then starts the collector.
 */
#include "ai/streammanager/stream_manager.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <vector>

#include "ai/collector.h"
#include "ai/dbconn.h"
#include "ai/knowledgebase/knowledge_base.h"
#include "ai/model/model_manager.h"
#include "ai/pipeline/errors.h"
#include "ai/pipeline/manager.h"
#include "base/text.h"
#include "log/log.h"

namespace sentrel::ai::streammanager {

namespace {

namespace pb = sentr::model;
namespace st = sentrel_stream::v1;
using model::ModelRef;
using model::ModelUpdate;
using pipeline::PipelineRef;
using pipeline::PipelineUpdate;

// The forwarders capture this, so they must have ended before any member goes away. The scheduler
// is held by reference and has to outlive the object.
class ResourceManager final : public link::runner::MNEXResourceStreamManager {
 public:
  // Members are initialised in the order of their declaration, not of this list. The moved
  // arguments are therefore read back through project_id_, resource_id_ and pool_, which are
  // declared before the managers that use them.
  ResourceManager(std::string project_id, std::string resource_id, std::shared_ptr<db::Pgx> pool,
                  const config::MNEXCollector& settings, Scheduler& scheduler)
      : project_id_(std::move(project_id)),
        resource_id_(std::move(resource_id)),
        pool_(std::move(pool)),
        db_conn_manager_(NewDBConnManager(*pool_)),
        pipeline_manager_(
            pipeline::NewMNEXPipelineManager(db_conn_manager_, settings, scheduler.clock())),
        knowledge_base_manager_(knowledgebase::NewMNEXKnowledgeBaseManager(
            project_id_, resource_id_, db_conn_manager_)),
        model_manager_(model::NewMNEXModelManager(settings.model_collector, db_conn_manager_,
                                                  scheduler.clock())),
        collector_(db_conn_manager_,
                   {model_manager_,
                    knowledgebase::NewKnowledgebaseCollector(settings.knowledge_base_collector,
                                                             knowledge_base_manager_),
                    pipeline_manager_},
                   settings, scheduler),
        scheduler_(scheduler) {}

  // Stops the forwarders while the managers still exist, since ending a subscription calls into
  // them.
  ~ResourceManager() override { StopForwarders(); }

  void StartCollectors(const Context& ctx, const link::runner::RunnerConn& stream) override {
    // Returns before anything is touched, so forwarders that already run on an earlier stream
    // carry on.
    if (!stream) {
      log::Debug().Msg("client connection is nil, skipping mnex collectors startup");
      return;
    }
    std::lock_guard lock(start_mu_);
    if (cancel_handle_update_) {
      log::Debug().Msg("cancelling previous mnex update forwarder");
    }
    StopForwarders();
    // Cancelling the child ends the forwarders alone; the caller's context is left as it is.
    CancelableContext child = WithCancel(ctx);
    cancel_handle_update_ = child;
    // Subscribe before the loop starts, so that its first batch finds them.
    auto pipelines = pipeline_manager_->UpdateChannel(child);
    auto models = model_manager_->UpdateChannel(child);
    // Kept so that StopForwarders can hand the same channels back when it unsubscribes.
    pipelines_ = pipelines;
    models_ = models;
    StartForwarder<PipelineRef>(child, stream, pipelines, "received pipeline update");
    StartForwarder<ModelRef>(child, stream, models, "received model update");
    // Given the caller's context and not the child, so StopForwarders does not cancel the
    // collector through it.
    collector_.Start(ctx, stream);
  }

  // Applies the entries in order and reports them in one message at the end. An entry of another
  // type, or an Apply that throws, ends the call at once: the entries before it have been applied
  // by then, and no update message is sent.
  void ApplyResources(const Context& ctx, const link::runner::RunnerConn& stream,
                      const st::MNEXResourcesApplyRequestMessage& req) override {
    st::MNEXResourcesUpdateMessage message;
    std::vector<PipelineUpdate> updates;
    for (const pb::MNEXResourceConfiguration& entry : req.resources()) {
      if (!entry.has_pipeline()) {
        throw Error(fmt::format("unknown resource type: {}", entry.GetTypeName()));
      }
      pipeline_manager_->Apply(ctx, &entry.pipeline());
      updates.push_back(
          {kActionUpdated, Ref(entry.pipeline().database_name(), entry.pipeline().name())});
    }
    // Reads each pipeline back after all have been applied, so the message holds what the manager
    // returns now and not a copy of the request.
    EnrichPipelines(ctx, updates, message);
    SendUpdateMessage(stream, message);
  }

  // Deleted pipelines are gathered into one message at the end. Knowledge bases are handed to
  // their manager together with the stream and add nothing to that message.
  void DeleteResources(const Context& ctx, const link::runner::RunnerConn& stream,
                       const st::MNEXResourcesDeleteRequestMessage& req) override {
    st::MNEXResourcesUpdateMessage message;
    std::vector<PipelineUpdate> updates;
    for (const pb::MNEXResourceReference& entry : req.resources()) {
      if (entry.has_pipeline()) {
        const PipelineRef& ref = entry.pipeline();
        pipeline_manager_->Delete(ctx, ref.name(), ref.database_name());
        updates.push_back({kActionDeleted, ref});
      } else if (entry.has_knowledge_base()) {
        const auto& kb = entry.knowledge_base();
        knowledge_base_manager_->DeleteKnowledgeBase(ctx, stream, kb.database_name(), kb.name());
      } else {
        throw Error(fmt::format("unknown resource type: {}", entry.GetTypeName()));
      }
    }
    EnrichPipelines(ctx, updates, message);
    SendUpdateMessage(stream, message);
  }

  // More lenient than apply and delete: an unknown type or a failed pipeline lookup is logged, and
  // the next entry is tried. Errors from the knowledge-base manager and from sending still reach
  // the caller.
  void RefreshResources(const Context& ctx, const link::runner::RunnerConn& stream,
                        const st::MNEXResourcesRefreshRequestMessage& req) override {
    st::MNEXResourcesUpdateMessage message;
    std::vector<PipelineUpdate> updates;
    for (const pb::MNEXResourceReference& entry : req.resources()) {
      if (entry.has_pipeline()) {
        const PipelineRef& ref = entry.pipeline();
        try {
          // The result is dropped, as the call only settles whether the pipeline exists;
          // EnrichPipelines fetches the configuration for the message.
          pipeline_manager_->Get(ctx, ref.name(), ref.database_name());
          updates.push_back({kActionUpdated, ref});
        } catch (const std::exception& e) {
          // A pipeline that is gone is reported as deleted, so the receiver can drop it. Other
          // errors say nothing about whether it exists, so they lead to no update at all.
          if (pipeline::IsNotFoundError(e)) {
            updates.push_back({kActionDeleted, ref});
          } else {
            log::Error().Err(e).Msg("failed to get pipeline for refresh");
          }
        }
      } else if (entry.has_knowledge_base()) {
        const auto& kb = entry.knowledge_base();
        knowledge_base_manager_->RefreshKnowledgeBase(ctx, stream, kb.database_name(), kb.name());
      } else {
        log::Error().Str("mnex_resource_type", entry.GetTypeName()).Msg("unknown resource type");
      }
    }
    EnrichPipelines(ctx, updates, message);
    SendUpdateMessage(stream, message);
  }

  void ExecutePipeline(const Context&, const st::MNEXExecutePipelinesRequestMessage&) override {}

 private:
  static PipelineRef Ref(const std::string& database, const std::string& name) {
    PipelineRef ref;
    ref.set_database_name(database);
    ref.set_name(name);
    return ref;
  }

  // Turns references into message entries. A deletion needs just the reference, since there is
  // nothing left to look up, while an update carries the full configuration.
  void EnrichPipelines(const Context& ctx, const std::vector<PipelineUpdate>& updates,
                       st::MNEXResourcesUpdateMessage& message) {
    for (const PipelineUpdate& u : updates) {
      if (u.action == kActionDeleted) {
        *message.add_deleted()->mutable_pipeline() = u.ref;
        continue;
      }
      try {
        // The lookup comes before add_updated, so a lookup that throws leaves no empty entry in
        // the message, and the other updates still go out.
        auto p = pipeline_manager_->Get(ctx, u.ref.name(), u.ref.database_name());
        *message.add_updated()->mutable_pipeline() = *p;
      } catch (const std::exception& e) {
        log::Error()
            .Err(e)
            .Str("pipeline_name", u.ref.name())
            .Str("database_name", u.ref.database_name())
            .Msg("failed to get pipeline for stream update");
      }
    }
  }

  // Follows the same rules as EnrichPipelines, with the model manager as the source.
  void EnrichModels(const Context& ctx, const std::vector<ModelUpdate>& updates,
                    st::MNEXResourcesUpdateMessage& message) {
    for (const ModelUpdate& u : updates) {
      if (u.action == kActionDeleted) {
        *message.add_deleted()->mutable_model() = u.ref;
        continue;
      }
      try {
        auto m = model_manager_->Get(ctx, u.ref.name(), u.ref.database_name());
        *message.add_updated()->mutable_model() = *m;
      } catch (const std::exception& e) {
        log::Error()
            .Err(e)
            .Str("model_name", u.ref.name())
            .Str("database_name", u.ref.database_name())
            .Msg("failed to get model for stream update");
      }
    }
  }

  // These two overloads let the Forward template pick the right lookup from the type of the batch
  // at compile time.
  void Enrich(const Context& ctx, const std::vector<PipelineUpdate>& u,
              st::MNEXResourcesUpdateMessage& m) {
    EnrichPipelines(ctx, u, m);
  }
  void Enrich(const Context& ctx, const std::vector<ModelUpdate>& u,
              st::MNEXResourcesUpdateMessage& m) {
    EnrichModels(ctx, u, m);
  }

  // Sends the update unless it is empty; throws the stream's error.
  void SendUpdateMessage(const link::runner::RunnerConn& stream,
                         const st::MNEXResourcesUpdateMessage& update) {
    // Having nothing to report counts as success: the caller sees a normal return, just as after a
    // send.
    if (update.updated().empty() && update.deleted().empty()) return;
    st::RunnerMessage m;
    // Both identifiers are new for each message, so a batch that is sent again goes out under
    // different ones. They are logged below to let a message be traced.
    m.set_message_id("mnex-resources-update-" + NewUUID());
    m.set_correlation_id(NewUUID());
    st::MNEXResourcesMessage* r = m.mutable_mnex_resources();
    r->mutable_origin()->set_project_id(project_id_);
    r->mutable_origin()->set_origin_resource_id(resource_id_);
    *r->mutable_update() = update;
    log::Debug()
        .Str("project_id", project_id_)
        .Str("origin_resource_id", resource_id_)
        .Str("message_id", m.message_id())
        .Str("correlation_id", m.correlation_id())
        .Int("updated_resources", update.updated_size())
        .Int("deleted_resources", update.deleted_size())
        .Msg("sending MNEX update message");
    try {
      // A missing connection takes the same path as a failed send. The error is logged and thrown
      // on, so a request fails with it and a forwarder marks its batch as failed.
      if (!stream) throw Error("client connection is nil");
      stream->Send(m);
    } catch (const std::exception& e) {
      log::Error().Err(e).Msg("failed to send MNEX update message");
      throw;
    }
  }

  // One forwarder: each batch becomes one update message, acknowledged to
  // its manager once sent, so that a batch that failed to go out stays
  // pending in the manager's cache. It owns no thread: every offer wakes its
  // entry on the scheduler, whose run takes what the channel holds.
  template <typename R>
  void StartForwarder(const CancelableContext& ctx, const link::runner::RunnerConn& stream,
                      std::shared_ptr<UpdateChannel<R>> ch, const char* received) {
    // The first run is due at once and takes batches offered before the waker is attached below.
    // The lambda copies the stream and the channel pointer, but received is a bare pointer, so it
    // must point to text that outlives the forwarder, such as a literal.
    Scheduler::Handle h = scheduler_.Schedule(
        ctx, scheduler_.clock().Now(),
        [this, stream, ch, received](const Context& c) -> std::optional<TimePoint> {
          // One wake can stand for several offers, so the run goes on until the channel is empty.
          // Cancellation is checked between batches, which means a batch already taken is still
          // finished.
          while (!c.Done()) {
            std::optional<UpdateDelivery<R>> delivery = ch->TryReceive();
            if (!delivery) break;
            Forward(c, stream, *delivery, received);
          }
          // A closed channel brings no more offers, so no further run is asked for.
          if (ch->Closed()) return std::nullopt;
          return TimePoint::max();  // until the next offer
        });
    ch->OnOffer(h.Waker());
    // Keeping the handle is what lets StopForwarders end this entry and wait for it.
    forwarders_.push_back(std::move(h));
  }

  // Settles each batch in one of two ways, Sent or Failed, depending on whether SendUpdateMessage
  // throws.
  template <typename R>
  void Forward(const Context& ctx, const link::runner::RunnerConn& stream,
               UpdateDelivery<R>& delivery, const char* received) {
    log::Debug().Msg(received);
    st::MNEXResourcesUpdateMessage message;
    Enrich(ctx, delivery.updates(), message);
    try {
      SendUpdateMessage(stream, message);
    } catch (const std::exception& e) {
      log::Error().Err(e).Msg("failed to send mnex update message");
      // The error stops here and is not thrown on, so the forwarder lives and can take the next
      // batch.
      delivery.Failed(e.what());
      return;
    }
    delivery.Sent();
    log::Debug().Msg("sent mnex update message");
  }

  // Cancels the running forwarders, waits for a run under way and ends their
  // subscriptions (start_mu_ held, or the end).
  void StopForwarders() {
    // The order matters. Cancelling first makes a draining run stop after its current batch,
    // clearing the handles then waits for that run, and only after that are the channels given up,
    // when no run can be using them.
    if (cancel_handle_update_) cancel_handle_update_->Cancel();
    forwarders_.clear();
    // The exchange leaves a null pointer behind, so calling this again, as the destructor does
    // after a restart, does not unsubscribe the same channel twice.
    if (pipelines_) pipeline_manager_->UnsubscribeChannel(std::exchange(pipelines_, nullptr));
    if (models_) model_manager_->UnsubscribeChannel(std::exchange(models_, nullptr));
  }

  // The order of these members is part of the design: each manager is built from the ones above
  // it, and destruction runs the other way, so the collector goes before the managers it was
  // given.
  const std::string project_id_;
  const std::string resource_id_;
  std::shared_ptr<db::Pgx> pool_;
  std::shared_ptr<DatabaseConnectionManager> db_conn_manager_;
  std::shared_ptr<pipeline::MNEXPipelineManager> pipeline_manager_;
  std::shared_ptr<knowledgebase::MNEXKnowledgeBaseManager> knowledge_base_manager_;
  std::shared_ptr<model::MNEXModelManager> model_manager_;
  MNEXCollector collector_;
  Scheduler& scheduler_;
  std::mutex start_mu_;  // serialises StartCollectors; guards what follows
  std::optional<CancelableContext> cancel_handle_update_;
  std::shared_ptr<pipeline::PipelineUpdateChannel> pipelines_;
  std::shared_ptr<model::ModelUpdateChannel> models_;
  std::vector<Scheduler::Handle> forwarders_;
};

}  // namespace

// Callers get just the interface. The scheduler is passed on by reference and must stay alive as
// long as the returned object.
std::shared_ptr<link::runner::MNEXResourceStreamManager> NewMNEXResourceStreamManager(
    const Context&, std::string project_id, std::string resource_id, std::shared_ptr<db::Pgx> pool,
    const config::MNEXCollector& settings, Scheduler& scheduler) {
  return std::make_shared<ResourceManager>(std::move(project_id), std::move(resource_id),
                                           std::move(pool), settings, scheduler);
}

}  // namespace sentrel::ai::streammanager
