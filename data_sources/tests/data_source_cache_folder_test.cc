// Copies in a cache folder that others may write: what stands at a copy's name, or at a name a
// writer could be expected to use, is never followed, waited on or served; a copy is served only
// when it is a whole copy of the very object read, and anything else is replaced by the download.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include <kovrane/base/clock.h>
#include <kovrane/base/kv_file.h>
#include <kovrane/base/threads.h>
#include <kovrane/data_sources/data_source_file.h>
#include <kovrane/platform/mutex.h>
#include <kovrane/platform/threads.h>
#include "data_source_fixture.h"
#include "recording_provider.h"
#include "test_support/clock.h"
#include "test_support/failing_thread_starts.h"

namespace {

namespace fs = std::filesystem;

class CacheFolderTest : public CachedMemoryAccountTest {
 protected:
  std::shared_ptr<DataSourceCached> Source(const std::u16string& name, const std::u16string& key) {
    return std::dynamic_pointer_cast<DataSourceCached>(
        cloud_->createDataSource(name, DataSourceSession(key)));
  }

  // Opens `object` on `source` and reads it after `before`; the buffer's bytes.
  static std::string ReadObject(const std::shared_ptr<DataSourceCached>& source,
                                const std::u16string& object, const std::string& before = "") {
    EXPECT_EQ(source->open(DataSourceURL(object), DataSourceMode::Read),
              DataSourceStatus::Status_OK);
    auto buffer = BufferOf(before);
    EXPECT_EQ(source->read(buffer), DataSourceStatus::Status_OK);
    source->close();
    return TextOf(buffer);
  }

  // The host path (below the drive) of the copy `source` reads, as its last open named it.
  static fs::path CopyPath(const std::shared_ptr<DataSourceCached>& source) {
    std::string name = "cache/";
    for (char16_t c : source->getCacheURL().getPath()) {
      name += c == u'\\' ? '/' : static_cast<char>(c);
    }
    return name;
  }
};

// Bytes of `size` that differ from object to object.
std::string Content(int seed, size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (seed * 7 + i * 13) % 26);
  return bytes;
}

