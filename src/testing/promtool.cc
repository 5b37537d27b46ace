#include "testing/promtool.h"

#include <chrono>
#include <sstream>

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

std::vector<std::string> FindingsBeyondNaming(const PromtoolResult& result) {
  std::vector<std::string> other;
  std::istringstream in(result.output);
  for (std::string line; std::getline(in, line);) {
    bool naming = line.find("suffix") != std::string::npos ||
                  line.find("should not include type") != std::string::npos;
    if (!naming) other.push_back(line);
  }
  return other;
}

}  // namespace sentrel::testing
