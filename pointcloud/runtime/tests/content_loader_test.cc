/*
 * Takes a ContentLoader through its phases: requests are collected, load() fetches them from
 * storage as one batch, each result can be taken once, and clear() starts a new batch.
 * MemoryStorage computes its answers from the requested offsets, and its public fields make those
 * answers missing, short or too few. Errors are compared by message through failure(), and notices
 * through captured output while Console::logging is on.
 */
#include <gtest/gtest.h>

#include "check_failure.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include <kovrane/halvorn_system_runtime/console.h>
#include <kovrane/halvorn_system_runtime/strings.h>
#include <kovrane/halvorn_system_storage/content_loader.h>

using namespace halvorn_system_storage;
using halvorn_system_runtime::Console;
using halvorn_system_runtime::Strings;

namespace {

// Serves every range from memory: byte i of any file is i & 0xFF. Tests bend its answers.
class MemoryStorage : public FileStorage {
 public:
  // The list, its parts and their buffers are allocated here and handed over to the caller, while
  // the ranges are only read.
  AList<FileContent*>* readFileParts(AList<FileRange*>* ranges) override {
    ++calls;
    if (noList) return nullptr;
    auto* answers = new AList<FileContent*>();
    for (FileRange* r : ranges->elements()) {
      // The size is bent after the request, so a range of 10 with a delta of -2 is answered with 8
      // bytes.
      int size = r->getSize() + sizeDelta;
      auto* bytes = new ABuffer(size);
      // The buffer keeps the low 8 bits of each value, so no mask is needed. Offset 4 with size 2
      // yields the bytes 4 and 5.
      for (int i = 0; i < size; ++i) bytes->set(i, static_cast<int>(r->getOffset().value()) + i);
      answers->add(new FileContent(r->getFileName(), r->getOffset(), bytes));
    }
    // A part removed from the list no longer belongs to it and has to be deleted here.
    for (int i = 0; i < dropAnswers && answers->size() > 0; ++i) delete answers->removeAt(0);
    return answers;
  }
  int calls = 0;
  bool noList = false;
  int sizeDelta = 0;
  int dropAnswers = 0;
};

}  // namespace

TEST(ContentLoaderTest, TwoPhasesOverOneBatch) {
  MemoryStorage storage;
  ContentLoader loader(&storage, u"main");
  EXPECT_TRUE(loader.isCollecting());
  EXPECT_FALSE(loader.hasLoaded());
  // A null name stands for the loader's own file, so this range is later asked for as "main".
  loader.requestRange(Strings::NULL_STRING, ALong(4), 2)->requestRange(u"other", ALong(0), 3);
  // Nothing can be taken while the loader is still collecting, even a range that was requested.
  EXPECT_EQ(loader.getRangeContent(u"main", ALong(4), 2), nullptr);
  EXPECT_EQ(loader.getTotalRequestSize(), 5);
  loader.load();
  EXPECT_EQ(storage.calls, 1);
  EXPECT_TRUE(loader.isLoaded());
  EXPECT_TRUE(loader.isReady());
  // Taking a range passes its buffer to the caller, which is why it goes into a unique_ptr.
  std::unique_ptr<ABuffer> a(loader.getRangeContent(u"main", ALong(4), 2));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->get(1), 5);
  EXPECT_EQ(loader.getRangeContent(u"main", ALong(4), 2), nullptr);   // taken already
  EXPECT_EQ(loader.getRangeContent(u"other", ALong(0), 4), nullptr);  // never requested
  std::unique_ptr<ABuffer> b(loader.getRangeContent(u"other", ALong(0), 3));
  ASSERT_NE(b, nullptr);
  loader.requestRange(u"x", ALong(0), 1);  // left unanswered, dropped by clear
  loader.clear();
  EXPECT_TRUE(loader.isCollecting());
  EXPECT_FALSE(loader.isLoadDone());
  EXPECT_EQ(loader.getRangeContent(u"other", ALong(0), 3), nullptr);
  EXPECT_EQ(loader.getRequestCount(), 0);
}

TEST(ContentLoaderTest, EmptyBatchAndDuplicates) {
  MemoryStorage storage;
  ContentLoader empty(&storage, u"f");
  // Loading without requests still ends in the loaded state.
  empty.load();
  EXPECT_TRUE(empty.isLoaded());
  EXPECT_EQ(empty.getRangeContent(u"f", ALong(0), 1), nullptr);

  ContentLoader loader(&storage, u"f");
  // This flag is static and shared by the tests, so it is switched off again once the output is
  // captured.
  Console::logging = true;
  testing::internal::CaptureStdout();
  loader.requestRange(u"f", ALong(8), 4);
  loader.requestRange(u"f", ALong(8), 4);
  loader.logRequests();
  std::string out = testing::internal::GetCapturedStdout();
  Console::logging = false;
  EXPECT_NE(out.find("ContentLoader : Adding duplicate file 'f' range request, offset 8, size 4\n"),
            std::string::npos);
  // A duplicate is reported but not merged: two parts of 4 bytes count as 8, and each is answered
  // below.
  EXPECT_NE(out.find("ContentLoader : Requesting 2 parts from 'f' with total size 8\n"),
            std::string::npos);
  loader.load();
  std::unique_ptr<ABuffer> one(loader.getRangeContent(u"f", ALong(8), 4));
  std::unique_ptr<ABuffer> two(loader.getRangeContent(u"f", ALong(8), 4));
  EXPECT_NE(one, nullptr);
  EXPECT_NE(two, nullptr);
  // The buffers must be distinct, since each pointer deletes its own.
  EXPECT_NE(one.get(), two.get());
  EXPECT_EQ(loader.getRangeContent(u"f", ALong(8), 4), nullptr);
}

