// URL operations, sessions, byte windows and the buffered data source.
#include <gtest/gtest.h>

#include <kovrane/data_sources/data_source.h>
#include "data_source_fixture.h"

namespace {

// Checks the value types by direct calls, mostly as tables of input and expected result, and then
// the buffered data source on top of an in-memory account. In the buffered tests, open sets the
// object and the mode, writes collect in one vector, and close hands that vector to the account as
// a single upload; a read goes the other way, into the caller's buffer. The account counts
// transfers and keeps objects in a map by full URL, so the tests can tell a missing upload from a
// repeated or an empty one. The last test does without an account.
TEST(DataSourceURLTest, Append) {
  struct Case {
    const char16_t* left;
    const char16_t* right;
    const char16_t* expected;
  };
  // A separator goes in only between two non-empty parts, and only when the left part does not
  // already end in a slash or a backslash.
  const Case cases[] = {
      {u"a", u"b", u"a/b"},    {u"a/", u"b", u"a/b"},
      {u"a\\", u"b", u"a\\b"}, {u"", u"b", u"b"},
      {u"a", u"", u"a"},       {u"https://h/x", u"d/f.bin", u"https://h/x/d/f.bin"},
  };
  for (const Case& c : cases) {
    DataSourceURL url(c.left);
    EXPECT_EQ(url.append(DataSourceURL(c.right)), DataSourceStatus::Status_OK);
    EXPECT_EQ(url.getPath(), c.expected);
  }
  // The separator is this URL's; other's is ignored.
  DataSourceURL dotted(u"x");
  dotted.setSeparator(u"::");
  DataSourceURL right(u"y");
  right.setSeparator(u"#");
  // The separator may be longer than one character, and it stays with the left URL, so the next
  // append uses "::" again.
  dotted.append(right);
  EXPECT_EQ(dotted.getPath(), u"x::y");
  dotted.append(DataSourceURL(u"z"));
  EXPECT_EQ(dotted.getPath(), u"x::y::z");
}

TEST(DataSourceURLTest, CollapseAndDirectories) {
  DataSourceURL collapsed;
  // Every separator becomes a dot, which turns a path into one flat name.
  EXPECT_EQ(DataSourceURL(u"x/y/z").collapseDirectories(collapsed), DataSourceStatus::Status_OK);
  EXPECT_EQ(collapsed.getPath(), u"x.y.z");

  struct Case {
    unsigned level;
    const char16_t* expected;
    uint32_t status;
  };
  // The level counts leading directories. "a/b/c" has two, since its last segment is the object,
  // so level 3 fails and leaves an empty path.
  const Case cases[] = {
      {1, u"a", DataSourceStatus::Status_OK},
      {2, u"a/b", DataSourceStatus::Status_OK},
      {3, u"", DataSourceStatus::Status_Error_Open},
  };
  const DataSourceURL url(u"a/b/c");
  for (const Case& c : cases) {
    // The starting text shows whether the call wrote to its output. Level 3 clears it although it
    // fails, while level 0 below leaves it alone.
    DataSourceURL out(u"untouched");
    EXPECT_EQ(url.getDirectory(c.level, out), DataSourceStatus(c.status)) << c.level;
    EXPECT_EQ(out.getPath(), c.expected) << c.level;
    EXPECT_EQ(out.getSeparator(), u"/");
  }
  DataSourceURL out(u"untouched");
  EXPECT_EQ(url.getDirectory(0, out), DataSourceStatus::Status_Error_Open);
  EXPECT_EQ(out.getPath(), u"untouched");
}

TEST(DataSourceURLTest, ToFilePath) {
  std::u16string out = u"untouched";
  EXPECT_EQ(DataSourceURL(u"C:/data/x.bin").toFilePath(out), DataSourceStatus::Status_OK);
  EXPECT_EQ(out, u"C:\\data\\x.bin");
  // A rooted POSIX path names the same host folder as its drive-letter form.
  EXPECT_EQ(DataSourceURL(u"/data/x.bin").toFilePath(out), DataSourceStatus::Status_OK);
  EXPECT_EQ(out, u"\\data\\x.bin");
  // Only a drive letter with its path or a path under a single leading slash converts. Refused are
  // a relative path, a server path, the bare root, an empty path, a letter without a colon and a
  // drive name of two letters.
  for (const char16_t* bad : {u"data/x.bin", u"//server/x.bin", u"/", u"", u"C", u"ab:/x"}) {
    // Set again for each case, so that a failing call that writes to its output is caught.
    out = u"untouched";
    EXPECT_EQ(DataSourceURL(bad).toFilePath(out), DataSourceStatus::Status_Error_Create_Directory);
    EXPECT_EQ(out, u"untouched");
  }
}

TEST(DataSourceURLTest, Normalize) {
  struct Case {
    const char16_t* in;
    const char16_t* expected;
  };
  const Case cases[] = {
      {u"https://h/a/b/../c", u"https://h/a/c"},
      {u"https://h/a/b/..", u"https://h/a/"},
      {u"https://h/x/y/../../z", u"https://h/z"},
      {u"x\\y\\z", u"x/y/z"},
      {u"a/b/c/../d", u"a/b/d"},
      {u"dir\\sub\\..\\file.bin", u"dir/file.bin"},
      // ".." only as a whole segment.
      {u"dir/file..txt", u"dir/file..txt"},
      {u"a/..b/c", u"a/..b/c"},
      {u"a/b../c", u"a/b../c"},
      // The first segment stays, and what follows an unresolved ".." is still resolved.
      {u"dir/../file", u"dir/../file"},
      {u"../a/b/../c", u"../a/c"},
      {u"dir/../x/y/../z", u"dir/../x/z"},
      {u"a/../../b", u"a/../../b"},
      {u"/a/..", u"/"},
      {u"", u""},
  };
  for (const Case& c : cases) {
    DataSourceURL url(c.in);
    // A ".." that cannot be resolved stays in the path and is not reported, so success does not
    // mean that the path is free of them.
    EXPECT_EQ(url.normalize(), DataSourceStatus::Status_OK);
    EXPECT_EQ(url.getPath(), c.expected);
  }
}

TEST(DataSourceURLTest, ReplaceAllSearchesAfterTheInsertedText) {
  DataSourceURL url(u"aaa");
  // Each of the three letters is replaced once, giving six. Searching the inserted text again
  // would find "a" in it without end.
  EXPECT_EQ(url.replaceAll(u"a", u"aa"), 3u);
  EXPECT_EQ(url.getPath(), u"aaaaaa");
  // An empty search text would match at every position, so it replaces nothing.
  EXPECT_EQ(url.replaceAll(u"", u"x"), 0u);
}

TEST(DataSourceSessionTest, ComparesByKeyAlone) {
  DataSourceSession a(u"c1");
  DataSourceSession b(u"c1");
  // The two functions give different results, so the equality below can only come from the keys.
  a.setKeyRemapFunction([] { return std::string("q=1"); });
  b.setKeyRemapFunction([] { return std::string("q=2"); });
  EXPECT_TRUE(a == b);
  b = u"c2";
  EXPECT_FALSE(a == b);
  EXPECT_EQ(b.getKeyRemapFunction()(), "q=2");  // a key assignment keeps the function
  // The cast selects the assignment from a character pointer. Null is ignored and the key "c2"
  // stays.
  b = static_cast<const char16_t*>(nullptr);
  EXPECT_EQ(b.getSessionKey(), u"c2");
  // Assigning a whole session copies the function too, unlike assigning a key.
  b = a;
  EXPECT_EQ(b.getKeyRemapFunction()(), "q=1");
}

TEST(DataSourceBufferRawTest, ConcatenateWithinCapacity) {
  uint8_t memory[8] = {};
  DataSourceBufferRaw window(memory, sizeof memory);
  const uint8_t five[5] = {1, 2, 3, 4, 5};
  EXPECT_TRUE(window.Concatenate(five, 5));
  EXPECT_TRUE(window.Concatenate(five, 3));  // exactly the rest
  EXPECT_EQ(window.GetSize(), 8u);
  // A piece that does not fit is refused as a whole, so the size stays 8.
  EXPECT_FALSE(window.Concatenate(five, 1));  // one byte more
  EXPECT_EQ(window.GetSize(), 8u);
  // The second call wrote its three bytes at 5, 6 and 7, so the last byte of the memory is the
  // third value.
  EXPECT_EQ(memory[7], 3);

  uint8_t other[4] = {};
  DataSourceBufferRaw small(other, sizeof other);
  // Eight bytes do not fit in four. Nothing is copied, not even the part that would fit.
  EXPECT_FALSE(small.Concatenate(window));
  EXPECT_EQ(small.GetSize(), 0u);
  EXPECT_FALSE(small.Concatenate(five, UINT64_MAX));  // no overflow of size + count

  // Clear detaches the window from its memory and does not just reset the size: buffer and
  // capacity are gone as well.
  window.Clear();
  EXPECT_EQ(window.GetBuffer(), nullptr);
  EXPECT_EQ(window.GetCapacity(), 0u);
  EXPECT_EQ(memory[0], 1);  // the caller's memory is untouched
}

TEST(DataSourceBufferTest, EmptyLocatorAndSharedBytes) {
  DataSourceBuffer buffer;
  EXPECT_TRUE(buffer.getLocator().getName().empty());
  EXPECT_EQ(buffer.getLocator().getAccount(), nullptr);
  EXPECT_EQ(buffer.getLocator().getMode(), DataSourceMode::None);
  EXPECT_EQ(buffer.getLocator().getObjectURL().getSeparator(), u"/");
  // A new buffer already has a vector, so callers can use it without a null check.
  ASSERT_NE(buffer.getBuffer(), nullptr);
  auto bytes = std::make_shared<DataSourceBuffer::Bytes>(3, 7);
  buffer.setBuffer(bytes);
  // Comparing the pointers shows that the vector is shared with the caller, not copied.
  EXPECT_EQ(buffer.getBuffer().get(), bytes.get());
}

// The buffered data source over the in-memory account.
class DataSourceBufferedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    account_ = std::dynamic_pointer_cast<MemoryAccount>(
        MemoryServiceRegistered()->getOrCreateAccount(u"mem-buffered", u"", u""));
    ASSERT_NE(account_, nullptr);
    account_->setPrefixPath(DataSourceURL(u"mem://store"));
    source_ = std::dynamic_pointer_cast<DataSourceBuffered>(
        account_->createDataSource(u"buffered", DataSourceSession(u"s")));
    ASSERT_NE(source_, nullptr);
  }
  std::shared_ptr<MemoryAccount> account_;
  std::shared_ptr<DataSourceBuffered> source_;
};

