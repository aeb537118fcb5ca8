// One recovery key derivation (Argon2id over 256 MiB with three passes on one lane, then HKDF,
// Ed25519 and X25519): its time and the process's peak resident size during it. The anchor is the
// reference Argon2 program (Debian's argon2) doing the same work (-id -t 3 -m 18 -p 1) on a short
// password in a child process, timed from spawn to exit, with the child's own peak RSS.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "internal/identity/genesis_test_util.h"
#include "internal/identity/recovery_keys.h"

namespace {

namespace identity = torvelin::identity;

void BM_DeriveRecoveryKeys(benchmark::State& state) {
  const std::string text = identity::GenesisTestPhrase();
  std::array<uint8_t, 16> salt{};
  salt.fill(0x5a);
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<uint8_t> phrase(text.begin(), text.end());
    torvelin::bench::ResetPeakRSS();
    state.ResumeTiming();
    auto keys = identity::DeriveRecoveryKeys(phrase, identity::kRecoveryKDFProfileID, salt);
    if (!keys) state.SkipWithError(keys.error().Message().c_str());
    benchmark::DoNotOptimize(keys);
    state.PauseTiming();
    peak = std::max(peak, torvelin::bench::PeakRSSMiB());
    state.ResumeTiming();
  }
  state.counters["peak_rss_mib"] = peak;
}
BENCHMARK(BM_DeriveRecoveryKeys)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// echo -n "abandon ability" | argon2 0123456789abcdef -id -t 3 -m 18 -p 1 -l 32 -r
void BM_Argon2ProgramAnchor(benchmark::State& state) {
  double peak = 0;
  for (auto _ : state) {
    int in[2];
    if (::pipe(in) != 0) state.SkipWithError("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::close(in[1]);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::execlp("argon2", "argon2", "0123456789abcdef", "-id", "-t", "3", "-m", "18", "-p", "1",
               "-l", "32", "-r", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    const std::string password = "abandon ability";
    (void)!::write(in[1], password.data(), password.size());
    ::close(in[1]);
    int status = 0;
    struct rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("argon2 failed");
    peak = std::max(peak, static_cast<double>(ru.ru_maxrss) / 1024.0);
  }
  state.counters["peak_rss_mib"] = peak;
}
BENCHMARK(BM_Argon2ProgramAnchor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
