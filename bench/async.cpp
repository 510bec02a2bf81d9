// Rates of the async toolkit's basic moves on a four-worker runtime: items
// through a queue from one task to another, notify ping-pong between two
// tasks (two wake-ups per round), uncontended semaphore permits, and races
// whose operation is ready at once.
#include <benchmark/benchmark.h>

#include "async/notify.h"
#include "async/queue.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/semaphore.h"

namespace wf {
namespace {

Runtime& runtime() {
  static std::unique_ptr<Runtime> rt = std::move(Runtime::create(4, 2)).value();
  return *rt;
}

constexpr int kBatch = 10000;

asio::awaitable<void> produce(QueueSender<int> tx) {
  for (int i = 0; i < kBatch; ++i) tx.send(i);
  co_return;
}

asio::awaitable<void> consume(QueueReceiver<int> rx) {
  while (auto item = co_await rx.recv()) benchmark::DoNotOptimize(*item);
}

void BM_QueueItems(benchmark::State& state) {
  Runtime& rt = runtime();
  for (auto _ : state) {
    auto [tx, rx] = make_queue<int>();
    auto consumer = rt.handle().spawn(consume(std::move(rx)));
    rt.handle().spawn(produce(std::move(tx)));
    rt.block_on(consumer.join());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_QueueItems)->Unit(benchmark::kMillisecond)->UseRealTime();

// Strict turns: a notification is never given while the last one is still
// unread, as a second one would merge with it.
asio::awaitable<void> ping(Notify* mine, Notify* theirs, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    theirs->notify_one();
    co_await mine->wait();
  }
}

asio::awaitable<void> pong(Notify* mine, Notify* theirs, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    co_await mine->wait();
    theirs->notify_one();
  }
}

void BM_NotifyPingPong(benchmark::State& state) {
  Runtime& rt = runtime();
  constexpr int kRounds = 2000;
  for (auto _ : state) {
    Notify a, b;
    auto other = rt.handle().spawn(pong(&b, &a, kRounds));
    rt.block_on(ping(&a, &b, kRounds));
    rt.block_on(other.join());
  }
  state.SetItemsProcessed(state.iterations() * kRounds);
}
BENCHMARK(BM_NotifyPingPong)->Unit(benchmark::kMillisecond)->UseRealTime();

asio::awaitable<void> take_permits(Semaphore* sem) {
  for (int i = 0; i < kBatch; ++i) {
    SemaphorePermit p = co_await sem->acquire();
  }
}

void BM_SemaphorePermits(benchmark::State& state) {
  Runtime& rt = runtime();
  Semaphore sem(3);
  for (auto _ : state) rt.block_on(take_permits(&sem));
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SemaphorePermits)->Unit(benchmark::kMillisecond)->UseRealTime();

asio::awaitable<int> ready() { co_return 1; }

asio::awaitable<void> races(CancellationToken token) {
  for (int i = 0; i < kBatch; ++i)
    co_await race(ready(), token, Clock::now() + std::chrono::hours(1));
}

void BM_RaceReadyOperation(benchmark::State& state) {
  Runtime& rt = runtime();
  CancellationToken token;
  for (auto _ : state) rt.block_on(races(token));
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_RaceReadyOperation)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace wf

BENCHMARK_MAIN();
