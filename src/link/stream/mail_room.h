// A mail room: routes the messages one stream receives into named mailboxes.
//
// Mailboxes are registered in order before the room is opened; a message
// goes to the first registered mailbox whose predicate accepts it, otherwise
// to the parallel mailbox "default". Every mailbox calls the room's one
// processor, which must therefore be safe for concurrent calls.
//
// `Send` holds the room lock for the whole enqueue, including a wait for
// space: while one mailbox is full no other message of the room is routed,
// which is how a slow mailbox pushes back on the stream. `Send` and `Close`
// share the lock, so no message is ever put into a closed mailbox.
//
// Lifecycle: constructed, registered into, opened once, closed once. The
// destructor cancels the mailbox tasks and joins them.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "link/stream/mailbox.h"

namespace sentrel::stream {

template <typename M>
class Room {
 public:
  explicit Room(Processor<M> processor)
      : processor_(std::move(processor)),
        default_mailbox_(NewMailbox<M>("default", MatchAllPredicate<M>(), processor_, true)) {}
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  ~Room() {
    std::unique_lock lock(lock_);
    if (run_) run_->Cancel();
    tasks_.clear();  // joins
  }

  void Register(std::string name, Predicate<M> predicate, bool parallel) {
    std::unique_lock lock(lock_);
    mailboxes_.push_back(
        NewMailbox<M>(std::move(name), std::move(predicate), processor_, parallel));
  }

  // Routes `message` to exactly one mailbox; waits while that mailbox is full
  // unless `ctx` ends first, in which case the message is dropped.
  void Send(const Context& ctx, M message) {
    std::unique_lock lock(lock_);
    for (auto& box : mailboxes_) {
      if (box->Accepts(message)) {
        box->Enqueue(ctx, std::move(message));
        return;
      }
    }
    default_mailbox_->Enqueue(ctx, std::move(message));
  }

  // Starts one task per registered mailbox, then one for "default"; each
  // processes under `ctx`. Returns at once. When a task cannot be started
  // (the process is out of threads) it throws sentrel::Error and leaves the
  // room unopened: the tasks it did start are ended and joined, and Open may
  // be called again.
  void Open(const Context& ctx) {
    std::unique_lock lock(lock_);
    CancelableContext run = WithCancel(ctx);
    std::vector<std::jthread> tasks;
    try {
      for (auto& box : mailboxes_) {
        tasks.emplace_back([box = box.get(), run = Context(run)] { box->Open(run); });
      }
      tasks.emplace_back([box = default_mailbox_.get(), run = Context(run)] { box->Open(run); });
    } catch (const std::system_error& e) {
      run.Cancel();
      tasks.clear();  // joins
      throw Error(fmt::format("failed to start mailbox task: {}", e.what()));
    }
    run_ = std::move(run);
    tasks_ = std::move(tasks);
  }

  // Closes every mailbox in order and waits, within `ctx`, for the messages
  // they have taken. Failures other than a cancellation are logged.
  void Close(const Context& ctx) {
    std::unique_lock lock(lock_);
    for (auto& box : mailboxes_) CloseOne(ctx, *box, "failed to close mailbox");
    CloseOne(ctx, *default_mailbox_, "failed to close default mailbox");
  }

 private:
  static void CloseOne(const Context& ctx, Mailbox<M>& box, std::string_view message) {
    try {
      box.Close(ctx);
    } catch (const DeadlineExceededError& e) {
      log::Error().Err(e).Msg(message);
    } catch (const CanceledError&) {
    } catch (const std::exception& e) {
      log::Error().Err(e).Msg(message);
    }
  }

  const Processor<M> processor_;
  std::shared_mutex lock_;  // taken exclusively by every operation; guards everything below
  std::vector<std::unique_ptr<Mailbox<M>>> mailboxes_;
  std::unique_ptr<Mailbox<M>> default_mailbox_;
  std::optional<CancelableContext> run_;
  std::vector<std::jthread> tasks_;  // declared last: joined before the mailboxes go
};

}  // namespace sentrel::stream
