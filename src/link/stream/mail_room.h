// A mail room: routes the messages one stream receives into named mailboxes,
// processed on the threads of the owner's MailExecutor.
//
// Mailboxes are registered in order before the room is opened; a message
// goes to the first registered mailbox whose predicate accepts it, otherwise
// to the parallel mailbox "default". Every mailbox calls the room's one
// processor, which must therefore be safe for concurrent calls.
//
// `Send` holds the room lock for the whole enqueue, including a wait for
// space: while one mailbox is full no other message of the room is routed,
// which is how a slow mailbox pushes back on the stream. `Offer` is the same
// routing for a receive side that must not block (a gRPC reaction): it
// answers false when the message has to wait for space, and the receive side
// then reads nothing more until the callback says the message is queued. No
// message is ever put into a closed mailbox: `Send` and `Close` share the
// lock, and a mailbox that closes drops the offered message still waiting.
//
// Lifecycle: constructed, registered into, opened once, closed once, either
// waiting (`Close`) or told (`CloseThen`). The destructor ends the
// processing (the token it was opened with, cancelled) and waits until no
// task of the executor holds a mailbox of the room; after `WhenStopped` has
// answered true or run its callback, it waits for nothing.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "link/stream/mail_executor.h"
#include "link/stream/mailbox.h"

namespace sentrel::link::stream {

template <typename M>
class Room {
 public:
  Room(Processor<M> processor, MailExecutor& executor)
      : processor_(std::move(processor)),
        executor_(executor),
        default_mailbox_(
            NewMailbox<M>("default", MatchAllPredicate<M>(), processor_, true, executor)) {}
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  ~Room() {
    {
      std::unique_lock lock(lock_);
      if (run_) run_->Cancel();
    }
    // Without the lock: a task still running may hand on to a receive side
    // that routes again.
    for (auto& box : mailboxes_) box->Join();
    default_mailbox_->Join();
  }

  void Register(std::string name, Predicate<M> predicate, bool parallel) {
    std::unique_lock lock(lock_);
    mailboxes_.push_back(
        NewMailbox<M>(std::move(name), std::move(predicate), processor_, parallel, executor_));
  }

  // Routes `message` to exactly one mailbox; waits while that mailbox is full
  // unless `ctx` ends first, in which case the message is dropped.
  void Send(const Context& ctx, M message) {
    std::unique_lock lock(lock_);
    Route(message).Enqueue(ctx, std::move(message));
  }

  // Routes `message` without waiting (see Mailbox::Offer): false when it
  // waits for space, and `queued` runs once it is queued.
  bool Offer(M message, std::function<void()> queued) {
    std::unique_lock lock(lock_);
    Mailbox<M>& box = Route(message);
    return box.Offer(std::move(message), std::move(queued));
  }

  // Drops the offered message that waits for space, if one does; true when
  // it did (its callback never runs).
  bool DropWaiting() {
    std::unique_lock lock(lock_);
    bool dropped = false;
    for (auto& box : mailboxes_) dropped = box->DropWaiting() || dropped;
    return default_mailbox_->DropWaiting() || dropped;
  }

  // Opens every registered mailbox, then "default", to process under `ctx`
  // on the executor, which is started first. Returns at once. When the
  // executor cannot be started (the process is out of threads) it throws
  // sentrel::Error and leaves the room unopened, to be opened again.
  void Open(const Context& ctx) {
    std::unique_lock lock(lock_);
    executor_.Start();
    CancelableContext run = WithCancel(ctx);
    for (auto& box : mailboxes_) box->Open(run);
    default_mailbox_->Open(run);
    run_ = std::move(run);
  }

  // Closes every mailbox in order and waits, within `ctx`, for the messages
  // they have taken. Failures other than a cancellation are logged.
  void Close(const Context& ctx) {
    std::unique_lock lock(lock_);
    for (auto& box : mailboxes_) CloseOne(ctx, *box, "failed to close mailbox");
    CloseOne(ctx, *default_mailbox_, "failed to close default mailbox");
  }

  // Closes every mailbox in order without waiting: true when every message
  // taken has been processed, otherwise false and `closed` runs once they
  // have.
  bool CloseThen(std::function<void()> closed) {
    std::unique_lock lock(lock_);
    return ForAll(&Mailbox<M>::CloseThen, std::move(closed));
  }

  // Once the room is closed or the token it was opened with has ended: true
  // when no task of the executor holds a mailbox of the room any more, nor
  // ever will; otherwise false, and `stopped` runs once that holds. The room
  // may be destroyed from `stopped`.
  bool WhenStopped(std::function<void()> stopped) {
    std::unique_lock lock(lock_);
    return ForAll(&Mailbox<M>::WhenStopped, std::move(stopped));
  }

 private:
  Mailbox<M>& Route(const M& message) {
    for (auto& box : mailboxes_) {
      if (box->Accepts(message)) return *box;
    }
    return *default_mailbox_;
  }

  // Asks every mailbox `op`, which answers true when its part is over at once
  // or runs the callback it is given later; true when every part was over at
  // once, otherwise `done` runs after the last part.
  bool ForAll(bool (Mailbox<M>::*op)(std::function<void()>), std::function<void()> done) {
    struct Countdown {
      std::atomic<size_t> left{1};  // one for this walk
      std::function<void()> done;
    };
    auto countdown = std::make_shared<Countdown>();
    countdown->done = std::move(done);
    auto ask = [&](Mailbox<M>& box) {
      countdown->left.fetch_add(1);
      if ((box.*op)([countdown] {
            if (countdown->left.fetch_sub(1) == 1) countdown->done();
          })) {
        countdown->left.fetch_sub(1);
      }
    };
    for (auto& box : mailboxes_) ask(*box);
    ask(*default_mailbox_);
    return countdown->left.fetch_sub(1) == 1;
  }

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
  MailExecutor& executor_;
  std::shared_mutex lock_;  // taken exclusively by every operation; guards everything below
  std::vector<std::unique_ptr<Mailbox<M>>> mailboxes_;
  std::unique_ptr<Mailbox<M>> default_mailbox_;
  std::optional<CancelableContext> run_;
};

}  // namespace sentrel::link::stream
