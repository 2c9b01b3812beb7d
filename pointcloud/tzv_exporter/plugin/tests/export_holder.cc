// Exports a line of points into one TZV file with the TZV exporter, stopping in pass 2 with its
// block files written until its standard input gives a line or ends, so that a test can run a
// second export of the name, or kill this one, while it writes.
//
//   tzv_export_holder <output file> <points>
//
// Prints "writing" once pass 2 holds its block files, then "done <code>" for the end of pass 2.
// The exporter's cause lines go to standard error. Exit code 0 when the file was built, 1
// otherwise, 2 for bad arguments.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include <kovrane/platform/paths.h>
#include "exporter_peer.h"

using halvorn_pointcloud_format_tzv::ExporterKovraneTZV;
using halvorn_pointcloud_format_tzv::ExporterKovraneTZVPeer;
using halvorn_pointcloud_format_tzv::OutputStreamBlock;

namespace {

// Streams `count` points along x, 1/128 apart.
bool stream(ExporterKovraneTZV& e, const std::u16string& output, long count) {
  if (e.startStream(output.c_str()) != 1) return false;
  e.addCloud(4, u"cloud", nullptr, 0, 0);
  const uint8_t rgb[3] = {10, 20, 30};
  for (long k = 0; k < count; ++k) {
    const double xyz[3] = {k / 128.0, (k % 7) * 0.25, 0.0};
    if (e.addPoint(xyz, rgb, 0, nullptr, 0) != 1) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const long count = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 0;
  if (count < 1) {
    std::fprintf(stderr, "usage: tzv_export_holder <output file> <points>\n");
    return 2;
  }
  const std::u16string output = platform::FromHostPath(std::filesystem::absolute(argv[1]).string());
  ExporterKovraneTZV e;
  e.setPass(1);
  if (!stream(e, output, count) || e.endStream() != 1) return 1;
  e.setPass(2);
  if (!stream(e, output, count)) return 1;
  // The points go to the block files, as every ten million points.
  for (OutputStreamBlock* block : ExporterKovraneTZVPeer::writer(e)->getBlockMap()->values()) {
    block->flush();
  }
  std::cout << "writing" << std::endl;
  std::string line;
  std::getline(std::cin, line);
  const int code = e.endStream();
  std::cout << "done " << code << std::endl;
  return code == 1 && e.buildRMZFile() == 1 ? 0 : 1;
}
