// Writes the seeds of tzv_file_fuzz with the TZV writer: small clouds of a few shapes, each a
// whole file as an export makes it. Built with the fuzz targets; run it from the top folder of
// the tree after a change of the file layout:
//   build/fuzz/fuzz/tzv_seed_writer fuzz/corpus/tzv_file_fuzz
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "halvorn_pointcloud_format_tzv/tzv_reader.h"
#include "halvorn_pointcloud_format_tzv/tzv_writer.h"
#include "memory_storage.h"

using namespace halvorn_pointcloud_format_tzv;
using halvorn_pointcloud_model::AttributeType;
using halvorn_pointcloud_model::AttributeValue;

namespace {

struct Cloud {
  const char* name;
  double cellSize;
  bool allAttributes;  // GPS time and classification besides colour and intensity
  int points;
  double spread;  // metres
};

// Each seed goes through three stages in order: the writer builds the file in memory, the finished
// bytes are copied to disk, and a reader opens the in-memory file to report its level count. The
// attributes are made here and deleted here, last of all, once writer, point and reader are gone.
void write(const Cloud& cloud, const std::string& folder) {
  AList<PointAttribute*> attributes;
  attributes.add(new PointAttribute(u"Color", u"rgb", AttributeType::Color, nullptr));
  attributes.add(new PointAttribute(u"Intensity", u"", AttributeType::Int2, nullptr));
  if (cloud.allAttributes) {
    attributes.add(new PointAttribute(u"GPSTime", u"", AttributeType::Float8, nullptr));
    attributes.add(new PointAttribute(u"Classification", u"", AttributeType::Int1,
                                      AttributeValue::createInt1(1)));
  }
  // An attribute's index is its place in the list, so the order of the add calls above decides
  // which values the literals 2 and 3 below reach.
  for (int i = 0; i < attributes.size(); ++i) attributes.get(i)->setIndex(i);
  tzv_testing::MemoryStorage storage;
  {
    TZVWriter writer(&storage, u"seed.tzv", u"__null__", u"2056", false, cloud.cellSize);
    for (PointAttribute* a : attributes.elements()) writer.addAttribute(a);
    writer.begin(nullptr);
    std::unique_ptr<CloudPoint> p(CloudPoint::create(&attributes));
    // The fixed start value makes every run draw the same numbers. The state wraps modulo 2^32 and
    // its top 24 bits are divided by 2^24, giving a value from 0 up to but not including 1: the
    // first state is 3554416254, shifted 13884438, result about 0.8276.
    uint32_t state = 12345;
    auto next = [&state] {
      state = state * 1103515245u + 12345u;
      return (state >> 8) / 16777216.0;
    };
    for (int i = 0; i < cloud.points; ++i) {
      // Each point takes three draws, for x, y and colour in that order; reordering these
      // statements changes the seeds.
      p->setX(next() * cloud.spread);
      p->setY(next() * cloud.spread);
      // The height follows a sine wave of about 628 points per period, within a tenth of the
      // spread either way: ±0.3 for a spread of 3.
      p->setZ(std::sin(i * 0.01) * cloud.spread / 10);
      p->setColor(static_cast<int>(next() * 0xFFFFFF));
      p->setIntensity(i % 65536);
      if (cloud.allAttributes) {
        // Places 2 and 3 exist only when allAttributes is set.
        p->getAttributeValue(2)->setFloat8(1000.0 + i * 0.001);
        p->getAttributeValue(3)->setInt1(static_cast<int8_t>(i % 7));
      }
      writer.addPoint(p.get());
    }
    writer.finish(nullptr);
  }
  const std::string& bytes = storage.files[u"seed.tzv"];
  std::ofstream(folder + "/" + cloud.name, std::ios::binary) << bytes;
  std::unique_ptr<TZVReader> reader(TZVReader::open(&storage, u"seed.tzv", false));
  std::fprintf(stderr, "%s: %zu bytes, %d levels\n", cloud.name, bytes.size(),
               reader->getLevelCount());
  reader->close();
  reader.reset();
  for (PointAttribute* a : attributes.elements()) delete a;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  // The clouds range from empty through sparse to dense: 60 points over 80 by 80 metres against
  // 1500 over 3 by 3, about 167 per square metre.
  const Cloud clouds[] = {
      {"no_points.tzv", 1.0, false, 0, 1},
      {"three_points.tzv", 1.0, false, 3, 6},
      {"four_attributes.tzv", 1.0, true, 60, 80},
      {"levels.tzv", 1.0, false, 1500, 3},
  };
  for (const Cloud& cloud : clouds) write(cloud, argv[1]);
  return 0;
}
