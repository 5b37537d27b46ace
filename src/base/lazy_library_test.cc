#include "base/lazy_library.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace sentrel {
namespace {

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(LazyLibraryTest, ResolvesARealFunctionThatWorks) {
  LazyLibrary libm("libm.so.6");
  auto* ldexp = libm.Function<double(double, int)>("ldexp");
  ASSERT_NE(ldexp, nullptr);
  EXPECT_EQ(ldexp(3.0, 4), 48.0);  // exact: a power-of-two scaling
  // Asked again, the same library gives the same address.
  EXPECT_EQ(libm.Function<double(double, int)>("ldexp"), ldexp);
}

TEST(LazyLibraryTest, FailuresNameTheLibraryAndTheSymbol) {
  LazyLibrary missing("libsentrel-does-not-exist.so.1");
  EXPECT_EQ(missing.soname(), "libsentrel-does-not-exist.so.1");
  std::string load = ErrorOf([&] { missing.Load(); });
  EXPECT_EQ(load.rfind("cannot load libsentrel-does-not-exist.so.1: ", 0), 0u) << load;
  EXPECT_NE(load.find("No such file or directory"), std::string::npos) << load;
  // Asking for a symbol loads first, and fails the same way; so does every
  // later try.
  EXPECT_EQ(ErrorOf([&] { missing.Symbol("ldexp"); }), load);

  LazyLibrary libm("libm.so.6");
  std::string symbol = ErrorOf([&] { libm.Symbol("sentrel_no_such_function"); });
  EXPECT_EQ(symbol.rfind("cannot find sentrel_no_such_function in libm.so.6: ", 0), 0u) << symbol;
  // Both are the type callers tell from a failure that waiting may mend.
  EXPECT_THROW(missing.Load(), LibraryLoadError);
  EXPECT_THROW(libm.Symbol("sentrel_no_such_function"), LibraryLoadError);
  // The library itself is fine: its other symbols resolve.
  EXPECT_NE(libm.Symbol("ldexp"), nullptr);
}

// Many threads asking at once see one load and one address.
TEST(LazyLibraryTest, ConcurrentFirstUsesAgree) {
  LazyLibrary libm("libm.so.6");
  constexpr int kThreads = 8;
  std::vector<void*> seen(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] { seen[i] = libm.Symbol("ldexp"); });
    }
  }
  for (void* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_NE(seen[0], nullptr);
}

}  // namespace
}  // namespace sentrel
