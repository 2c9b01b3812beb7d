// Binding the writer library.
#include <kovrane/rmz_formats/writer_binding.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include <kovrane/platform/library.h>
#include <kovrane/platform/paths.h>
#include <kovrane/rmz_formats/conversion.h>
#include <kovrane/rmz_formats/rmz_handler.h>
#include "writer_state.h"

namespace zt_formats {

namespace {

WriterFunctions g_writer{};
std::atomic<bool> g_bound{false};

struct Binding {
  const char* name;
  bool required;
  void (*store)(WriterFunctions& writer, void* address);
};

#define ZT_BINDING(function, required)                                              \
  Binding{#function, required, [](WriterFunctions& writer, void* address) {         \
            writer.function = reinterpret_cast<decltype(writer.function)>(address); \
          }},

// In binding order.
const Binding kBindings[] = {ZT_WRITER_FUNCTIONS(ZT_BINDING)};

#undef ZT_BINDING

// The exporter's write progress, reported to the batch being converted. The percent is bounded
// before it becomes an integer: a fraction beyond what an int holds (or NaN) has no integer value.
void WriterProgress(float fraction) {
  if (ImportBatch* batch = internal::CurrentBatch()) {
    const float percent = fraction * 100.0f;
    batch->_progressWrite(percent >= 0.0f ? static_cast<int>(std::min(percent, 100.0f)) : 0);
  }
}

}  // namespace

const WriterFunctions& BoundWriter() { return g_writer; }

namespace internal {

bool WriterBound() { return g_bound; }

}  // namespace internal

Result Initialize() {
  // Not under a running conversion's feet.
  internal::ConversionGate gate;
  if (!gate.Enter()) return ResultFailure;
  RegisterFileTypeHandler(&RMZHandler::Instance());
  g_bound = false;
  std::vector<platform::PassedOverLibrary> passedOver;
  platform::ModuleHandle writer = platform::LoadLibraryForCaller(
      u"RMZWriterR02.dll", reinterpret_cast<const void*>(&Initialize), &passedOver);
  // A file that others could have put in a place of the search is not loaded.
  for (const platform::PassedOverLibrary& file : passedOver) {
    std::fprintf(stderr,
                 "RMZFormatsR02: WARNING: Initialize passes over the writer library '%s': %s\n",
                 platform::ToHostPath(file.file).c_str(), file.reason.c_str());
  }
  if (writer == nullptr) return ResultFailure;
  for (const Binding& binding : kBindings) {
    void* address = platform::GetProcAddress(writer, binding.name);
    binding.store(g_writer, address);
    if (address == nullptr && binding.required) return ResultFailure;
  }
  g_bound = true;
  g_writer.ztioSetProgressCallbackW(&WriterProgress);
  return ResultSuccess;
}

}  // namespace zt_formats
