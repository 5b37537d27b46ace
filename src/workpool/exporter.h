// The consumer side of the work pool, and the outcome callbacks that items
// carry to it.
//
// An `Exporter` takes one item at a time and returns when the item is dealt
// with; a failure is thrown. Items travel through the pool as `std::any`; an
// exporter registered for item type T only ever sees values of type T.
// `ExporterFor<T>` unwraps them.
//
// `CallbackHandler<Subject>` is the generic part of the callbacks an item
// carries: the producer sets the operations it cares about, the exporter
// calls them once the outcome is known. Either may be absent.
#pragma once

#include <any>
#include <exception>
#include <functional>
#include <memory>

#include "base/context.h"

namespace sentrel::workpool {

class Exporter {
 public:
  virtual ~Exporter() = default;
  // Exports one item; throws on failure.
  virtual void Export(const Context& ctx, std::any item) = 0;
};

template <typename T>
class ExporterFor : public Exporter {
 public:
  virtual void ExportItem(const Context& ctx, T item) = 0;
  void Export(const Context& ctx, std::any item) final {
    ExportItem(ctx, std::any_cast<T>(std::move(item)));
  }
};

// An exporter made of one function.
template <typename T>
std::shared_ptr<Exporter> MakeExporter(std::function<void(const Context&, T)> fn) {
  class FnExporter : public ExporterFor<T> {
   public:
    explicit FnExporter(std::function<void(const Context&, T)> f) : f_(std::move(f)) {}
    void ExportItem(const Context& ctx, T item) override { f_(ctx, std::move(item)); }

   private:
    std::function<void(const Context&, T)> f_;
  };
  return std::make_shared<FnExporter>(std::move(fn));
}

template <typename Subject>
struct CallbackHandler {
  std::function<void(const Context&, const Subject&)> on_success;
  // The subject may be unknown (null) when the failure came before it.
  std::function<void(const Context&, const Subject*, const std::exception_ptr&)> on_error;

  void Success(const Context& ctx, const Subject& subject) const {
    if (on_success) on_success(ctx, subject);
  }
  void Failure(const Context& ctx, const Subject* subject, const std::exception_ptr& error) const {
    if (on_error) on_error(ctx, subject, error);
  }
};

}  // namespace sentrel::workpool
