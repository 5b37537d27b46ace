// Knowledge bases of the AI extension: the collector that reports them to the
// server after every pass of the AI loop, and the manager that deletes and
// refreshes one on the server's request.
//
// Knowledge bases travel in messages of their own (`mnex_knowledge_bases`
// runner messages), sent directly on the runner's stream: a full collection
// on a full refresh and as long as nothing has been sent, otherwise a patch
// of new, changed and deleted ones. The collector keeps its own record of
// what it reported, per database and knowledge-base id, and commits it only
// after a successful send, so a failed send makes the next pass send the
// accumulated changes. Deleted knowledge bases that a full collection would
// leave out are sent as a patch of deletions beside it, so that the server
// always learns of them.
//
// Only knowledge bases whose vector table the pipeline role
// (`visual_pipeline_user`) may both read and insert into are listed. The
// collector reads as the loop connection's login; `DeleteKnowledgeBase` and
// `RefreshKnowledgeBase` open their own connection and work in a transaction
// that first switches to the pipeline role. Values are always bound.
//
// Threads: only the collector loop's task uses the collector (it has no
// lock); the manager's requests run on the runner's request task and never
// touch the collector's record. The stream serialises concurrent sends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/collector.h"
#include "ai/dbconn.h"
#include "config/configuration.h"
#include "db/select.h"
#include "link/runner/mnex_stream_manager.h"
#include "sentr/model/mnex_knowledgebase.pb.h"

namespace sentrel::ai::knowledgebase {

// The role every request transaction switches to.
inline constexpr const char* kPipelineRole = "visual_pipeline_user";

// One row of the listing, read by position.
struct MNEXKnowledgeBase {
  int64_t id = 0;
  std::string name;
  std::string vector_schema;
  std::string vector_table;
  std::string vector_key_column;
  std::string vector_data_column;
  std::string model_name;
  std::string distance_operator;
  std::vector<std::string> pipeline_names;
  uint64_t embeddings_count = 0;
  uint64_t unprocessed_records = 0;
  uint64_t source_records_count = 0;
  std::string vector_index;  // the JSON text as stored
  bool operator==(const MNEXKnowledgeBase&) const = default;
};

// The listing (only knowledge bases the pipeline role may read and insert
// into), and the same for one name.
db::SelectBuilder::Statement KnowledgeBasesQuery();
db::SelectBuilder::Statement KnowledgeBaseByNameQuery(const std::string& name);

// The protocol form of a row read from `database`.
sentr::model::MNEXKnowledgeBase ToKBProto(const MNEXKnowledgeBase& kb, const std::string& database);

// The vector index of a stored JSON text; nullopt for "{}", for an unknown
// type and for text that does not decode (logged at debug level).
std::optional<sentr::model::MNEXVectorIndex> ParseVectorIndex(std::string_view raw);

// Sends knowledge-bases messages on a stream. Throws the stream's error.
class KnowledgeBaseStreamer {
 public:
  virtual ~KnowledgeBaseStreamer() = default;
  // Nothing is sent for an empty list.
  virtual void StreamFullCollectionMessage(
      const link::runner::RunnerConn& stream,
      const std::vector<sentr::model::MNEXKnowledgeBase>& knowledge_bases) = 0;
  // Nothing is sent when both lists are empty.
  virtual void StreamPatchMessage(
      const link::runner::RunnerConn& stream,
      const std::vector<sentr::model::MNEXKnowledgeBase>& added,
      const std::vector<sentr::model::MNEXKnowledgeBaseReference>& deleted) = 0;
};

class MNEXKnowledgeBaseManager : public KnowledgeBaseStreamer {
 public:
  // Deletes the knowledge base through the extension, as the pipeline role,
  // and reports it deleted (also when it did not exist). A failure of the
  // transaction is logged and thrown, and nothing is sent.
  virtual void DeleteKnowledgeBase(const Context& ctx, const link::runner::RunnerConn& stream,
                                   const std::string& database, const std::string& name) = 0;
  // Reads the knowledge base as the pipeline role and reports it as new, or
  // as deleted when it is not listed (missing, or without privileges).
  virtual void RefreshKnowledgeBase(const Context& ctx, const link::runner::RunnerConn& stream,
                                    const std::string& database, const std::string& name) = 0;
};

std::shared_ptr<MNEXKnowledgeBaseManager> NewMNEXKnowledgeBaseManager(
    std::string project_id, std::string resource_id,
    std::shared_ptr<DatabaseConnectionManager> db_conn_manager);

// The collector, reporting through `streamer` (the manager).
std::shared_ptr<Collector> NewKnowledgebaseCollector(
    const config::MNEXCollectorSwitch& settings, std::shared_ptr<KnowledgeBaseStreamer> streamer);

}  // namespace sentrel::ai::knowledgebase