TEST_F(CacheFolderTest, WhatStandsAtACopysNameIsAMissThatTheDownloadReplaces) {
  auto source = Source(u"folder-ds", u"c1");
  ASSERT_NE(source, nullptr);
  drive_.WriteHost("outside/keep.txt", "kept outside");
  struct Case {
    const char* what;
    // Puts the thing at the host path `at` of the copy of `object`, whose bytes are `content`.
    std::function<void(const fs::path& at, const std::u16string& object,
                       const std::string& content)>
        plant;
  };
  const fs::path host = drive_.host();
  std::u16string plantedObject;  // whose copy lies outside the cache
  std::vector<Case> cases = {
      {"a copy written by an older library (the bare bytes)",
       [](const fs::path& at, const std::u16string&, const std::string& content) {
         test_support::WriteFile(at, content);
       }},
      {"a copy of the build before (its record at the end of its bytes)",
       [](const fs::path& at, const std::u16string& object, const std::string& content) {
         test_support::WriteFile(at, TrailingRecordCopyOf(object, content));
       }},
      {"a copy cut to 1,000 of its 70,000 bytes",
       [](const fs::path& at, const std::u16string& object, const std::string& content) {
         test_support::WriteFile(at, content.substr(0, 1000));
         SetCopyRecord(at, object, content);
       }},
      {"a copy missing its last byte",
       [](const fs::path& at, const std::u16string& object, const std::string& content) {
         test_support::WriteFile(at, content.substr(0, content.size() - 1));
         SetCopyRecord(at, object, content);
       }},
      {"a copy with a byte more than its record counts",
       [](const fs::path& at, const std::u16string& object, const std::string& content) {
         test_support::WriteFile(at, content + "x");
         SetCopyRecord(at, object, content);
       }},
      {"a copy with one byte changed",
       [](const fs::path& at, const std::u16string& object, const std::string& content) {
         std::string changed = content;
         changed[500] ^= 1;
         test_support::WriteFile(at, changed);
         SetCopyRecord(at, object, content);
       }},
      {"a whole copy of another object",
       [](const fs::path& at, const std::u16string&, const std::string& content) {
         PlantCopy(at, u"other.bin", "another object's bytes" + content);
       }},
      {"a copy whose record is cut short",
       [](const fs::path& at, const std::u16string& object, const std::string& content) {
         test_support::WriteFile(at, content);
         std::unique_ptr<platform::File> file;
         ASSERT_TRUE(OpenHostFile(at, platform::FileAccess::kRead, &file));
         const std::string record = CacheCopy::record(
             reinterpret_cast<const uint8_t*>(content.data()), content.size(), object);
         ASSERT_TRUE(file->SetExtendedAttribute(CacheCopy::kAttributeName, record.data(), 19).ok());
       }},
      {"an empty file", [](const fs::path& at, const std::u16string&,
                           const std::string&) { test_support::WriteFile(at, ""); }},
      {"a link to a whole copy outside the cache",
       [host, &plantedObject](const fs::path& at, const std::u16string& object,
                              const std::string&) {
         PlantCopy(host / "outside/planted.bin", object, "planted bytes");
         plantedObject = object;
         fs::create_symlink(host / "outside/planted.bin", at);
       }},
      {"a link to a file outside the cache",
       [host](const fs::path& at, const std::u16string&, const std::string&) {
         fs::create_symlink(host / "outside/keep.txt", at);
       }},
      {"a sparse file larger than a whole read holds (never read into memory)",
       [](const fs::path& at, const std::u16string&, const std::string&) {
         test_support::WriteFile(at, "");
         fs::resize_file(at, KvFile::kMaxEntireFile + 1);
       }},
      {"a sparse file larger than a whole read holds, with a record",
       [](const fs::path& at, const std::u16string& object, const std::string& content) {
         test_support::WriteFile(at, "");
         fs::resize_file(at, KvFile::kMaxEntireFile + 1);
         SetCopyRecord(at, object, content);
       }},
      {"a FIFO (the read must not wait for a writer)",
       [](const fs::path& at, const std::u16string&, const std::string&) {
         ASSERT_EQ(std::system(("mkfifo '" + at.string() + "'").c_str()), 0);
       }},
  };
  // Only root may give a file to another user.
  if (::geteuid() == 0) {
    cases.push_back(
        {"a whole copy of the object, with its record, of another user",
         [](const fs::path& at, const std::u16string& object, const std::string& content) {
           PlantCopy(at, object, content);
           ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
         }});
  }
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::u16string object = u"k" + Wide(std::to_string(i)) + u".bin";
    const std::string content = Content(i++, 70000);
    cloud_->objects[object] = content;
    fs::create_directories(host / "cache/acct/c1");
    const fs::path at = host / "cache/acct/c1" / (std::string(object.begin(), object.end()));
    c.plant(at, object, content);
    const int downloads = cloud_->downloads;

    // A miss: downloaded, after the bytes the buffer held, and the copy is replaced by one that
    // holds the object's bytes alone.
    EXPECT_EQ(ReadObject(source, object, "earlier "), "earlier " + content);
    EXPECT_FALSE(source->isFromCache());
    EXPECT_EQ(cloud_->downloads, downloads + 1);
    ASSERT_TRUE(WaitForCopy(drive_, at.lexically_relative(host), object, content));
    // A planted file may already hold what the copy holds: the copy is the user's own file.
    struct stat st {};
    for (int wait = 0; wait < 2000 && (::lstat(at.c_str(), &st) != 0 || st.st_uid != ::geteuid());
         ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
    EXPECT_EQ(test_support::ReadFile(at), content);

    // Then the copy serves the object.
    EXPECT_EQ(ReadObject(source, object), content);
    EXPECT_TRUE(source->isFromCache());
    EXPECT_EQ(cloud_->downloads, downloads + 1);
  }
  // Nothing outside the cache was written through a link.
  EXPECT_EQ(drive_.ReadHost("outside/keep.txt"), "kept outside");
  EXPECT_EQ(CopyContent(drive_, "outside/planted.bin", plantedObject), "planted bytes");
}

