// Unpacking a cloud archive's payload. The first byte chooses the input: 0 for the gzip stream as
// it stands, anything else for a tar stream that the target compresses, so that mutations reach
// the tar layer. Whatever the input, nothing is written outside the destination, and the
// destination holds only owner-only folders and files under names the archive rule accepts.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/gzip.h"
#include "fuzz/scratch.h"
#include "internal/nativebackup/archive_packaging_internal.h"

using namespace torvelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string input = data[0] == 0 ? std::string(rest) : fuzz::Gzip(rest);
  const fuzz::Scratch& s = fuzz::Scratch::Get();
  const std::string dest = s.Path("restore/dest");
  platform::StringReader in(input);
  (void)nativebackup::ExtractSnapshotTarGzReader(in, dest, 1 << 20);

  FUZZ_CHECK(s.ListExcept({"restore", "tmp"}).empty(), "something was written beside restore/");
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(s.Path("restore"), ec)) {
    FUZZ_CHECK(entry.path().filename() == "dest", "something was written beside the destination");
  }
  std::int64_t bytes = 0;
  for (auto it = fs::recursive_directory_iterator(dest, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string rel = fs::relative(it->path(), dest, ec).string();
    struct stat st;
    FUZZ_CHECK(::lstat(it->path().c_str(), &st) == 0, "an entry vanished: " + rel);
    FUZZ_CHECK(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode), "a link or special file: " + rel);
    FUZZ_CHECK((st.st_mode & 077) == 0, "an entry open to others: " + rel);
    FUZZ_CHECK(nativebackup::SafeTarName(rel), "an entry under a refused name: " + rel);
    if (S_ISREG(st.st_mode)) bytes += st.st_size;
  }
  FUZZ_CHECK(bytes <= (1 << 20), "more file content than the bound");
  fs::remove_all(s.Path("restore"), ec);
  FUZZ_CHECK(!ec, "the destination could not be removed");
  return 0;
}