TEST_F(DataSourceBufferedTest, WritesCollectAndOneUploadAtClose) {
  ASSERT_EQ(source_->open(DataSourceURL(u"obj.bin"), DataSourceMode::Write),
            DataSourceStatus::Status_OK);
  EXPECT_EQ(source_->write(BufferOf("abc")), DataSourceStatus::Status_OK);
  EXPECT_EQ(source_->write(BufferOf("defg")), DataSourceStatus::Status_OK);
  // Three bytes and four bytes are collected in the data source, and nothing has been sent yet.
  EXPECT_EQ(source_->getBuffer()->getBuffer()->size(), 7u);
  EXPECT_EQ(account_->uploads, 0);
  EXPECT_EQ(source_->close(), DataSourceStatus::Status_OK);
  EXPECT_EQ(account_->uploads, 1);
  EXPECT_EQ(account_->objects[u"mem://store/obj.bin"], "abcdefg");
  // A second close sends nothing more.
  EXPECT_EQ(source_->close(), DataSourceStatus::Status_OK);
  EXPECT_EQ(account_->uploads, 1);
}

TEST_F(DataSourceBufferedTest, CloseAfterTheClientUploadedSendsNoEmptyUpload) {
  source_->open(DataSourceURL(u"obj.bin"), DataSourceMode::Write);
  source_->write(BufferOf("payload"));
  // The client uploads by itself, which leaves nothing pending. If close sent again, the count
  // would be 2 and an empty object could replace the payload.
  ASSERT_EQ(account_->uploadDataSource(*source_), DataSourceStatus::Status_OK);
  EXPECT_EQ(source_->close(), DataSourceStatus::Status_OK);
  EXPECT_EQ(account_->uploads, 1);
  EXPECT_EQ(account_->objects[u"mem://store/obj.bin"], "payload");
}

