// Fuzz target of the registry client's readers of registry answers: bearer
// challenges, link headers, manifests, and the URLs they carry.
#include <string>

#include "base/error.h"
#include "fuzz/check.h"
#include "fuzz/targets.h"
#include "images/registryclient/auth.h"
#include "images/registryclient/client.h"

namespace sentrel::fuzz {

// One try block covers all modes, so an Error from a reader ends the run with 0. Failed checks
// abort instead of throwing, and the catch does not hide them.
int FuzzRegistryAnswer(const uint8_t* data, size_t size) {
  std::string_view input = AsText(data, size);
  if (input.empty()) return 0;
  uint8_t mode = data[0] % 4;
  input.remove_prefix(1);
  // A fixed current page, so that the scheme and host of a next link have something to be compared
  // with.
  const auto current =
      images::registryclient::URL::Parse("https://registry.example:5000/v2/_catalog?n=2");
  try {
    switch (mode) {
      case 0: {
        auto parsed = images::registryclient::ParseChallenge(input);
        SENTREL_FUZZ_CHECK(parsed.challenge.realm.Absolute(), "a challenge's realm is absolute");
        for (const auto& s : parsed.challenge.scope) {
          SENTREL_FUZZ_CHECK(!s.empty(), "scopes are not empty");
        }
        break;
      }
      case 1: {
        auto next = images::registryclient::NextPageLink(input, current);
        if (next) {
          // The link comes back as text and is parsed again to get at its scheme and host. Having
          // no next page is a valid answer.
          auto url = images::registryclient::URL::Parse(*next);
          SENTREL_FUZZ_CHECK(url.scheme == current.scheme && url.host == current.host,
                             "a next page stays on the registry");
        }
        break;
      }
      case 2:
        images::registryclient::ParseManifestLayers(input);
        break;
      default: {
        // The two printed forms are compared, not the input, which may be spelled differently.
        auto url = images::registryclient::URL::Parse(input);
        auto again = images::registryclient::URL::Parse(url.String());
        SENTREL_FUZZ_CHECK(again.String() == url.String(), "a URL's text parses to itself");
        SENTREL_FUZZ_CHECK(url.host.find('@') == std::string::npos, "no user information kept");
        break;
      }
    }
  } catch (const Error&) {
  }
  return 0;
}

}  // namespace sentrel::fuzz
