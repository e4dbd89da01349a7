// How much one control step costs against the in-process simulated Mac: time per step and SMC
// exchanges per step, for a steady hold (nothing rewritten) and for a step that moves the target.
#include <benchmark/benchmark.h>
#include <standin/Machine.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "Helper/FanController.hpp"
#include "Library/SimulatedMac.hpp"

namespace {

struct Bench {
  explicit Bench(int fans) {
    nimsim::Options options;
    options.fanCount = fans;
    options.fanMaxRPM = 7000;
    mac = std::make_shared<nimsim::SimulatedMac>(options);
    standin::installMachine(mac);
    smc = nimbrel::SMC::open([this](std::chrono::microseconds wait) { mac->advance(wait); });
    controller = std::make_unique<nimbrel::FanController>(
        smc, std::filesystem::temp_directory_path() / "nimbrel-bench-absent" / "config.json");
  }
  ~Bench() { standin::installMachine(nullptr); }
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  std::shared_ptr<nimsim::SimulatedMac> mac;
  std::shared_ptr<nimbrel::SMC> smc;
  std::unique_ptr<nimbrel::FanController> controller;
};

void reportExchanges(benchmark::State& state, Bench& bench, std::uint64_t before) {
  state.counters["exchanges/step"] =
      benchmark::Counter(static_cast<double>(bench.mac->exchangeCount() - before), benchmark::Counter::kAvgIterations);
}

void steadyHold(benchmark::State& state) {
  Bench bench(static_cast<int>(state.range(0)));
  bench.mac->setTemperature(65);
  bench.controller->step();
  const std::uint64_t before = bench.mac->exchangeCount();
  for (auto _ : state) {
    bench.controller->step();
  }
  reportExchanges(state, bench, before);
}

void movingTarget(benchmark::State& state) {
  Bench bench(static_cast<int>(state.range(0)));
  bool hot = false;
  bench.controller->step();
  const std::uint64_t before = bench.mac->exchangeCount();
  for (auto _ : state) {
    hot = !hot;
    bench.mac->setTemperature(hot ? 75 : 60);
    bench.controller->step();
  }
  reportExchanges(state, bench, before);
}

}  // namespace

BENCHMARK(steadyHold)->Arg(1)->Arg(2)->Arg(4);
BENCHMARK(movingTarget)->Arg(2);
// The controller logs every hold and state change; keep those lines out of the figures.
int main(int argc, char** argv) {
  const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (quiet >= 0) {
    ::dup2(quiet, 2);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
