// Test helper: the bytes an output stream holds, as numbers.
#pragma once

#include <vector>

#include <kovrane/halvorn_system_io/streams.h>

inline std::vector<int> bytesOf(const halvorn_system_io::ABufferOutStream& out) {
  std::vector<int> v;
  for (int i = 0; i < out.getSize(); ++i) v.push_back(out.getBuffer()->get(i));
  return v;
}