TEST(ContentLoaderTest, DuplicatesAreTheSameFileOffsetAndSize) {
  // Null storage is enough here because load() is never called.
  ContentLoader loader(nullptr, u"f");
  Console::logging = true;
  testing::internal::CaptureStdout();
  // Each of the next three requests differs from the first in one property: file, size or offset.
  // None of them may count as a duplicate.
  loader.requestRange(u"f", ALong(8), 4)->requestRange(u"g", ALong(8), 4);
  loader.requestRange(u"f", ALong(8), 2)->requestRange(u"f", ALong(9), 4);
  loader.requestRange(Strings::NULL_STRING, ALong(8), 4);  // the loader's file: "f" again
  loader.clear();
  loader.requestRange(u"g", ALong(8), 4);  // a new batch
  std::string out = testing::internal::GetCapturedStdout();
  Console::logging = false;
  const std::string line =
      "ContentLoader : Adding duplicate file 'f' range request, offset 8, size 4\n";
  const size_t at = out.find(line);
  EXPECT_NE(at, std::string::npos) << out;
  // Searching on from the end of the first notice shows there is no second one, not even for "g",
  // whose earlier request was dropped by clear().
  EXPECT_EQ(out.find("Adding duplicate", at + line.size()), std::string::npos)
      << out;  // only that one
}

TEST(ContentLoaderTest, TakesOutOfRequestOrder) {
  MemoryStorage storage;
  ContentLoader loader(&storage, u"f");
  loader.requestRange(u"f", ALong(0), 2)
      ->requestRange(u"g", ALong(5), 1)
      ->requestRange(u"f", ALong(0), 2);
  loader.load();
  std::vector<std::unique_ptr<ABuffer>> taken;
  // Results are found by file, offset and size, not by request order. Each take uses up one match,
  // so the range requested twice can be taken twice and then gives null.
  taken.emplace_back(loader.getRangeContent(u"g", ALong(5), 1));
  taken.emplace_back(loader.getRangeContent(u"f", ALong(0), 2));
  taken.emplace_back(loader.getRangeContent(u"f", ALong(0), 2));
  for (const auto& b : taken) EXPECT_NE(b, nullptr);
  EXPECT_EQ(loader.getRangeContent(u"f", ALong(0), 2), nullptr);
  EXPECT_EQ(loader.getRangeContent(u"g", ALong(5), 1), nullptr);
}

TEST(ContentLoaderTest, AnswersThatDoNotMatchRaise) {
  MemoryStorage storage;
  storage.noList = true;
  ContentLoader none(&storage, u"f");
  none.requestRange(u"f", ALong(0), 1);
  // A null list does not raise. The loader is collecting again, yet the load counts as done.
  none.load();
  EXPECT_TRUE(none.isCollecting());
  EXPECT_TRUE(none.isLoadDone());
  EXPECT_EQ(none.getRangeContent(u"f", ALong(0), 1), nullptr);

  storage.noList = false;
  storage.dropAnswers = 1;
  ContentLoader few(&storage, u"f");
  for (int i = 0; i < 3; ++i) few.requestRange(u"f", ALong(i), 1);
  // Three requests minus the one dropped answer leave 2 parts. The count mismatch raises, but the
  // load still counts as done.
  EXPECT_EQ(failure([&] { few.load(); }), "Expected 3 file content parts, not 2");
  EXPECT_TRUE(few.isLoadDone());

  storage.dropAnswers = 0;
  storage.sizeDelta = -2;
  ContentLoader small(&storage, u"f");
  small.requestRange(u"f", ALong(0), 10);
  EXPECT_EQ(failure([&] { small.load(); }), "Expected response size '10', not '8");
  // The loader keeps what it received and frees it with itself.
  EXPECT_TRUE(small.isLoaded());
}

TEST(ContentLoaderTest, StorageFailuresReachTheCaller) {
  struct Failing : FileStorage {
    AList<FileContent*>* readFileParts(AList<FileRange*>*) override {
      throw std::runtime_error("Failed to open file 'f'");
    }
  } storage;
  ContentLoader loader(&storage, u"f");
  loader.requestRange(u"f", ALong(0), 1);
  // An exception from storage passes through load() with its message unchanged and, unlike a
  // mismatched answer, leaves the load not done.
  EXPECT_EQ(failure([&] { loader.load(); }), "Failed to open file 'f'");
  EXPECT_FALSE(loader.isLoadDone());
}
