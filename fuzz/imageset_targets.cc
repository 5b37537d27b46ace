// Fuzz target of the stored image set: base64, gzip and YAML.
#include <sstream>
#include <string>

#include "base/error.h"
#include "base/text.h"
#include "fuzz/check.h"
#include "fuzz/targets.h"
#include "images/imageset/gzip.h"
#include "images/imageset/image_set.h"

namespace sentrel::fuzz {

// The mode byte decides how many storage layers are added around the bytes before reading. Only
// this first reading may fail with an Error; once a set has been read, failing to read back its
// own marshalled text aborts the run.
int FuzzImageSet(const uint8_t* data, size_t size) {
  std::string_view input = AsText(data, size);
  if (input.empty()) return 0;
  // The empty check above must come first, since this reads byte 0. ASCII digits pick their own
  // mode: '0' is 48 and gives 0, '3' is 51 and gives 3.
  uint8_t mode = data[0] % 4;
  input.remove_prefix(1);
  images::imageset::ImageSet set;
  try {
    switch (mode) {
      case 0:
        images::imageset::UnmarshalImageSet(input, &set);
        break;
      // Adding the outer base64 here lets changed bytes reach the gzip reader directly.
      case 1:
        images::imageset::UnmarshalImageSet(EncodeBase64(input), &set);
        break;
      case 2:
        images::imageset::UnmarshalImageSet(EncodeBase64(images::imageset::Compress(input)), &set);
        break;
      default: {
        std::istringstream file{std::string(input)};
        set = images::imageset::ParseImageset(file);
        break;
      }
    }
  } catch (const Error&) {
    return 0;
  }
  // Discovery stores what it read in a ConfigMap and reads it back.
  std::string stored = set.Marshal();
  images::imageset::ImageSet again;
  try {
    images::imageset::UnmarshalImageSet(stored, &again);
  } catch (const Error& e) {
    std::fprintf(stderr, "reading a marshalled set failed: %s\n", e.what());
    SENTREL_FUZZ_CHECK(false, "a marshalled image set reads back");
  }
  SENTREL_FUZZ_CHECK(again == set, "a marshalled image set reads back to itself");
  return 0;
}

}  // namespace sentrel::fuzz
