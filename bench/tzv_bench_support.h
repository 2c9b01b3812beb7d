// What the TZV writer benchmarks share: a temporary folder of their own and the points' two
// attributes.
#pragma once

#include <kovrane/platform/env.h>
#include <kovrane/platform/environment.h>
#include "halvorn_pointcloud_format_tzv/tzv_writer.h"

namespace tzv_bench {

using halvorn_pointcloud_format_tzv::AList;
using halvorn_pointcloud_format_tzv::PointAttribute;
using halvorn_system_runtime::String;
using halvorn_system_runtime::Strings;

// A folder `name` in the temporary folder, emptied and removed when the benchmark ends.
class Folder {
 public:
  explicit Folder(const String& name) {
    platform::Env* env = platform::Env::Default();
    env->GetTempFolder(&path_);
    path_ += name;
    env->CreateFolder(path_);
  }
  ~Folder() {
    platform::Env* env = platform::Env::Default();
    platform::FolderListing listing;
    if (env->ListFolder(path_, &listing)) {
      for (const auto& entry : listing.entries) env->DeleteFile(path_ + u"\\" + entry.name);
    }
    env->RemoveFolder(path_);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  String file(const String& name) const { return path_ + u"\\" + name; }

 private:
  String path_;
};

// "Color" (index 0) and "Intensity" (index 1), and their list.
struct ColourAndIntensity {
  ColourAndIntensity() {
    color.setIndex(0);
    intensity.setIndex(1);
    list.add(&color);
    list.add(&intensity);
  }
  ColourAndIntensity(const ColourAndIntensity&) = delete;
  ColourAndIntensity& operator=(const ColourAndIntensity&) = delete;
  // Adds both attributes to the writer, colour first.
  void addTo(halvorn_pointcloud_format_tzv::TZVWriter* writer) {
    writer->addAttribute(&color);
    writer->addAttribute(&intensity);
  }
  PointAttribute color{u"Color", Strings::NULL_STRING,
                       halvorn_pointcloud_model::AttributeType::Color, nullptr};
  PointAttribute intensity{u"Intensity", Strings::NULL_STRING,
                           halvorn_pointcloud_model::AttributeType::Int2, nullptr};
  AList<PointAttribute*> list;
};

}  // namespace tzv_bench
