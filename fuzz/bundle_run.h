#pragma once
// Opening, verifying and committing one bundle into a fresh store, with the invariants every
// bundle target checks: nothing is written outside the store, the work folder is gone whatever
// happened, and a committed bundle leaves logs that every reader of the store can read.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/scratch.h"
#include "internal/platform/file.h"
#include "internal/tcf/bundle/bundle_open.h"
#include "internal/tcf/core/store.h"

namespace torvelin::fuzz {

// With TORVELIN_FUZZ_TRACE set, says how far an input got (for looking at a reproducer).
inline void Trace(const std::string& what) {
  static const bool on = ::getenv("TORVELIN_FUZZ_TRACE") != nullptr;
  if (on) std::fprintf(stderr, "bundle: %s\n", what.c_str());
}

inline void OpenVerifyCommit(std::string_view bundle) {
  const Scratch& s = Scratch::Get();
  s.Remove("store");
  tcf::Store store(s.Path("store"));
  base::Error init = store.Init();
  FUZZ_CHECK(!init, "store init: " + init.Message());
  const std::vector<std::string> outside = s.ListExcept({"store"});

  platform::StringReader in(bundle);
  tcf::RestoreOptions opts;
  opts.UnsignedOK = true;
  bool committed = false;
  std::int64_t events = 0;
  {
    auto b = tcf::OpenValidatedBundle(in, tcf::BundleTarget{&store, ""}, opts);
    if (b) {
      base::Error err = (*b)->VerifySemantic(true);
      if (!err) {
        events = (*b)->SemanticStats().Events;
        err = (*b)->Commit();
        committed = !err;
      }
      (void)(*b)->Close();
      Trace(err ? "refused: " + err.Message() : "committed");
    } else {
      Trace("not opened: " + b.error().Message());
    }
  }
  FUZZ_CHECK(s.TmpEmpty(), "a work folder was left behind");
  FUZZ_CHECK(s.ListExcept({"store"}) == outside, "the restore wrote outside the store");

  if (committed) {
    std::int64_t read = 0;
    for (const char* kind : {"memory", "skill", "tool", "conversation"}) {
      auto records = store.ListArtifacts(kind);
      FUZZ_CHECK(records.has_value(), "restored records do not list: " + records.error().Message());
      for (const tcf::Artifact& a : *records) {
        auto evs = store.ReadEvents(kind, a.ArtifactID);
        FUZZ_CHECK(evs.has_value(), "a restored log does not read: " + evs.error().Message());
        read += static_cast<std::int64_t>(evs->size());
        auto last = store.LastEvent(kind, a.ArtifactID);
        FUZZ_CHECK(last.has_value(),
                   "a restored log has no readable end: " + last.error().Message());
      }
    }
    FUZZ_CHECK(read == events, "the store reads other events than the bundle held");
  }
  s.Remove("store");
}

}  // namespace torvelin::fuzz