// A clock a minute ahead: every copy written now counts as settled, so its first check is kept.
class MinuteAheadClock : public KvClock {
 public:
  DateTime GetCurrentTimeUtc() const override {
    int64_t nowMs = 0;
    EXPECT_EQ(KvClock::GetCurrentTimeUtc().ToUnixMilliseconds(nowMs), KovraneStatus::SUCCESS);
    return DateTime::FromUnixMilliseconds(static_cast<uint64_t>(nowMs + 60000));
  }
};

// An Env whose files opened for reading without following links run a step once, right after
// the next positional read of one of them, while it lives.
class StepAfterARead : public platform::EnvWrapper {
 public:
  StepAfterARead() : EnvWrapper(platform::Env::Current()) {
    m_previous = platform::Env::SetCurrentForTesting(this);
  }
  ~StepAfterARead() override { platform::Env::SetCurrentForTesting(m_previous); }

  void Arm(std::function<void()> step) {
    platform::MutexLock lock(m_mutex);
    m_step = std::move(step);
  }
  platform::Status OpenFileNoFollow(std::u16string_view path, platform::FileAccess access,
                                    platform::FileDisposition disposition,
                                    std::unique_ptr<platform::File>* result) override {
    platform::Status status = target()->OpenFileNoFollow(path, access, disposition, result);
    if (status.ok() && access == platform::FileAccess::kRead) {
      *result = std::make_unique<File>(std::move(*result), this);
    }
    return status;
  }

 private:
  class File : public platform::FileWrapper {
   public:
    File(std::unique_ptr<platform::File> file, StepAfterARead* env)
        : FileWrapper(std::move(file)), m_env(env) {}
    platform::Status ReadAt(uint64_t offset, void* buffer, size_t count,
                            size_t* bytesRead) override {
      const platform::Status status = FileWrapper::ReadAt(offset, buffer, count, bytesRead);
      std::function<void()> step;
      {
        platform::MutexLock lock(m_env->m_mutex);
        step.swap(m_env->m_step);
      }
      if (step) step();
      return status;
    }

   private:
    StepAfterARead* m_env;
  };

  platform::Env* m_previous = nullptr;
  platform::Mutex m_mutex;
  std::function<void()> m_step KV_GUARDED_BY(m_mutex);
};

// A copy found whole is checked no more while its file is unchanged; any change of the file
// after that, between two reads or while one reads it (after its bytes, before the look at its
// name), makes that read check it again as at a first read.
TEST_F(CacheFolderTest, ACheckedCopyChangedLaterIsCheckedAgain) {
  MinuteAheadClock clock;
  test_support::ScopedClock installed(clock);
  StepAfterARead env;
  auto source = Source(u"checked-ds", u"c1");
  struct Case {
    const char* what;
    bool served;  // the read is served by what stands at the name then
    std::function<void(const fs::path& at, const std::u16string& object)> change;
  };
  const Case cases[] = {
      {"one byte changed in place", false,
       [](const fs::path& at, const std::u16string&) {
         std::unique_ptr<platform::File> file;
         ASSERT_TRUE(OpenHostFile(at, platform::FileAccess::kReadWrite, &file));
         ASSERT_TRUE(file->WriteAt(100, "#", 1).ok());
       }},
      {"bytes of the same size put in place with the record of the old ones", false,
       [](const fs::path& at, const std::u16string& object) {
         const std::string old = test_support::ReadFile(at);
         test_support::WriteFile(at, std::string(old.size(), '#'));
         SetCopyRecord(at, object, old);
       }},
      {"another file moved in at the copy's name", false,
       [](const fs::path& at, const std::u16string& object) {
         const std::string old = test_support::ReadFile(at);
         const fs::path other = at.string() + ".other";
         test_support::WriteFile(other, std::string(old.size(), '#'));
         SetCopyRecord(other, object, old);
         fs::rename(other, at);
       }},
      {"the copy deleted", false,
       [](const fs::path& at, const std::u16string&) { fs::remove(at); }},
      {"the copy moved away, a whole copy of other bytes at its name", true,
       [](const fs::path& at, const std::u16string& object) {
         const std::string old = test_support::ReadFile(at);
         fs::rename(at, at.string() + ".moved");
         PlantCopy(at, object, std::string(old.size(), '#'));
       }},
  };
  int i = 100;
  for (const Case& c : cases) {
    for (bool whileRead : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (whileRead ? ", while it is read" : ", between reads"));
      const std::u16string object = u"v" + Wide(std::to_string(i)) + u".bin";
      const std::string content = Content(i++, 5000);
      cloud_->objects[object] = content;
      EXPECT_EQ(ReadObject(source, object), content);
      const fs::path at = CopyPath(source);
      ASSERT_TRUE(WaitForCopy(drive_, at, object, content));
      for (int read = 0; read < 2; ++read) {
        EXPECT_EQ(ReadObject(source, object), content);
        EXPECT_TRUE(source->isFromCache());
      }
      // Past the step of the file system's clock, so the change gets a change time of its own.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const fs::path host = drive_.host() / at;
      if (whileRead) {
        env.Arm([&] { c.change(host, object); });
      } else {
        c.change(host, object);
      }
      const int downloads = cloud_->downloads;
      EXPECT_EQ(ReadObject(source, object), c.served ? std::string(content.size(), '#') : content);
      EXPECT_EQ(source->isFromCache(), c.served);
      EXPECT_EQ(cloud_->downloads, downloads + (c.served ? 0 : 1));
      env.Arm(nullptr);
    }
  }
}

