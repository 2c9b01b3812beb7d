// A small file system of its own for tests of a full disk: a tmpfs of `bytes` bytes mounted on a
// fresh temporary folder and unmounted again at destruction. Mounting needs the right to mount
// (root, outside a container that forbids it): without it mounted() is false and the test skips.
#pragma once

#include <sys/mount.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "test_support/temp_folder.h"

namespace test_support {

class SmallTmpfs {
 public:
  explicit SmallTmpfs(size_t bytes = 64 * 1024) : folder_("kv_tmpfs_") {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    mounted_ = ::mount("tmpfs", folder_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(folder_.path().c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return folder_.path(); }
  std::filesystem::path operator/(const std::filesystem::path& relative) const {
    return folder_.path() / relative;
  }

 private:
  TempFolder folder_;
  bool mounted_ = false;
};

}  // namespace test_support
