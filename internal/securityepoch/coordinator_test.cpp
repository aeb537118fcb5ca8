/*
 * Exercises the coordinator against real files in a temporary directory, mostly through the
 * account scope. Epoch builds well-formed records, Fixture makes the first transition and places
 * or removes the journal, and Lease and Admit reduce a publish or an admission to its error. An
 * error that tests false means success, hence the many EXPECT_FALSE checks on calls that should
 * work. Where a test needs to know what is on disk and not what is cached, it opens another
 * Coordinator on the same root, whose cache starts empty.
 */
#include "internal/securityepoch/coordinator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/securewire/errors.h"
#include "testing/temp_dir.h"

namespace torvelin::securityepoch {
namespace {

using namespace std::chrono_literals;

// A canonical id: lower case, hyphenated, with the version digit 7 opening the third group.
constexpr std::string_view kNamespace = "0190a5c4-7d2e-7b3a-9c1d-2e4f6a8b0c1d";

// Epoch(1) gives access generation 11, hash bytes of 1 and barrier bytes of 2, so each field has
// its own recognisable value. The default key version 0 goes with the default mode; the
// namespace-key mode needs a non-zero one. Epoch(0) is malformed in its coordinator generation
// alone.
SecurityEpoch Epoch(uint64_t generation, uint8_t fill = 1,
                    std::string_view mode = kKeyModeRecipientWrapV2, uint64_t key_version = 0) {
  SecurityEpoch e;
  e.CoordinatorGeneration = generation;
  e.AccessGeneration = generation + 10;
  e.AccessSetHash.fill(fill);
  e.BarrierID.fill(static_cast<uint8_t>(fill + 1));
  e.KeyMode = std::string(mode);
  e.KeyVersion = key_version;
  return e;
}

// The member order matters: Root is built from Tmp, and C from Root.
struct Fixture {
  testing::TempDir Tmp;
  std::string Root = Tmp.Join("identity");
  Coordinator C{Root};
  std::string AccountFile(std::string_view name = kCoordinatorFileName) const {
    return Root + "/account/" + std::string(name);
  }
  // Genesis of the account scope at generation gen (1 after a plain genesis).
  void Genesis(const SecurityEpoch& e) {
    // The transition also creates the account directory and its record, which the tests rely on
    // when they later write the journal or read the file.
    ASSERT_FALSE(C.Transition(base::Background(), "", e, [] { return base::Error(); }));
  }
  void Journal(bool present) {
    if (present) {
      // The content is arbitrary, since the coordinator looks for the name and does not open the
      // journal.
      testing::WriteFileOrDie(AccountFile(kTransitionJournalName), "{}");
    } else {
      ASSERT_EQ(::unlink(AccountFile(kTransitionJournalName).c_str()), 0);
    }
  }
};

// Takes a lease and closes it at once, returning the refusal if there was one. Nothing stays
// locked afterwards, so a test can follow it with a transition on the same thread.
base::Error Lease(Coordinator& c, std::string_view scope, const SecurityEpoch& want) {
  auto lease = c.AcquirePublish(base::Background(), scope, want);
  if (!lease) return lease.error();
  return (*lease)->Close();
}

base::Error Admit(Coordinator& c, std::string_view scope, SecurityEpoch* seen = nullptr) {
  return c.WithAdmission(scope, [seen](const SecurityEpoch& e) {
    // Copied out, because the reference points at the scope's cached record, which is guarded by
    // the lock only while admit runs.
    if (seen != nullptr) *seen = e;
    return base::Error();
  });
}

TEST(CoordinatorTest, FreshScopeHasNoEpochUntilGenesis) {
  Fixture f;
  // A zero want asks for a scope without a record, and creates the empty scope directory.
  ASSERT_FALSE(Lease(f.C, kNamespace, SecurityEpoch{}));
  struct stat st{};
  ASSERT_EQ(::stat((f.Root + "/namespaces/" + std::string(kNamespace)).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The granted zero want did not mark the scope as loaded, so this call looks for the file again
  // and reports it missing rather than stale.
  base::Error err = Lease(f.C, kNamespace, Epoch(1));
  EXPECT_TRUE(base::Is(err, base::ErrNotExist)) << err.Message();
  err = Admit(f.C, kNamespace);
  EXPECT_TRUE(base::Is(err, base::ErrNotExist)) << err.Message();

  int commits = 0;
  auto commit = [&] {
    ++commits;
    return base::Error();
  };
  // A scope without a record accepts generation 1 alone, and the refusal comes before commit, as
  // the unchanged counter shows.
  EXPECT_EQ(f.C.Transition(base::Background(), kNamespace, Epoch(2), commit), ErrGenesisGeneration);
  EXPECT_EQ(commits, 0);
  ASSERT_FALSE(f.C.Transition(base::Background(), kNamespace, Epoch(1), commit));
  EXPECT_EQ(commits, 1);
  SecurityEpoch seen;
  ASSERT_FALSE(Admit(f.C, kNamespace, &seen));
  EXPECT_EQ(seen, Epoch(1));
  // A second coordinator on the same root reads what the first wrote.
  Coordinator other(f.Root);
  EXPECT_FALSE(other.VerifyCurrent(kNamespace, Epoch(1)));
}

// The file as another program reads it: the six keys in record order, 32-byte values as arrays
// of 32 numbers, no trailing newline.
TEST(CoordinatorTest, RecordFileReadsAsPlainJsonInKeyOrder) {
  Fixture f;
  // Fill 200 makes the hash bytes 200 and the barrier bytes 201. Both are above 127, so bytes
  // written as signed numbers would show up as negative.
  SecurityEpoch e = Epoch(1, 200, kKeyModeNamespaceKeyV1, 3);
  ASSERT_FALSE(f.C.Transition(base::Background(), kNamespace, e, [] { return base::Error(); }));
  const std::string path =
      f.Root + "/namespaces/" + std::string(kNamespace) + "/" + std::string(kCoordinatorFileName);
  std::string out;
  // Parsing objects into lists of pairs keeps the key order, which a plain dictionary comparison
  // would not check. Testing that the raw bytes end in a brace rules out a trailing newline, and
  // index 31 reaches the last barrier byte.
  ASSERT_EQ(testing::RunCommand(
                "/usr/bin/python3 -c 'import json,sys\n"
                "raw=open(sys.argv[1],\"rb\").read()\n"
                "d=json.loads(raw, object_pairs_hook=list)\n"
                "print(raw.endswith(b\"}\"), [k for k,_ in d])\n"
                "v=dict(d)\n"
                "print(v[\"coordinatorGeneration\"], v[\"keyMode\"], v[\"keyVersion\"],"
                " len(v[\"accessSetHash\"]), v[\"accessSetHash\"][0], v[\"barrierId\"][31])' " +
                    path,
                &out),
            0);
  EXPECT_EQ(out,
            "True ['coordinatorGeneration', 'accessGeneration', 'accessSetHash', 'barrierId', "
            "'keyMode', 'keyVersion']\n1 namespace-key-v1 3 32 200 201\n");
}

TEST(CoordinatorTest, LeasesAfterGenesisAndTransitionWaitsForThem) {
  Fixture f;
  f.Genesis(Epoch(1));
  // A zero want is refused once a record exists. The next want has the right generation but other
  // hash and barrier bytes, which shows that the whole epoch is compared.
  EXPECT_EQ(Lease(f.C, "", SecurityEpoch{}), securewire::ErrStaleRoster);
  EXPECT_EQ(Lease(f.C, "", Epoch(1, 9)), securewire::ErrStaleRoster);

  // Leased as "account" while the transition below uses the empty id: it can only be held up if
  // both names lead to the same lock.
  auto lease = f.C.AcquirePublish(base::Background(), "account", Epoch(1));
  ASSERT_TRUE(lease) << lease.error().Message();
  EXPECT_FALSE((*lease)->CheckCurrent());
  std::atomic<bool> committed{false};
  auto done = std::async(std::launch::async, [&] {
    return f.C.Transition(base::Background(), "", Epoch(2), [&] {
      committed = true;
      return base::Error();
    });
  });
  // The timeout is the expected result: the transition is stuck behind the open lease, and commit
  // has not run because it comes after the write lock.
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
  EXPECT_FALSE(committed.load());
  // Closed on the thread that took it, which lets the waiting transition finish; only then may
  // done.get() be called, or the test would wait on itself.
  EXPECT_FALSE((*lease)->Close());
  EXPECT_FALSE(done.get());
  EXPECT_TRUE(committed.load());
  // Closed: stale; a second Close is harmless and releases nothing more.
  EXPECT_EQ((*lease)->CheckCurrent(), securewire::ErrStaleRoster);
  EXPECT_FALSE((*lease)->Close());
  // A further transition and lease show that the repeated Close left the scope's lock in working
  // order.
  EXPECT_FALSE(f.C.Transition(base::Background(), "", Epoch(3), [] { return base::Error(); }));
  EXPECT_FALSE(Lease(f.C, "", Epoch(3)));
}

// A lease dropped without Close releases its scope all the same.
TEST(CoordinatorTest, DroppedLeaseReleasesTheScope) {
  Fixture f;
  f.Genesis(Epoch(1));
  auto lease = f.C.AcquirePublish(base::Background(), "", Epoch(1));
  ASSERT_TRUE(lease);
  // Destroys the lease inside the result. If its destructor kept the read lock, the transition
  // below would wait forever.
  lease->reset();
  EXPECT_FALSE(f.C.Transition(base::Background(), "", Epoch(2), [] { return base::Error(); }));
}

TEST(CoordinatorTest, TransitionJournalStopsLeasesAndAllowsTheExactRetry) {
  Fixture f;
  f.Genesis(Epoch(1));
  f.Journal(true);
  EXPECT_EQ(Lease(f.C, "", Epoch(1)), securewire::ErrStaleRoster);
  EXPECT_EQ(Admit(f.C, ""), securewire::ErrStaleRoster);

  // The inode number is recorded along with the bytes, since a save that put a new file in place
  // with equal content would escape a comparison of bytes alone.
  struct stat before{};
  ASSERT_EQ(::stat(f.AccountFile().c_str(), &before), 0);
  const std::string bytes = testing::ReadFileOrDie(f.AccountFile());
  int commits = 0;
  auto commit = [&] {
    ++commits;
    return base::Error();
  };
  // The record already holds generation 1, so this is the exact retry: the pending journal permits
  // it, commit runs once and no save follows.
  EXPECT_FALSE(f.C.Transition(base::Background(), "", Epoch(1), commit));
  EXPECT_EQ(commits, 1);
  struct stat after{};
  ASSERT_EQ(::stat(f.AccountFile().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // not rewritten
  EXPECT_EQ(testing::ReadFileOrDie(f.AccountFile()), bytes);

  // Without the journal the same call is refused before commit, so the counter stays at 1, and
  // leases are granted again.
  f.Journal(false);
  EXPECT_EQ(f.C.Transition(base::Background(), "", Epoch(1), commit), ErrExactRetryRequiresJournal);
  EXPECT_EQ(commits, 1);
  EXPECT_FALSE(Lease(f.C, "", Epoch(1)));
}

TEST(CoordinatorTest, GenerationsMoveExactlyOneAtATime) {
  Fixture f;
  f.Genesis(Epoch(1));
  for (uint64_t g = 2; g <= 3; ++g) {
    ASSERT_FALSE(f.C.Transition(base::Background(), "", Epoch(g), [] { return base::Error(); }));
  }
  auto ok = [] { return base::Error(); };
  // The record stands at 3, so 5 skips a generation and 2 goes back; 4 is the one step allowed.
  EXPECT_EQ(f.C.Transition(base::Background(), "", Epoch(5), ok), ErrGenerationIncrement);
  EXPECT_EQ(f.C.Transition(base::Background(), "", Epoch(2), ok), ErrGenerationIncrement);
  // Every other field may change.
  const SecurityEpoch next = Epoch(4, 77, kKeyModeNamespaceKeyV1, 9);
  EXPECT_FALSE(f.C.Transition(base::Background(), "", next, ok));
  EXPECT_FALSE(f.C.VerifyCurrent("", next));
  // next equals the current record and there is no journal, yet the missing commit is what gets
  // reported, because it is checked before the retry rule.
  EXPECT_EQ(f.C.Transition(base::Background(), "", next, nullptr), ErrTransitionCommitRequired);
  EXPECT_EQ(f.C.WithAdmission("", nullptr), ErrAdmissionPersistenceRequired);
}

// A joining device takes the account's generation as it stands, once: never over a record of its
// own, and a failed commit saves nothing.
TEST(CoordinatorTest, AdoptTakesAnyGenerationOnlyWithoutARecord) {
  Fixture f;
  auto ok = [] { return base::Error(); };
  const base::Error boom = base::NewError("commit failed");
  // The failed commit must leave neither a file nor a cached record, so the admission that follows
  // still finds the record missing.
  EXPECT_EQ(f.C.Adopt(base::Background(), "", Epoch(4), [&] { return boom; }), boom);
  EXPECT_TRUE(base::Is(Admit(f.C, ""), base::ErrNotExist));
  // Generation 4 is accepted as a first record here, where Transition would insist on 1.
  EXPECT_FALSE(f.C.Adopt(base::Background(), "", Epoch(4), ok));
  EXPECT_FALSE(f.C.VerifyCurrent("", Epoch(4)));
  bool ran = false;
  EXPECT_EQ(f.C.Adopt(base::Background(), "", Epoch(7),
                      [&] {
                        ran = true;
                        return base::Error();
                      }),
            ErrScopeHasEpoch);
  EXPECT_FALSE(ran);
  // After adoption the usual rule applies: from 4 the next generation is 5.
  EXPECT_FALSE(f.C.Transition(base::Background(), "", Epoch(5), ok));
  // Another coordinator over the same root sees the record on disk.
  Coordinator other(f.Root);
  // This coordinator has nothing cached, so the refusal must come from reading the file.
  EXPECT_EQ(other.Adopt(base::Background(), "", Epoch(1), ok), ErrScopeHasEpoch);
}

// The commit fails before the save, so the file keeps its bytes. The lease then shows that the
// cache still holds generation 1, and VerifyCurrent that file and cache agree.
TEST(CoordinatorTest, FailedCommitLeavesTheOldRecord) {
  Fixture f;
  f.Genesis(Epoch(1));
  const std::string bytes = testing::ReadFileOrDie(f.AccountFile());
  const base::Error boom = base::NewError("commit failed");
  EXPECT_EQ(f.C.Transition(base::Background(), "", Epoch(2), [&] { return boom; }), boom);
  EXPECT_EQ(testing::ReadFileOrDie(f.AccountFile()), bytes);
  EXPECT_FALSE(Lease(f.C, "", Epoch(1)));
  EXPECT_FALSE(f.C.VerifyCurrent("", Epoch(1)));
}

TEST(CoordinatorTest, MalformedRecordsAreRefusedByEveryOperation) {
  struct Case {
    const char* Name;
    SecurityEpoch Epoch;
  };
  // Each case departs from a well-formed epoch in a single respect, so a refusal can be traced to
  // that one rule.
  std::vector<Case> cases = {
      {"namespace key version 0", Epoch(1, 1, kKeyModeNamespaceKeyV1, 0)},
      {"recipient wrap version 1", Epoch(1, 1, kKeyModeRecipientWrapV2, 1)},
      {"unknown key mode", Epoch(1, 1, "recipient-wrap-v3", 0)},
      {"zero generation", Epoch(0)},
  };
  SecurityEpoch zero_barrier = Epoch(1);
  zero_barrier.BarrierID.fill(0);
  cases.push_back({"zero barrier", zero_barrier});
  SecurityEpoch zero_hash = Epoch(1);
  zero_hash.AccessSetHash.fill(0);
  cases.push_back({"zero access-set hash", zero_hash});
  SecurityEpoch zero_access = Epoch(1);
  zero_access.AccessGeneration = 0;
  cases.push_back({"zero access generation", zero_access});

  Fixture f;
  // The directories are made by hand because no transition succeeds in this test, and the
  // malformed records are written straight into the account directory.
  ASSERT_EQ(::mkdir(f.Root.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((f.Root + "/account").c_str(), 0700), 0);
  int commits = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Lease(f.C, "", c.Epoch), securewire::ErrMetadataMismatch);
    EXPECT_EQ(f.C.Transition(base::Background(), "", c.Epoch,
                             [&] {
                               ++commits;
                               return base::Error();
                             }),
              securewire::ErrMetadataMismatch);
    EXPECT_EQ(f.C.VerifyCurrent("", c.Epoch), securewire::ErrMetadataMismatch);
    // And as a stored record.
    if (c.Epoch.CoordinatorGeneration != 0) {
      testing::WriteFileOrDie(f.AccountFile(), *EncodeSecurityEpoch(c.Epoch));
      ASSERT_EQ(::chmod(f.AccountFile().c_str(), 0600), 0);
      // CurrentForRecovery takes no expected epoch, so the refusal here can only come from the
      // stored record.
      auto stored = Coordinator(f.Root).CurrentForRecovery("");
      ASSERT_FALSE(stored);
      EXPECT_EQ(stored.error(), securewire::ErrMetadataMismatch) << stored.error().Message();
    }
  }
  EXPECT_EQ(commits, 0);
}

TEST(CoordinatorTest, StoredRecordIsReadStrictlyAndBounded) {
  Fixture f;
  f.Genesis(Epoch(1));
  const std::string good = testing::ReadFileOrDie(f.AccountFile());
  // The padding is worked out from the written record's length: the first padded file is exactly
  // kMaxCoordinatorRecordBytes long and is read, and one more space is refused, although white
  // space alone would not spoil the JSON.
  struct Case {
    const char* Name;
    std::string Content;
    std::string Want;  // the error text; empty: read
  } cases[] = {
      {"as written", good, ""},
      {"white space to the limit",
       good + std::string(kMaxCoordinatorRecordBytes - good.size(), ' '), ""},
      {"one byte over", good + std::string(kMaxCoordinatorRecordBytes + 1 - good.size(), ' '),
       "security: resource limit exceeded"},
      {"extra key", "{\"extra\":1," + good.substr(1), "json: unknown field \"extra\""},
      {"second object", good + good, "security: metadata mismatch"},
      {"trailing garbage", good + "x", "security: metadata mismatch"},
      {"negative number", R"({"coordinatorGeneration":-1})",
       "json: cannot unmarshal number -1 into field coordinatorGeneration of type uint64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    testing::WriteFileOrDie(f.AccountFile(), c.Content);
    // A new coordinator for each case has no cached record, so the result depends on the file
    // alone.
    auto got = Coordinator(f.Root).CurrentForRecovery("");
    if (c.Want.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, Epoch(1));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.Want);
    }
  }
}

// A record changed behind the coordinator's back is refused while the cache disagrees.
TEST(CoordinatorTest, RecordChangedByAnotherProcessIsRefused) {
  Fixture f;
  f.Genesis(Epoch(1));
  // From here the file says 2 and the cache says 1. Expecting 2 fails against the cache and
  // expecting 1 fails against the file, so neither value can be verified.
  testing::WriteFileOrDie(f.AccountFile(), *EncodeSecurityEpoch(Epoch(2)));
  EXPECT_EQ(f.C.VerifyCurrent("", Epoch(2)), securewire::ErrStaleRoster);
  EXPECT_EQ(f.C.VerifyCurrent("", Epoch(1)), securewire::ErrStaleRoster);
  EXPECT_EQ(f.C.CurrentForRecovery("").error(), securewire::ErrStaleRoster);
  EXPECT_FALSE(Lease(f.C, "", Epoch(1)));  // the cache is unchanged
  // A fresh coordinator sees the file.
  Coordinator fresh(f.Root);
  EXPECT_EQ(*fresh.CurrentForRecovery(""), Epoch(2));
  // fresh has generation 2 cached, yet both calls report the missing file, because they read it
  // again whatever the cache holds.
  ASSERT_EQ(::unlink(f.AccountFile().c_str()), 0);
  EXPECT_TRUE(base::Is(fresh.CurrentForRecovery("").error(), base::ErrNotExist));
  EXPECT_TRUE(base::Is(fresh.VerifyCurrent("", Epoch(2)), base::ErrNotExist));
}

TEST(CoordinatorTest, ScopeIds) {
  Fixture f;
  f.Genesis(Epoch(1));
  EXPECT_FALSE(Lease(f.C, "account", Epoch(1)));
  EXPECT_FALSE(Lease(f.C, "", Epoch(1)));
  // The three ids are an upper-case UUID, one without hyphens and a path that climbs out of its
  // folder. They are refused before a scope entry or directory is made for them.
  for (std::string_view bad :
       {"0190A5C4-7D2E-7B3A-9C1D-2E4F6A8B0C1D", "0190a5c47d2e7b3a9c1d2e4f6a8b0c1d", "../account"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(base::Is(Lease(f.C, bad, SecurityEpoch{}), securewire::ErrUnsafeIdentifier));
    EXPECT_TRUE(base::Is(Admit(f.C, bad), securewire::ErrUnsafeIdentifier));
  }
  // Scopes are independent.
  ASSERT_FALSE(
      f.C.Transition(base::Background(), kNamespace, Epoch(1, 5), [] { return base::Error(); }));
  // The namespace holds fill 5 and the account fill 1 at the same generation, so a mix-up of the
  // two scopes would turn these two results round.
  EXPECT_FALSE(Lease(f.C, kNamespace, Epoch(1, 5)));
  EXPECT_EQ(Lease(f.C, kNamespace, Epoch(1)), securewire::ErrStaleRoster);
}

// Four tasks keep leases open for 10 ms each, overlapping, so the scope always has a reader: a
// transition still gets in (new leases wait behind it) and the leases taken afterwards see the
// new record. The deadline only catches a transition that never gets in.
TEST(CoordinatorTest, TransitionGetsInUnderAStreamOfLeases) {
  Fixture f;
  f.Genesis(Epoch(1));
  std::atomic<bool> stop{false};
  std::atomic<int> held{0};
  std::vector<std::jthread> publishers;
  for (int p = 0; p < 4; ++p) {
    publishers.emplace_back([&, p] {
      // The starts are spread over 0, 3, 6 and 9 ms, within one 10 ms hold, so that the leases
      // overlap.
      std::this_thread::sleep_for(std::chrono::milliseconds(p * 3));
      while (!stop.load()) {
        // Both generations are tried in turn: 1 is granted before the transition and 2 after it.
        // The refused one is skipped, so the stream goes on across the change.
        for (uint64_t g : {1, 2}) {
          auto lease = f.C.AcquirePublish(base::Background(), "", Epoch(g));
          if (!lease) continue;
          ++held;
          std::this_thread::sleep_for(10ms);
          (void)(*lease)->Close();
        }
      }
    });
  }
  while (held.load() < 4) std::this_thread::yield();
  auto done = std::async(std::launch::async, [&] {
    return f.C.Transition(base::Background(), "", Epoch(2), [] { return base::Error(); });
  });
  const bool in_time = done.wait_for(20s) == std::future_status::ready;
  // The publishers are stopped and joined before the assertion. If it returned early while they
  // were still running, the destructor of done would wait for a transition that might never get
  // the lock.
  stop = true;
  publishers.clear();
  ASSERT_TRUE(in_time);
  EXPECT_FALSE(done.get());
  EXPECT_FALSE(Lease(f.C, "", Epoch(2)));
}

}  // namespace
}  // namespace torvelin::securityepoch