// The file of a served copy stays open for the next read, which takes it again only while the
// copy's name still leads to it: whatever took its place is read as at a first read.
TEST_F(CacheFolderTest, AServedCopyKeptOpenIsTakenAgainOnlyWhileItsNameLeadsToIt) {
  MinuteAheadClock clock;
  test_support::ScopedClock installed(clock);
  auto source = Source(u"held-ds", u"c1");
  struct Case {
    const char* what;
    bool served;      // the next read is served by what stands at the name now
    bool otherBytes;  // which holds bytes of its own
    std::function<void(const fs::path& at, const std::u16string& object)> change;
  };
  const Case cases[] = {
      {"the copy deleted", false, false,
       [](const fs::path& at, const std::u16string&) { fs::remove(at); }},
      {"the copy moved away, a link to it at its name", false, false,
       [](const fs::path& at, const std::u16string&) {
         fs::rename(at, at.string() + ".moved");
         fs::create_symlink(at.string() + ".moved", at);
       }},
      {"the copy moved away, a FIFO at its name", false, false,
       [](const fs::path& at, const std::u16string&) {
         fs::rename(at, at.string() + ".moved");
         ASSERT_EQ(std::system(("mkfifo '" + at.string() + "'").c_str()), 0);
       }},
      {"the copy moved away, a whole copy of other bytes at its name", true, true,
       [](const fs::path& at, const std::u16string& object) {
         const std::string old = test_support::ReadFile(at);
         fs::rename(at, at.string() + ".moved");
         PlantCopy(at, object, std::string(old.size(), '#'));
       }},
      {"the copy moved away, a whole copy of it at its name", true, false,
       [](const fs::path& at, const std::u16string& object) {
         const std::string old = test_support::ReadFile(at);
         fs::rename(at, at.string() + ".moved");
         PlantCopy(at, object, old);
       }},
  };
  int i = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::u16string object = u"h" + Wide(std::to_string(i)) + u".bin";
    const std::string content = Content(i++, 70000);
    cloud_->objects[object] = content;
    EXPECT_EQ(ReadObject(source, object), content);
    const fs::path at = CopyPath(source);
    ASSERT_TRUE(WaitForCopy(drive_, at, object, content));
    for (int read = 0; read < 3; ++read) {
      EXPECT_EQ(ReadObject(source, object, "before "), "before " + content);
      EXPECT_TRUE(source->isFromCache());
    }
    c.change(drive_.host() / at, object);
    const int downloads = cloud_->downloads;
    const std::string now = c.otherBytes ? std::string(content.size(), '#') : content;
    EXPECT_EQ(ReadObject(source, object), now);
    EXPECT_EQ(source->isFromCache(), c.served);
    EXPECT_EQ(cloud_->downloads, downloads + (c.served ? 0 : 1));
    // What stands at the name now is held in its turn and serves the reads after.
    if (!c.served) {
      ASSERT_TRUE(WaitForCopy(drive_, at, object, content));
    }
    for (int read = 0; read < 2; ++read) {
      EXPECT_EQ(ReadObject(source, object), now);
      EXPECT_TRUE(source->isFromCache());
    }
    EXPECT_EQ(cloud_->downloads, downloads + (c.served ? 0 : 1));
  }
}

