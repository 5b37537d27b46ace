/*
 * Moves items from many producer channels into one merged channel and from there, one by one, to
 * the exporter registered for the item's type. One forwarding thread per channel feeds the merged
 * channel and a single collation thread empties it. Registration fills two maps under the mutex;
 * once started, the threads share them unlocked because nothing changes them any more. All threads
 * stop through the pool's own Context, a child of the caller's.
 */
#include "workpool/provider_workpool.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdlib>

#include "base/text.h"
#include "log/log.h"

namespace sentrel::workpool {

std::string TypeName(std::type_index type) {
  int status = 0;
  // The result is allocated with malloc and must be freed here. If demangling fails, the raw name
  // is used instead; freeing a null pointer does nothing.
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name != nullptr ? name : type.name();
  std::free(name);
  return out;
}

ProviderWorkpool::~ProviderWorkpool() {
  // Unset if the pool was never started. The threads block on channels, so without this cancel the
  // joins below would not return while the parent Context lives.
  if (ctx_) ctx_->Cancel();
  forwarders_.clear();  // joins
  if (collator_.joinable()) collator_.join();
}

void ProviderWorkpool::RegisterChannel(const std::string& name,
                                       std::shared_ptr<ItemChannel> channel) {
  std::lock_guard lock(mu_);
  if (started_) throw RegistrationError("work pool already started: cannot register channels");
  if (!channel) throw RegistrationError(fmt::format("channel {} is null", Quote(name)));
  // emplace leaves an existing entry untouched, so a refused duplicate does not replace the first
  // channel.
  if (!channels_.emplace(name, std::move(channel)).second) {
    throw RegistrationError(fmt::format("channel {} already registered", Quote(name)));
  }
}

void ProviderWorkpool::RegisterExporter(std::type_index type, std::shared_ptr<Exporter> exporter) {
  std::lock_guard lock(mu_);
  if (started_) throw RegistrationError("work pool already started: cannot register exporters");
  if (!exporter) throw RegistrationError("exporter is null");
  // The type is taken on the caller's word. An exporter built for another type fails in its
  // any_cast, which is logged as an export error for each such item.
  if (!exporters_.emplace(type, std::move(exporter)).second) {
    throw RegistrationError(fmt::format("exporter for {} already registered", TypeName(type)));
  }
}

void ProviderWorkpool::Start(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (started_) throw RegistrationError("work pool already started");
  // Never reset: a pool runs once.
  started_ = true;
  // Must be set before any thread starts, as each of them dereferences it.
  ctx_ = WithCancel(ctx);
  for (const auto& [name, channel] : channels_) {
    // Name and channel are copied into the thread's closure.
    forwarders_.emplace_back(
        [this, name = name, channel = channel] { Forward(*ctx_, name, channel); });
  }
  collator_ = std::jthread([this] { Collate(*ctx_); });
}

void ProviderWorkpool::Wait() {
  {
    std::lock_guard lock(mu_);
    // The lock is released before blocking, so late registrations are still refused promptly while
    // another thread waits here.
    if (!started_) return;
  }
  ctx_->Wait();
  forwarders_.clear();
  if (collator_.joinable()) collator_.join();
}

void ProviderWorkpool::Forward(const Context& ctx, const std::string& name,
                               std::shared_ptr<ItemChannel> channel) {
  while (true) {
    std::optional<std::any> item = channel->Receive(ctx);
    if (!item) return;  // the channel ended or the pool stops
    // When the pool stops during this send, the item in hand is lost.
    if (!merged_.Send(ctx, Envelope{name, std::move(*item)})) return;
  }
}

void ProviderWorkpool::Collate(const Context& ctx) {
  while (true) {
    std::optional<Envelope> envelope = merged_.Receive(ctx);
    if (!envelope) return;
    // Read before the item is moved out. It refers to a static type_info, so it is still valid in
    // the catch below.
    const std::type_info& type = envelope->item.type();
    // The match is on the exact type: an int item does not reach an exporter registered for long.
    auto it = exporters_.find(std::type_index(type));  // frozen: read without the lock
    if (it == exporters_.end()) {
      log::Error()
          .Str("channel", envelope->channel)
          .Str("type", TypeName(type))
          .Msg("no matching exporter found");
      continue;
    }
    try {
      it->second->Export(ctx, std::move(envelope->item));
    } catch (const std::exception& e) {
      log::Error()
          .Str("channel", envelope->channel)
          .Str("type", TypeName(type))
          .Err(e)
          .Msg("error exporting item");
    }
  }
}

}  // namespace sentrel::workpool