TEST_F(DataSourceBufferedTest, CloseReturnsTheUploadStatus) {
  account_->failUploads = true;
  source_->open(DataSourceURL(u"obj.bin"), DataSourceMode::Write);
  source_->write(BufferOf("x"));
  // The bytes outlive the failed upload, so a later close can try again. The caller has to look at
  // the status of close, since a write only collects.
  EXPECT_EQ(source_->close(), DataSourceStatus::Status_Error_Upload);
  account_->failUploads = false;
  EXPECT_EQ(source_->close(), DataSourceStatus::Status_OK);  // still pending: sent now
  EXPECT_EQ(account_->objects[u"mem://store/obj.bin"], "x");

  // Another object opened after a failed upload is sent without the unsent one's bytes.
  account_->failUploads = true;
  source_->open(DataSourceURL(u"lost.bin"), DataSourceMode::Write);
  source_->write(BufferOf("old"));
  EXPECT_EQ(source_->close(), DataSourceStatus::Status_Error_Upload);
  account_->failUploads = false;
  // Opening another object drops what was pending for the one before; otherwise "oldnew" would be
  // sent here.
  source_->open(DataSourceURL(u"next.bin"), DataSourceMode::Write);
  source_->write(BufferOf("new"));
  EXPECT_EQ(source_->close(), DataSourceStatus::Status_OK);
  EXPECT_EQ(account_->objects[u"mem://store/next.bin"], "new");
}

