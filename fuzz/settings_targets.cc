// Fuzz target of the settings fetcher's texts: the array form of the rule
// columns and the DSN it connects with.
#include <string>

#include "base/error.h"
#include "base/text.h"
#include "db/dsn.h"
#include "fuzz/check.h"
#include "fuzz/targets.h"
#include "settings/fetcher.h"

namespace sentrel::fuzz {

int FuzzSettingsText(const uint8_t* data, size_t size) {
  std::string_view text = AsText(data, size);
  for (const auto& element : settings::ParsePostgresArray(text)) {
    SENTREL_FUZZ_CHECK(IsValidUTF8(element), "array elements are UTF-8");
  }
  std::string built;
  try {
    built = settings::BuildSettingsDSN(text);
  } catch (const Error&) {
    return 0;  // a malformed URL
  }
  bool url = text.starts_with("postgres://") || text.starts_with("postgresql://");
  db::ConnConfig original;
  try {
    original = db::ParseConfig(text);
  } catch (const Error&) {
    return 0;
  }
  db::ConnConfig got;
  try {
    got = db::ParseConfig(built);
  } catch (const Error&) {
    SENTREL_FUZZ_CHECK(url, "key=value text that parsed still parses with the application name");
    return 0;
  }
  SENTREL_FUZZ_CHECK(got.application_name == settings::kFetcherApplicationName,
                     "the built DSN carries the fetcher's application name");
  // src/db's splitter keeps an unpaired trailing backslash as a character,
  // where libpq drops it (and so does the built text): not compared.
  size_t backslashes = 0;
  while (backslashes < text.size() && text[text.size() - 1 - backslashes] == '\\') ++backslashes;
  if (url || backslashes % 2 == 0) {
    SENTREL_FUZZ_CHECK(got == original.WithApplicationName(got.application_name),
                       "the built DSN keeps every other setting");
  }
  return 0;
}

}  // namespace sentrel::fuzz