// At most kHeldFiles files stay open, however many copies were served; each copy is served
// again after its file was closed, and readers on several threads share the files held.
TEST_F(CacheFolderTest, HeldFilesAreBoundedAndSharedByThreads) {
  MinuteAheadClock clock;
  test_support::ScopedClock installed(clock);
  auto source = Source(u"bound-ds", u"c1");
  constexpr int kObjects = static_cast<int>(DataSourceFile::kHeldFiles) + 5;
  auto name = [](int k) { return u"b" + Wide(std::to_string(k)) + u".bin"; };
  for (int k = 0; k < kObjects; ++k) {
    cloud_->objects[name(k)] = Content(k, 3000 + k);
    EXPECT_EQ(ReadObject(source, name(k)), Content(k, 3000 + k));
    ASSERT_TRUE(WaitForCopy(drive_, CopyPath(source), name(k), Content(k, 3000 + k)));
  }
  const int downloads = cloud_->downloads;
  for (int round = 0; round < 2; ++round) {
    for (int k = 0; k < kObjects; ++k) {
      EXPECT_EQ(ReadObject(source, name(k)), Content(k, 3000 + k));
      EXPECT_TRUE(source->isFromCache());
      EXPECT_LE(DataSourceFile::heldFileCount(), DataSourceFile::kHeldFiles);
    }
  }
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      auto own = Source(u"bound-ds-" + Wide(std::to_string(t)), u"c1");
      for (int read = 0; read < 40; ++read) {
        const int k = (read + t) % 3;  // the same few copies on every thread
        own->open(DataSourceURL(name(k)), DataSourceMode::Read);
        auto buffer = BufferOf("");
        if (!own->read(buffer).isOK() || TextOf(buffer) != Content(k, 3000 + k) ||
            !own->isFromCache()) {
          ++wrong;
        }
        own->close();
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(cloud_->downloads, downloads);
}

TEST_F(CacheFolderTest, LinksAtTemporaryNamesAWriterCouldUseAreNeverWrittenThrough) {
  auto source = Source(u"temporary-ds", u"c1");
  drive_.WriteHost("victim.txt", "victim bytes");
  fs::create_directories(drive_.host() / "cache/acct/c1");
  // The names of older writers: the copy's name with the process id, or with ".tmp" alone.
  const std::string pid = std::to_string(KvThreadUtilities::GetCurrentProcessId());
  std::vector<fs::path> links;
  for (int i = 0; i < 20; ++i) {
    const std::string name = "t" + std::to_string(i) + ".bin";
    for (const std::string& suffix : {"." + pid + ".tmp", std::string(".tmp")}) {
      links.push_back(drive_.host() / "cache/acct/c1" / (name + suffix));
      fs::create_symlink(drive_.host() / "victim.txt", links.back());
    }
    cloud_->objects[Wide(name)] = Content(i, 3000 + i);
  }
  // Many copies in a row, each under a temporary name of its own.
  for (int i = 0; i < 20; ++i) {
    const std::u16string object = u"t" + Wide(std::to_string(i)) + u".bin";
    EXPECT_EQ(ReadObject(source, object), cloud_->objects[object]);
  }
  for (int i = 0; i < 20; ++i) {
    const std::string name = "t" + std::to_string(i) + ".bin";
    ASSERT_TRUE(WaitForCopy(drive_, "cache/acct/c1/" + name, Wide(name), Content(i, 3000 + i)));
  }
  EXPECT_EQ(drive_.ReadHost("victim.txt"), "victim bytes");
  for (const fs::path& link : links) {
    EXPECT_TRUE(fs::is_symlink(link)) << link;
    EXPECT_EQ(fs::read_symlink(link), drive_.host() / "victim.txt");
  }
  // No temporary file is left behind: the copies and the planted links only.
  size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(drive_.host() / "cache/acct/c1")) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 20 + links.size());
}