TEST_F(DataSourceBufferedTest, ReadModeCloseSendsNothingAndReadSharesTheVector) {
  account_->objects[u"mem://store/r.bin"] = "remote";
  source_->open(DataSourceURL(u"r.bin"), DataSourceMode::Read);
  // The read appends to what the caller's buffer already holds, so the result is "pre-remote".
  auto buffer = BufferOf("pre-");
  EXPECT_EQ(source_->read(buffer), DataSourceStatus::Status_OK);
  EXPECT_EQ(TextOf(buffer), "pre-remote");
  // After a read the data source and the caller share one vector, which is why opening for writing
  // must not go on filling it.
  EXPECT_EQ(source_->getBuffer()->getBuffer().get(), buffer->getBuffer().get());
  EXPECT_EQ(source_->close(), DataSourceStatus::Status_OK);
  EXPECT_EQ(account_->uploads, 0);

  // Opened for writing next, it collects into a vector of its own: the read object is neither
  // sent with the new one nor changed.
  source_->open(DataSourceURL(u"w.bin"), DataSourceMode::Write);
  source_->write(BufferOf("new"));
  EXPECT_EQ(source_->close(), DataSourceStatus::Status_OK);
  EXPECT_EQ(account_->objects[u"mem://store/w.bin"], "new");
  EXPECT_EQ(TextOf(buffer), "pre-remote");
}

TEST_F(DataSourceBufferedTest, ReadWithoutABufferFails) {
  account_->objects[u"mem://store/r.bin"] = "remote";
  source_->open(DataSourceURL(u"r.bin"), DataSourceMode::Read);
  EXPECT_EQ(source_->read(nullptr), DataSourceStatus::Status_Error);
  // The missing buffer is noticed before any transfer starts.
  EXPECT_EQ(account_->downloads, 0);
}

TEST(DataSourceBufferedWithoutAccountTest, CloseAndReadFail) {
  class Bare : public DataSourceBuffered {
   public:
    // Without an account there is nowhere to send to or read from, while opening still works.
    Bare() : DataSourceBuffered(nullptr, DataSourceSession()) {}
  } bare;
  EXPECT_EQ(bare.open(DataSourceURL(u"x"), DataSourceMode::Write), DataSourceStatus::Status_OK);
  // In write mode close needs the account even though nothing was written, so it reports an error
  // and does not pass over it.
  EXPECT_EQ(bare.close(), DataSourceStatus::Status_Error);
  EXPECT_EQ(bare.read(BufferOf("")), DataSourceStatus::Status_Error);
  EXPECT_EQ(bare.write(nullptr), DataSourceStatus::Status_Error);
  DataSourceRange range;
  // Unlike read, the range call of this class succeeds without an account, so its status alone
  // does not show that bytes arrived.
  EXPECT_EQ(bare.readRange(range), DataSourceStatus::Status_OK);
  EXPECT_FALSE(bare.isFromCache());
  EXPECT_EQ(bare.getCacheDataSource(), nullptr);
  EXPECT_EQ(bare.getSize(), 0u);
}

}  // namespace
