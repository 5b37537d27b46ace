// Texts that tasks under test record, in order, for a test to wait on. Every
// wait ends after 20 s with a test failure instead of hanging.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"

namespace sentrel::testing {

class TextRecorder {
 public:
  void Put(std::string text) {
    {
      std::lock_guard lock(mu_);
      all_.push_back(text);
    }
    channel_.Send(Context::Background(), std::move(text));
  }

  // The next `n` texts not yet taken.
  std::vector<std::string> Next(size_t n) {
    std::vector<std::string> out;
    auto ctx = WithTimeout(Context::Background(), std::chrono::seconds(20));
    while (out.size() < n) {
      auto got = channel_.Receive(ctx);
      if (!got) {
        ADD_FAILURE() << "only " << out.size() << " of " << n << " texts recorded";
        break;
      }
      out.push_back(*got);
    }
    return out;
  }

  // Takes texts until one equals `want`.
  bool WaitFor(const std::string& want) {
    auto ctx = WithTimeout(Context::Background(), std::chrono::seconds(20));
    while (auto got = channel_.Receive(ctx)) {
      if (*got == want) return true;
    }
    ADD_FAILURE() << "never recorded: " << want;
    return false;
  }

  // How many texts are recorded and not yet taken.
  size_t Pending() {
    std::vector<std::string> back;
    while (auto t = channel_.TryReceive()) back.push_back(std::move(*t));
    for (auto& t : back) channel_.Send(Context::Background(), std::move(t));
    return back.size();
  }

  // Every text recorded, taken or not.
  std::vector<std::string> All() const {
    std::lock_guard lock(mu_);
    return all_;
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return all_.size();
  }

 private:
  Channel<std::string> channel_{100000};
  mutable std::mutex mu_;
  std::vector<std::string> all_;
};

}  // namespace sentrel::testing