TEST_F(CacheFolderTest, ObjectsWhoseNamesLeadToOneCopyDoNotShareIt) {
  struct Side {
    const char16_t* key;
    const char16_t* object;
    const char16_t* fullName;  // the object's full URL (the memory account's prefix is empty)
  };
  struct Case {
    const char* what;
    Side first, second;
  };
  const Case cases[] = {
      {"\"-\" stands for \":\" in a web folder",
       {u"c1", u"http://h/p:q/x.bin", u"http://h/p:q/x.bin"},
       {u"c1", u"http://h/p-q/x.bin", u"http://h/p-q/x.bin"}},
      {"a session key with a folder against an object in that folder",
       {u"s/d", u"x.bin", u"x.bin"},
       {u"s", u"d/x.bin", u"d/x.bin"}},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tag = std::to_string(i++);
    auto first = Source(Wide("first-" + tag), c.first.key);
    auto second = Source(Wide("second-" + tag), c.second.key);
    cloud_->objects[c.first.fullName] = "first object " + tag;
    cloud_->objects[c.second.fullName] = "second object " + tag;

    EXPECT_EQ(ReadObject(first, c.first.object), "first object " + tag);
    ASSERT_EQ(second->open(DataSourceURL(c.second.object), DataSourceMode::Read),
              DataSourceStatus::Status_OK);
    ASSERT_EQ(first->getCacheURL().getPath(), second->getCacheURL().getPath());  // one file
    const fs::path copy = CopyPath(first);
    ASSERT_TRUE(WaitForCopy(drive_, copy, c.first.fullName, "first object " + tag));

    // Each read gets its own object's bytes; each download replaces the copy with its own.
    const int downloads = cloud_->downloads;
    EXPECT_EQ(ReadObject(second, c.second.object), "second object " + tag);
    EXPECT_FALSE(second->isFromCache());
    ASSERT_TRUE(WaitForCopy(drive_, copy, c.second.fullName, "second object " + tag));
    EXPECT_EQ(ReadObject(first, c.first.object), "first object " + tag);
    EXPECT_FALSE(first->isFromCache());
    EXPECT_EQ(cloud_->downloads, downloads + 2);
    ASSERT_TRUE(WaitForCopy(drive_, copy, c.first.fullName, "first object " + tag));
    EXPECT_EQ(ReadObject(first, c.first.object), "first object " + tag);
    EXPECT_TRUE(first->isFromCache());
  }
}

}  // namespace

// A file system that keeps no extended attributes (ramfs) holds no record: what lies there is
// never served, no copy is written there, and the process says so once.
TEST_F(CacheFolderTest, WithoutExtendedAttributesACopyIsNeitherServedNorWritten) {
  ActiveRecordingProvider()->messages.clear();
  const fs::path cache = drive_.host() / "cache";
  fs::create_directories(cache);
  if (std::system(("mount -t ramfs none '" + cache.string() + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "mounting is not allowed here";
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { (void)std::system(("umount '" + at.string() + "'").c_str()); }
  } unmount{cache};
  // Copies are written on the reading thread, so each read's copy is there (or not) at its end.
  test_support::FailingThreadStarts failing(0, 1000);
  auto source = Source(u"ramfs-ds", u"c1");
  cloud_->objects[u"planted.bin"] = "the object";
  cloud_->objects[u"fresh.bin"] = "fresh object";
  test_support::WriteFile(cache / "acct/c1/planted.bin", "planted bytes");

  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(ReadObject(source, u"planted.bin"), "the object");
    EXPECT_FALSE(source->isFromCache());
    EXPECT_EQ(ReadObject(source, u"fresh.bin"), "fresh object");
    EXPECT_FALSE(source->isFromCache());
  }
  EXPECT_EQ(cloud_->downloads, 4);
  EXPECT_EQ(test_support::ReadFile(cache / "acct/c1/planted.bin"), "planted bytes");
  // Nothing but the planted file: neither a copy nor a temporary left behind.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(cache / "acct/c1")) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"planted.bin"});

  std::vector<RecordedMessage> warnings;
  for (const RecordedMessage& message : ActiveRecordingProvider()->messages) {
    if (message.nameSpace == u"Zumbrel::StrevaloCache") warnings.push_back(message);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].severity, NativeLogging::WARNING);
  EXPECT_NE(warnings[0].text.find(u"keeps no extended attributes"), std::u16string::npos);
  EXPECT_NE(warnings[0].text.find(u"planted.bin"), std::u16string::npos);
}
