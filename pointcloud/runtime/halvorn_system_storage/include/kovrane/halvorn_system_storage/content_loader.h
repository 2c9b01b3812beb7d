// ContentLoader: two-phase batched reading of byte ranges.
//
// A decoder runs twice over one loader. While the loader is collecting (hasLoaded() false) each
// range read only registers itself with requestRange; load() then fetches every range with one
// FileStorage::readFileParts call and checks the answers against the requests; in the second run
// each range read takes its bytes with getRangeContent. clear() starts the next batch.
#pragma once

#include <functional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <kovrane/halvorn_system_storage/file_storage.h>

namespace halvorn_system_storage {

class ContentLoader {
 public:
  // The storage is not owned. With the null string as file name every request names its file.
  ContentLoader(FileStorage* storage, const String& fileName);
  ContentLoader(const ContentLoader&) = delete;
  ContentLoader& operator=(const ContentLoader&) = delete;
  virtual ~ContentLoader();

  // Drops every request and every answer not yet taken; collecting again.
  virtual void clear();
  // Registers a range (the null string stands for the loader's file); a duplicate is kept and,
  // while console logging is on, reported.
  virtual ContentLoader* requestRange(const String& fileName, ALong offset, int size);
  virtual int getTotalRequestSize() const;
  virtual void logRequests() const;
  virtual bool isLoadDone() const { return loadDone_; }
  virtual bool isReady() const { return isLoadDone(); }
  virtual bool isCollecting() const { return answers_ == nullptr; }
  virtual bool isLoaded() const { return answers_ != nullptr; }
  // Reads every requested range in one storage call and checks the answers ("Expected ...").
  virtual ContentLoader* load();
  // The bytes of the first answer not yet taken for that range, now the caller's; else null.
  virtual ABuffer* getRangeContent(const String& fileName, ALong offset, int size);

  bool hasLoaded() const { return isLoadDone(); }
  int getRequestCount() const { return requests_->size(); }

 private:
  // (file number, offset, size): the file by its number in fileNames_, so that keys hold no text.
  using Key = std::tuple<int, int64_t, int>;
  struct KeyHash {
    size_t operator()(const Key& key) const {
      uint64_t h =
          static_cast<uint64_t>(static_cast<uint32_t>(std::get<0>(key))) * 0xC2B2AE3D27D4EB4FULL;
      h ^= static_cast<uint64_t>(std::get<1>(key)) * 0x9E3779B97F4A7C15ULL;
      h ^= static_cast<uint64_t>(static_cast<uint32_t>(std::get<2>(key))) << 32;
      // Final mix, so that every input bit reaches the low bits the buckets use.
      h ^= h >> 33;
      h *= 0xFF51AFD7ED558CCDULL;
      h ^= h >> 33;
      return static_cast<size_t>(h);
    }
  };

  const String& nameFor(const String& fileName) const;
  // The number of a file name; a new one is added when `add`, else -1 for a name not seen.
  int fileNumber(const String& name, bool add);
  void dropAnswers();
  void indexAnswers();
  // Moves the cursor past answers that are taken or hold no bytes.
  void skipTakenAnswers();

  FileStorage* storage_;
  String fileName_;
  AList<FileRange*>* requests_;
  bool loadDone_ = false;
  AList<FileContent*>* answers_ = nullptr;
  std::vector<String> fileNames_;
  std::unordered_map<String, int> fileNumbers_;
  int lastFile_ = -1;  // the number found last: consecutive ranges mostly name the same file
  // Requests seen so far, kept only while console logging is on (for the duplicate report).
  std::unordered_set<Key, KeyHash> seen_;
  // The first answer not yet taken: decoders take their ranges in request order, so it is
  // usually the one asked for.
  size_t cursor_ = 0;
  // Answers by (file, offset, buffer size), built on the first request out of order: the first
  // position of each range not yet taken, and for each position the next one of the same range.
  std::unordered_map<Key, int, KeyHash> firstAnswer_;
  std::vector<int> nextSameAnswer_;
  bool indexed_ = false;
};

}  // namespace halvorn_system_storage
