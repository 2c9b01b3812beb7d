// Decodes an answer body fed in pieces: fed whole, in 1-byte pieces, in pieces of an odd size
// and at random cuts, it must give the same answer and bytes (see answer_pieces.h, which also
// tells how the input is read). The decoder tests replay the seeds of fuzz/corpus/.
#include <cstddef>
#include <cstdint>

#include "answer_pieces.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  if (!answer_pieces::Holds(data, size)) __builtin_trap();
  return 0;
}
