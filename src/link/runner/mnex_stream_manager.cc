#include "link/runner/mnex_stream_manager.h"

namespace sentrel::link::runner {
namespace {

class NullManager : public MNEXResourceStreamManager {
 public:
  void ApplyResources(const Context&, const RunnerConn&,
                      const sentrel_stream::v1::MNEXResourcesApplyRequestMessage&) override {
    Unavailable();
  }
  void DeleteResources(const Context&, const RunnerConn&,
                       const sentrel_stream::v1::MNEXResourcesDeleteRequestMessage&) override {
    Unavailable();
  }
  void ExecutePipeline(const Context&,
                       const sentrel_stream::v1::MNEXExecutePipelinesRequestMessage&) override {
    Unavailable();
  }
  void RefreshResources(const Context&, const RunnerConn&,
                        const sentrel_stream::v1::MNEXResourcesRefreshRequestMessage&) override {
    Unavailable();
  }
  void StartCollectors(const Context&, const RunnerConn&) override {}

 private:
  [[noreturn]] static void Unavailable() {
    throw Error("AI extension management is not available on this runner");
  }
};

}  // namespace

std::shared_ptr<MNEXResourceStreamManager> NewNullMNEXResourceStreamManager() {
  return std::make_shared<NullManager>();
}

}  // namespace sentrel::link::runner
