// Decodes attribute values, tile and block directory records and strings from arbitrary bytes,
// over a buffer and over a stream. Bad input may raise the runtime error of a failed check; it
// must never crash or read outside the buffer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include <kovrane/halvorn_pointcloud_model/attributes.h>
#include <kovrane/halvorn_pointcloud_model/grid.h>
#include <kovrane/halvorn_system_io/little_endian.h>
#include <kovrane/halvorn_system_io/streams.h>

using namespace halvorn_pointcloud_model;
using halvorn_system_io::ABufferInStream;
using halvorn_system_io::LittleEndian;

namespace {

// Each step reads on until the stream ends or a check fails.
template <typename Step>
void untilEnd(ABufferInStream* in, Step step) {
  for (int guard = 0; !in->atEnd() && guard < 4096; ++guard) {
    try {
      step();
    } catch (const std::runtime_error&) {
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Failed checks print a notice line each; keep the fuzzer's output readable.
  std::freopen("/dev/null", "w", stdout);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1 << 20)) return 0;
  const int type = data[0] % 10;  // 0 and 9 are no types
  const int offset = data[1];
  ABuffer buffer(static_cast<int>(size) - 2);
  for (size_t i = 2; i < size; ++i) buffer.data()[i - 2] = data[i];

  AttributeValue value;
  try {
    AttributeValue::readFromBuffer(&buffer, offset, type, &value);
    (void)value.toString();
  } catch (const std::runtime_error&) {
  }
  try {
    (void)LittleEndian::readString(&buffer, offset);
  } catch (const std::runtime_error&) {
  }

  {
    ABufferInStream in(&buffer, 0, buffer.size());
    untilEnd(&in, [&] {
      std::unique_ptr<AttributeValue> v(AttributeValue::read(&in, type));
      AttributeValue::readInto(&in, type, &value);
      value.applyMax(v.get());
    });
  }
  {
    ABufferInStream in(&buffer, 0, buffer.size());
    TileIndex tile(0, 0, new GridIndex(0, 0, 0), ALong(0), 0);
    int index = 0;
    untilEnd(&in, [&] {
      tile.read(&in, 1, index++, ALong(0));
      (void)tile.toString();
    });
  }
  {
    ABufferInStream in(&buffer, 0, buffer.size());
    int index = 0;
    untilEnd(&in, [&] {
      std::unique_ptr<BlockIndex> block(BlockIndex::read(&in, 1, index++, 0, ALong(0)));
      (void)block->toString();
    });
  }
  {
    ABufferInStream in(&buffer, 0, buffer.size());
    untilEnd(&in, [&] { (void)LittleEndian::readString(&in); });
  }
  return 0;
}
