// The readers of cloud archives, versions 1 and 2, under a fixed keyring. Nothing but the
// payload of a seed comes out of a version 2 archive that authenticates to its end: any change
// of a sealed archive is detected.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/cloud_fixture.h"
#include "internal/nativebackup/cloud_archive.h"
#include "internal/nativebackup/cloud_archive_internal.h"

using namespace torvelin;
using namespace torvelin::nativebackup;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  platform::StringReader src(in);
  const CloudDecryptLimits limits{kMaxCloudArchiveBytes, 16 << 20, 64};
  auto opened = NewCloudDecryptReaderAny(src, limits, fuzz::FixedCloudKeyring(),
                                         CloudClockCheck{fuzz::kCloudNow, &base::DiscardLogger()});
  if (!opened) return 0;
  FUZZ_CHECK(opened->Reader->VerifyComplete(), "an archive is complete before it is read");
  auto plain = platform::ReadAll(*opened->Reader);
  if (!plain) {
    FUZZ_CHECK(opened->Reader->VerifyComplete(), "a failed archive counts as complete");
    return 0;
  }
  if (opened->Reader->VerifyComplete()) return 0;
  if (in.starts_with(kCloudMagicV2)) {
    const auto& known = fuzz::KnownCloudPayloads();
    FUZZ_CHECK(std::find(known.begin(), known.end(), *plain) != known.end(),
               "a changed version 2 archive authenticated");
  }
  return 0;
}
