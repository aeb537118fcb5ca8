// verify: a bundle of `backup` checked whole (signature, archive, records, every event re-hashed
// and every chain walked) in a throw-away store that is removed again; no real store is touched.

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cmd/torvelin/bundle_cmds.h"
#include "internal/base/hash.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/tcf/core/store.h"

namespace torvelin::cli {

using base::Error;
using base::Errorf;

namespace {

// Used for the folder names that are tried and for the error text when none of them was free.
constexpr char kVerifyTargetPrefix[] = "torvelin-verify-target-";

// A new private folder "torvelin-verify-target-<random digits>" in the system's temporary
// folder, removed with everything in it when this goes.
class ThrowAwayTarget {
 public:
  // Construction touches no disk; Make creates the folder, so that a failure can be returned as an
  // error.
  ThrowAwayTarget() = default;
  // A copy would own the same folder, and the first of the two to go would delete it under the
  // other.
  ThrowAwayTarget(const ThrowAwayTarget&) = delete;
  ThrowAwayTarget& operator=(const ThrowAwayTarget&) = delete;
  // An empty path means that Make was not called or failed, so there is nothing to remove. The
  // error code overload keeps removal from throwing out of a destructor for file system errors;
  // such a failure is dropped.
  ~ThrowAwayTarget() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  // Tries up to 100 random names until mkdir creates one. Since mkdir makes the folder and detects
  // an existing one in a single step, a folder that was already there is never adopted. The path
  // is stored only on success, so the destructor removes nothing else.
  Error Make() {
    std::error_code ec;
    const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    if (ec) return Errorf("temporary folder: {}", ec.message());
    for (int attempt = 0; attempt < 100; ++attempt) {
      // Four random bytes are read as one number in the machine's byte order: 00 01 00 00 on a
      // little-endian machine is 256 and gives "torvelin-verify-target-256".
      TV_ASSIGN_OR_RETURN_ERR(std::vector<std::uint8_t> r, base::RandomBytes(4));
      std::uint32_t n = 0;
      std::memcpy(&n, r.data(), sizeof n);
      std::string path = (tmp / (kVerifyTargetPrefix + std::to_string(n))).string();
      // Mode 0700 keeps other users out of the folder from the moment it exists; the umask can
      // only take bits away.
      if (::mkdir(path.c_str(), 0700) == 0) {
        path_ = std::move(path);
        return {};
      }
      // Only a taken name is worth another draw. Other errors, such as a missing or read-only
      // parent, would meet the next name as well.
      if (errno != EEXIST) return base::PathError("mkdir", path, errno);
    }
    // All 100 names were taken; the star in the reported path stands for the digits.
    return base::PathError("mkdir", (tmp / kVerifyTargetPrefix).string() + "*", EEXIST);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Settles the signature question first, then opens the bundle against the throw-away target and
// walks its content. The report is printed only when all of this succeeded; any failure returns
// early with its error.
Error RunVerify(Invocation& inv, const BundleReadFlags& flags) {
  const std::string& bundle_path = inv.Args[0];
  static constexpr BundleTrustTexts kTexts{
      .InspectPrefix = "verify: inspect signature",
      .Unsigned = "verify: bundle is unsigned; pass --unsigned-ok to acknowledge",
      .NeedsKey = "verify: signed bundle requires --pubkey and --key-id",
      .BadKeyID = "verify: --key-id must be exactly 64 hexadecimal characters",
  };
  tcf::RestoreOptions opts;
  TV_ASSIGN_OR_RETURN_ERR(std::string sig_path,
                          DecideBundleTrust(bundle_path, flags, false, kTexts, &opts));
  VerifyReport report;
  // An empty signature path means that the bundle was accepted as unsigned. The word "verified" is
  // set before the bundle is opened with that signature, but it can't be printed too early, as a
  // failed opening returns before the report.
  report.Signature =
      sig_path.empty() ? "unsigned (acknowledged via --unsigned-ok)" : std::string("verified");

  // Declared before the store and the bundle, so it goes after both: the bundle closes when it
  // goes (its work area removed, its lock released), and then the target is removed.
  ThrowAwayTarget target;
  TV_TRY_ERR(target.Make());
  // Both the store and the secrets path lie below the target folder, so removing that one folder
  // clears them together.
  tcf::Store store(base::filepath::Join({target.Path(), "store"}));
  TV_ASSIGN_OR_RETURN_ERR(
      std::unique_ptr<tcf::ValidatedBundle> bundle,
      tcf::OpenValidatedBundleFile(
          bundle_path, sig_path,
          tcf::BundleTarget{&store, base::filepath::Join({target.Path(), "secrets"})},
          std::move(opts)));

  if (Error err = bundle->VerifySemantic(true)) return Errorf("verify: {}", base::W(err));
  const tcf::SemanticCounts counts = bundle->SemanticStats();
  report.Artifacts = counts.Artifacts;
  // A bad artifact has already ended the run above, so here the passing count equals the total: 5
  // artifacts print as "5 (5 ok, 0 failed)".
  report.Ok = counts.Artifacts;
  report.Events = counts.Events;
  PrintVerifyReport(inv.Out, bundle_path, report, flags.Verbose);
  return {};
}

}  // namespace

// The failed count is not stored but worked out as Artifacts minus Ok, so Ok must not exceed
// Artifacts.
void PrintVerifyReport(std::ostream& w, const std::string& bundle_path, const VerifyReport& r,
                       bool verbose) {
  w << "verify: " << bundle_path << "\n";
  // The table is laid out apart from the first line, so a long bundle path doesn't widen its
  // columns.
  std::string table;
  base::TabWriter tw(&table, 0, 2, 2, ' ');
  tw.Write(
      fmt::format("  artifacts:\t{} ({} ok, {} failed)\n", r.Artifacts, r.Ok, r.Artifacts - r.Ok));
  tw.Write(fmt::format("  events:\t{}\n", r.Events));
  tw.Write(fmt::format("  signature:\t{}\n", r.Signature));
  tw.Flush();
  w << table;
  // An empty bundle has no passing artifacts, so the closing line is left out even when verbose.
  if (verbose && r.Ok > 0) {
    w << "  (all " << r.Ok << " ok artifacts pass parse + chain verification)\n";
  }
}

// Binds the options to the caller's flags by address and captures them by reference for the
// handler, so flags must live as long as the command tree.
void AddVerifyCommand(Command& root, BundleReadFlags& flags) {
  Command& c = root.Add(
      "verify <bundle>", "Validate a bundle against the TCF schema and re-hash every event",
      ArgRule::Exactly(1), [&flags](Invocation& inv) { return RunVerify(inv, flags); });
  c.Long =
      "Validate a bundle without touching any store. The checks:\n"
      "  - the file is a well-formed gzipped tar;\n"
      "  - meta.json is present and its bundle version is supported;\n"
      "  - every artifact record parses cleanly through the typed reader;\n"
      "  - every event's SHA-256 content hash recomputes and the parent-hash chain is intact;\n"
      "  - the detached signature <bundle>.sig, when it exists, verifies against the given "
      "public key.\n\n"
      "A corrupted bundle (modified after the fact, broken event chain, tampered artifact "
      "record) fails with a clear error naming the offending entry; the exit code is non-zero "
      "on any failure.";
  FlagSet& f = c.Flags();
  f.String("pubkey", &flags.PubKey,
           "path to the Ed25519 public key (.pub) for signature verification");
  f.String("key-id", &flags.KeyID, "pinned full SHA-256 key ID for the trusted public key");
  f.Bool("unsigned-ok", &flags.UnsignedOK, "acknowledge that the bundle is unsigned");
  f.Bool("verbose", &flags.Verbose, "also print the closing line on the passing artifacts");
}

}  // namespace torvelin::cli
