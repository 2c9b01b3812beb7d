// A fresh temporary folder of its own, removed with everything in it at destruction, folders a
// test made read-only included.
#pragma once

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace test_support {

class TempFolder {
 public:
  // "<temp>/<prefix><random>"; a name already taken is never reused.
  explicit TempFolder(const std::string& prefix = "kv_test_") {
    std::random_device random;
    const std::filesystem::path temp = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::filesystem::path candidate =
          temp / (prefix + std::to_string(random()) + std::to_string(random()));
      std::error_code error;
      // True comes back only when this call made the folder; a name already taken gives false, and
      // the next attempt draws a new one. Other failures also use up attempts until the throw.
      if (std::filesystem::create_directory(candidate, error)) {
        path_ = std::move(candidate);
        return;
      }
    }
    throw std::runtime_error("cannot make a temporary folder in " + temp.string());
  }
  ~TempFolder() {
    namespace fs = std::filesystem;
    std::error_code ignored;
    // The top folder must be readable before the iterator below can open it.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    // The walk enters a folder only on increment, after the body has widened its permissions, so
    // nested locked folders open too.
    for (auto it = fs::recursive_directory_iterator(path_, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
      // is_directory follows links, so without the symlink check a link's target outside this
      // folder would have its permissions changed.
      if (it->is_directory(ignored) && !it->is_symlink(ignored))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(path_, ignored);
  }
  // A copy would remove the same folder a second time, while the other object still uses it.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const {
    return path_ / relative;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace test_support
