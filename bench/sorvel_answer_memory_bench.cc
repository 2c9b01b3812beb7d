// The memory a Sorvel call takes for its answer, against the answer's size: the most bytes the
// process's heap held while the call ran (every malloc of the process counted, libcurl's and the
// JSON reading's included), less what it held before. The answers come from the HTTPS script
// server on loopback:
// - BM_NumbersNobodyReads: a get answered with "[0,0,...]" (no record in it);
// - BM_ErrorWithNumbers: a 404 whose body is that array (its "errorMessage" is read);
// - BM_LongName: a get whose record's "Name" is the whole body;
// - BM_PageOfSmallRecords: a page of short records of 30 bytes each (what the call hands back
//   holds one record per instance).
// Sizes 8 and 32 MiB (1 MiB with KOVRANE_BENCH_SMOKE=1). Counters: "body_MB", "call_peak_MB" and
// "peak_per_body_byte" (call_peak_MB / body_MB).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <kovrane/SorvelClient/client.h>
#include "script_server.h"

// ---- Every allocation of the process, counted by its usable size.
extern "C" {
void* __libc_malloc(size_t size);
void __libc_free(void* pointer);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {

std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void Count(int64_t delta) {
  const int64_t now = g_live.fetch_add(delta, std::memory_order_relaxed) + delta;
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void* Counted(void* pointer) {
  if (pointer != nullptr) Count(static_cast<int64_t>(malloc_usable_size(pointer)));
  return pointer;
}

}  // namespace

extern "C" {
void* malloc(size_t size) { return Counted(__libc_malloc(size)); }
void free(void* pointer) {
  if (pointer == nullptr) return;
  Count(-static_cast<int64_t>(malloc_usable_size(pointer)));
  __libc_free(pointer);
}
void* calloc(size_t count, size_t size) { return Counted(__libc_calloc(count, size)); }
void* realloc(void* pointer, size_t size) {
  const int64_t before = pointer != nullptr ? static_cast<int64_t>(malloc_usable_size(pointer)) : 0;
  void* moved = __libc_realloc(pointer, size);
  if (moved != nullptr) {
    Count(static_cast<int64_t>(malloc_usable_size(moved)) - before);
  } else if (size == 0) {
    Count(-before);
  }
  return moved;
}
void* memalign(size_t alignment, size_t size) { return Counted(__libc_memalign(alignment, size)); }
void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void** result, size_t alignment, size_t size) {
  void* pointer = memalign(alignment, size);
  if (pointer == nullptr) return 12;  // ENOMEM
  *result = pointer;
  return 0;
}
}

namespace {

bool Smoke() { return std::getenv("KOVRANE_BENCH_SMOKE") != nullptr; }

class Tokens : public SorvelClient::ITokenProvider {
 public:
  Utf8String GetToken() override { return "Bearer bench"; }
};

// The server, its client, and the last call's figures.
struct Fixture {
  Fixture() {
    Http::HttpSettings::SetCertificateAuthorityFile(WString(server.CaFile()));
    SorvelClient::ServiceSettings::SetHost(server.HostPort().c_str());
    client =
        SorvelClient::Client::CreateClient(RefCountedPtr<Tokens>(new Tokens()), "Bench/1.0", 0);
  }
  script_server::ScriptServer server;
  RefCountedPtr<SorvelClient::Client> client;
};

Fixture& Shared() {
  static Fixture* fixture = new Fixture();
  return *fixture;
}

std::string Numbers(size_t bytes) {
  std::string body = "[0";
  while (body.size() + 3 < bytes) body += ",0";
  return body + "]";
}

// Runs `call` once per iteration against the scripted answer; the counters of the last one.
template <typename Call>
void Measure(benchmark::State& state, const script_server::Answer& answer, Call call) {
  Fixture& fixture = Shared();
  int64_t peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fixture.server.Add(answer);
    state.ResumeTiming();
    const int64_t before = g_live.load();
    g_peak.store(before);
    if (!call(*fixture.client)) state.SkipWithError("the call failed");
    peak = g_peak.load() - before;
  }
  const double mb = 1024.0 * 1024.0;
  state.counters["body_MB"] = static_cast<double>(answer.body.size()) / mb;
  state.counters["call_peak_MB"] = static_cast<double>(peak) / mb;
  state.counters["peak_per_body_byte"] =
      static_cast<double>(peak) / static_cast<double>(answer.body.size());
}

size_t Size(const benchmark::State& state) {
  return Smoke() ? (size_t{1} << 20) : static_cast<size_t>(state.range(0)) << 20;
}

void BM_NumbersNobodyReads(benchmark::State& state) {
  Measure(state, script_server::Answer(200, Numbers(Size(state))),
          [](SorvelClient::Client& client) { return client.Get("s1", nullptr).IsSuccess(); });
}

void BM_ErrorWithNumbers(benchmark::State& state) {
  Measure(
      state, script_server::Answer(404, Numbers(Size(state))), [](SorvelClient::Client& client) {
        return client.Get("s1", nullptr).GetError() == "HttpStatus: 404 Not Found, Unknown Error";
      });
}

void BM_LongName(benchmark::State& state) {
  const std::string head = R"({"instances":[{"properties":{"Id":"s1","Name":")";
  const std::string tail = R"("}}]})";
  Measure(state,
          script_server::Answer(
              200, head + std::string(Size(state) - head.size() - tail.size(), 'n') + tail),
          [](SorvelClient::Client& client) {
            const auto got = client.Get("s1", nullptr);
            return got.IsSuccess() && got.GetValue().get() != nullptr;
          });
}

void BM_PageOfSmallRecords(benchmark::State& state) {
  std::string body = R"({"instances":[)";
  const std::string one = R"({"properties":{"Id":"a"}},)";
  while (body.size() + one.size() + 3 < Size(state)) body += one;
  body += R"({"properties":{"Id":"a"}}]})";
  Measure(state, script_server::Answer(200, body), [](SorvelClient::Client& client) {
    return client.GetPage(nullptr, 25, 0, nullptr).IsSuccess();
  });
}

void Sizes(benchmark::internal::Benchmark* b) {
  if (Smoke()) {
    b->Arg(1);
  } else {
    b->Arg(8)->Arg(32);
  }
  b->Iterations(1)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_NumbersNobodyReads)->Apply(Sizes);
BENCHMARK(BM_ErrorWithNumbers)->Apply(Sizes);
BENCHMARK(BM_LongName)->Apply(Sizes);
BENCHMARK(BM_PageOfSmallRecords)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
