#include "testing/promtool.h"

#include <chrono>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace sentrel::testing {

PromtoolResult PromtoolCheckMetrics(const std::string& exposition) {
  // promtool reads the exposition from its standard input only; the file's
  // path reaches the shell as an argument, never as part of its script.
  TempDir dir("sentrel-promtool");
  std::string path = dir.Write("metrics.txt", exposition).string();
  Process p({.args = {"/bin/sh", "-c", "exec promtool check metrics < \"$1\"", "sh", path}});
  PromtoolResult result;
  result.status = p.Wait(std::chrono::seconds(30)).value_or(-1);
  for (const auto& l : p.StdoutLines()) result.output += l + "\n";
  for (const auto& l : p.StderrLines()) result.output += l + "\n";
  return result;
}

}  // namespace sentrel::testing
