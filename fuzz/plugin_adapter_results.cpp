// What an adapter plug-in answers, as the adapter plug-in proxy reads it: the input is all the
// plug-in writes to its standard output while the proxy calls initialize, capabilities,
// handles_format, native_path, import and export in turn (ids 1 to 6), reading each answer from
// the same stream. Whatever the lines, every call returns; an import records only artifacts of a
// kind the plug-in declared, below the folder it was asked about, begun by a "create" event of the
// plug-in's own, and leaves no artifact behind that it does not report; nothing is written
// outside the store.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/scratch.h"
#include "internal/plugin/proxy/adapter_proxy.h"
#include "internal/tcf/core/store.h"

using namespace torvelin;
using plugin::proxy::Proxy;

namespace {

// The plug-in's output from the input, handed out in pieces of at most 4 KiB; what the proxy
// writes is dropped.
class InputStream final : public plugin::proxy::Stream {
 public:
  explicit InputStream(std::string_view data) : data_(data) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (closed_) return 0;
    const size_t n = std::min({buf.size(), data_.size(), size_t{4096}});
    std::copy_n(data_.data(), n, buf.data());
    data_.remove_prefix(n);
    return n;
  }
  base::Error Write(std::string_view) override {
    if (closed_) return base::SysError(EPIPE);
    return {};
  }
  void Close() override { closed_ = true; }

 private:
  std::string_view data_;
  bool closed_ = false;
};

constexpr char kFolder[] = "/plug/notes";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::Scratch& s = fuzz::Scratch::Get();
  s.Remove("store");
  tcf::Store store(s.Path("store"));
  FUZZ_CHECK(!store.Init(), "store init");

  auto stream =
      std::make_shared<InputStream>(std::string_view(reinterpret_cast<const char*>(data), size));
  auto opened = Proxy::Open(base::Background(), stream, "dev-1", "0.9");
  if (!opened) return 0;
  Proxy& p = **opened;
  FUZZ_CHECK(p.InitializeResult().ABIVersion == "1", "a plug-in of another abi was opened");
  const std::set<std::string> kinds(p.InitializeResult().Kinds.begin(),
                                    p.InitializeResult().Kinds.end());

  (void)p.Capabilities();
  (void)p.HandlesFormat(tcf::kKindMemory, tcf::kFormatMarkdown);
  tcf::Artifact probe;
  probe.Kind = tcf::kKindMemory;
  probe.Scope = tcf::kScopeGlobal;
  probe.Name = "todo";
  auto native = p.NativePath(probe, "");
  FUZZ_CHECK(!native || !native->has_value() || !(*native)->empty(), "an empty native path");

  auto ids = p.Import(base::Background(), store, std::string(kFolder) + "/todo.note");
  std::vector<std::string> reported;
  if (ids) {
    reported = *ids;
  } else if (const auto* partial = base::As<plugin::proxy::PartialImport>(ids.error())) {
    reported = partial->ArtifactIDs;
  }
  size_t recorded = 0;
  for (std::string_view kind : tcf::kAllKinds) {
    auto listed = store.ListArtifacts(kind);
    FUZZ_CHECK(listed.has_value(), "listing failed");
    for (const tcf::Artifact& a : *listed) {
      ++recorded;
      FUZZ_CHECK(std::find(reported.begin(), reported.end(), a.ArtifactID) != reported.end(),
                 "an artifact the import did not report: " + a.ArtifactID);
      FUZZ_CHECK(kinds.contains(a.Kind), "an artifact of an undeclared kind: " + a.Kind);
      FUZZ_CHECK(a.SourcePath.starts_with(std::string(kFolder) + "/"),
                 "an artifact outside the folder: " + a.SourcePath);
      auto first = store.ReadFirstEvent(kind, a.ArtifactID);
      FUZZ_CHECK(first && first->Found, "an artifact without its first event");
      FUZZ_CHECK(first->Header.Type == tcf::kEventTypeCreate, "the first event is no create");
      FUZZ_CHECK(first->Header.Provenance.SourceAgent == p.Name(), "not the plug-in's artifact");
      FUZZ_CHECK(first->Header.Provenance.DeviceID == "dev-1", "another device");
    }
  }
  for (const std::string& id : reported) {
    bool found = false;
    for (std::string_view kind : tcf::kAllKinds) found = found || store.ReadArtifact(kind, id);
    FUZZ_CHECK(found, "a reported artifact that is not in the store: " + id);
  }
  FUZZ_CHECK(recorded <= reported.size(), "more artifacts than the import reported");
  if (!reported.empty()) {
    (void)p.Export(base::Background(), store, reported[0], std::string(kFolder) + "/todo.note");
  }
  FUZZ_CHECK(s.ListExcept({"store", "tmp"}).empty(), "something was written outside the store");
  return 0;
}
