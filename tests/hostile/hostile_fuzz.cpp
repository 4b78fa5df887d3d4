// ./run fuzz [SEEDS]: the hostile seeds over many seeds, bounded in time, with a line for each
// seed and what it found. Exit code 1 when any seed found something.
//
//   hostile_fuzz [SEEDS [FIRST]]     TW_FUZZ_MINUTES (default 30), TW_FUZZ_JOBS (default 2)
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostile/hostile_run.h"

namespace {

using Clock = std::chrono::steady_clock;
using tw_hostile::CallOutcome;

// What kind of harm a finding names, for the summary.
std::string kind_of(const std::string& finding) {
  if (finding.rfind("the Java VM died", 0) == 0) return "Java VM deaths";
  if (finding.rfind("no return", 0) == 0 || finding.rfind("returned after", 0) == 0) {
    return "overruns";
  }
  if (finding.rfind("removal outside", 0) == 0) return "removals outside the asked path";
  if (finding.rfind("removal without", 0) == 0) return "removals without a complete copy";
  return "JNI warnings";
}

std::string mutation_names(const CallOutcome& outcome) {
  std::string names;
  for (const std::string& line : outcome.mutations) {
    // "#3 mutated <service> <udid> <Mutation> Answer=<n>"
    const size_t answer = line.rfind(" Answer=");
    const size_t name = line.rfind(' ', answer - 1);
    names += (names.empty() ? "" : " ") + line.substr(name + 1, answer - name - 1) + "@" +
             line.substr(answer + 8);
  }
  return names.empty() ? "nothing mangled" : names;
}

long long number_of(const char* text, long long fallback) {
  return text && *text ? std::atoll(text) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const long long seeds = argc > 1 ? std::atoll(argv[1]) : 1000;
  const long long first = argc > 2 ? std::atoll(argv[2]) : 1;
  const auto minutes = number_of(std::getenv("TW_FUZZ_MINUTES"), 30);
  const auto jobs = number_of(std::getenv("TW_FUZZ_JOBS"), 2);
  const auto until = Clock::now() + std::chrono::minutes(minutes);
  std::printf("hostile seeds %lld to %lld, %lld at a time, for at most %lld minutes\n", first,
              first + seeds - 1, jobs, minutes);
  std::fflush(stdout);

  std::atomic<long long> next{first};
  std::atomic<long long> done{0};
  std::mutex report;
  std::map<std::string, int> harms;
  std::vector<std::thread> workers;
  for (long long job = 0; job < jobs; ++job) {
    workers.emplace_back([&] {
      tw_hostile::HostileRun run(2);
      for (long long seed; (seed = next++) < first + seeds && Clock::now() < until;) {
        const CallOutcome outcome = run.seed(static_cast<uint64_t>(seed));
        std::lock_guard<std::mutex> lock(report);
        ++done;
        std::printf("%s: %s in %.2f s [%s]\n", outcome.plan.c_str(), outcome.native.c_str(),
                    outcome.seconds, mutation_names(outcome).c_str());
        std::printf("    result: %s\n", outcome.result.empty() ? "none" : outcome.result.c_str());
        for (const std::string& finding : outcome.findings) {
          std::printf("    FOUND: %s\n", finding.c_str());
          ++harms[kind_of(finding)];
        }
        std::fflush(stdout);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  std::printf("%lld seeds run", done.load());
  if (harms.empty()) std::printf(", nothing found\n");
  for (const auto& [kind, count] : harms) std::printf(", %d %s", count, kind.c_str());
  std::printf("\n");
  return harms.empty() ? 0 : 1;
}
