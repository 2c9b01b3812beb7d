/*
 * Exercises the path-text half of KvFileName with literal inputs and creates no files. FixPathName
 * comes first, because the setters, the member BuildName and AppendToPath store what it would
 * give, and later expectations build on its results. The tests then split names into device,
 * directory, basename and extension, put such parts together again, and check the smaller edits,
 * relative paths and file URIs. Many cases sit directly on either side of a length limit: 248, 260
 * or 1040 characters.
 */
#include <kovrane/base/file_name.h>

#include <gtest/gtest.h>

#include <string>

#include <kovrane/base/string_utilities.h>

namespace {

using std::u16string;

// Gives a run of exact length, so that a test can place a path on the last accepted or first
// refused size.
u16string Repeat(char16_t c, size_t n) { return u16string(n, c); }

// ---- Normalisation

struct FixCase {
  const char16_t* text;
  // Whether a trailing separator survives: `C:\a\` stays as it is with true and becomes `C:\a`
  // with false.
  bool keep;
  const char16_t* expected;  // null: BadPath
};

TEST(FixPathNameTest, NormalisesSeparatorsDotsAndBlanks) {
  // A surplus `..` depends on the kind of root. `C:\a\..\..\b` gives `C:\b` because the root
  // absorbs the second step up, while the drive-relative `C:a\..\..\b` has no root to stop at and
  // gives `C:..\b`. A relative text that cancels out completely, such as `a\..`, becomes `.` and
  // not an empty name.
  const FixCase cases[] = {
      {u"C:/a//b/./c/../d", true, u"C:\\a\\b\\d"},
      {u"  C:\\x \t", true, u"C:\\x"},
      {u"\\\\server\\share\\x", true, u"\\\\server\\share\\x"},
      {u"\\\\\\\\server\\share", true, u"\\\\server\\share"},
      {u"C:\\a\\\\\\b", true, u"C:\\a\\b"},
      {u"C:\\a\\", false, u"C:\\a"},
      {u"C:\\a\\", true, u"C:\\a\\"},
      {u"\\\\", false, u"\\"},
      {u"\\", false, u"\\"},
      {u"..\\..\\a\\.\\b", true, u"..\\..\\a\\b"},
      {u".\\.hidden\\x", true, u".\\.hidden\\x"},
      {u"..a\\..\\b", true, u"b"},
      {u"a\\..\\..\\b", true, u"..\\b"},
      {u"a\\..", true, u"."},
      {u"C:\\a\\..\\..\\b", true, u"C:\\b"},
      {u"C:a\\..\\..\\b", true, u"C:..\\b"},
      {u"/tmp/x/", false, u"\\tmp\\x"},
      {u"\\\\srv\\share\\a\\..\\b", true, u"\\\\srv\\share\\b"},
      {u"\\\\?\\C:\\a\\..\\b", true, u"\\\\?\\C:\\b"},
      {u"\"C:\\a b\\x\"", true, u"\"C:\\a b\\x\""},
      {u"\"\\\\\\\\x", true, u"\"\\\\\\x"},
      {u"C:\\a\\ \\", false, u"C:\\a"},
      {nullptr, true, nullptr},
      {u"", true, nullptr},
      {u" \t\r\n ", true, nullptr},
  };
  for (const FixCase& c : cases) {
    // The preset value shows that a refused text leaves the output untouched and does not clear
    // it.
    WString out = u"unchanged";
    const KvFileNameStatus status = KvFileName::FixPathName(out, c.text, c.keep);
    const u16string shown = c.text ? c.text : u"(null)";
    if (c.expected == nullptr) {
      EXPECT_EQ(status, KvFileNameStatus::BadPath);
      EXPECT_EQ(out, u"unchanged");
    } else {
      EXPECT_EQ(status, KvFileNameStatus::Ok);
      EXPECT_EQ(out, c.expected) << std::string(shown.begin(), shown.end());
    }
  }
}

// The limit applies to relative texts and counts characters without the terminator: 259 is the
// longest accepted and 260 is refused.
TEST(FixPathNameTest, RelativeTextsMustBeShorterThan260) {
  WString out;
  EXPECT_EQ(KvFileName::FixPathName(out, Repeat(u'a', 260).c_str(), true),
            KvFileNameStatus::BadPath);
  EXPECT_EQ(KvFileName::FixPathName(out, Repeat(u'a', 259).c_str(), true), KvFileNameStatus::Ok);
  EXPECT_EQ(out.size(), 259u);
  // Absolute names have no limit.
  EXPECT_EQ(KvFileName::FixPathName(out, (u"C:\\" + Repeat(u'a', 5000)).c_str(), true),
            KvFileNameStatus::Ok);
}

TEST(FixPathNameTest, LongAbsolutePathsGetThePrefix) {
  WString out;
  // 247 characters: no prefix.
  const u16string p247 = u"C:\\" + Repeat(u'a', 244);
  // Three characters of root and 244 of name make 247, the longest drive path that stays without
  // the prefix.
  ASSERT_EQ(KvFileName::FixPathName(out, p247.c_str(), true), KvFileNameStatus::Ok);
  EXPECT_EQ(out, p247);

  // 248 characters: prefix, and at 252 still canonicalised.
  const u16string p248 = u"C:\\aaa\\.\\" + Repeat(u'b', 239);
  // Nine characters up to the second separator after `aaa` plus 239 make 248, the first length
  // that gets the prefix. The assertion guards this sum, since a literal one character shorter
  // would test the other side of the limit.
  ASSERT_EQ(p248.size(), 248u);
  ASSERT_EQ(KvFileName::FixPathName(out, p248.c_str(), true), KvFileNameStatus::Ok);
  // The prefix adds four characters and the removed `.\` takes two away, so the result has 250.
  EXPECT_EQ(out, u"\\\\?\\C:\\aaa\\" + Repeat(u'b', 239));

  // 300 characters: not canonicalised.
  const u16string p300 = u"C:\\x\\.\\" + Repeat(u'c', 293);
  ASSERT_EQ(KvFileName::FixPathName(out, p300.c_str(), true), KvFileNameStatus::Ok);
  // The `\.\` is still there: at this length the prefix is put in front and the components are
  // left as they were.
  EXPECT_EQ(out, u"\\\\?\\" + p300);

  // A rooted path without a drive cannot carry the prefix.
  const u16string rooted = u"\\tmp\\" + Repeat(u'd', 300);
  ASSERT_EQ(KvFileName::FixPathName(out, rooted.c_str(), true), KvFileNameStatus::Ok);
  EXPECT_EQ(out, rooted);
}

TEST(FixPathNameTest, LongSharePathsGetTheUncPrefixWhicheverSeparatorsTheyUse) {
  const u16string name = Repeat(u'e', 280);
  // Each spelling below has 14 + 280 = 294 characters, too long to be canonicalised, so the `.`
  // component stays. Separators are converted all the same, and the two leading ones give way to
  // `\\?\UNC\`.
  const u16string expected = u"\\\\?\\UNC\\srv\\share\\.\\" + name;
  for (const u16string& text :
       {u"\\\\srv\\share\\.\\" + name, u"//srv/share/./" + name, u"\\/srv/share\\.\\" + name}) {
    WString out;
    ASSERT_EQ(KvFileName::FixPathName(out, text.c_str(), true), KvFileNameStatus::Ok);
    EXPECT_EQ(out, expected);
  }
  // An already prefixed text keeps its form.
  WString again;
  // Adding the prefix again would produce a path that names something else, so a text that has it
  // must come back unchanged.
  ASSERT_EQ(KvFileName::FixPathName(again, expected.c_str(), true), KvFileNameStatus::Ok);
  EXPECT_EQ(again, expected);
}

TEST(FixPathNameTest, NormalisingTwiceGivesWhatOnceGave) {
  // The long relative entries have to stay below 260 themselves, or they would be refused:
  // `a\..\C:\` with 248 more characters is 256 long.
  const u16string texts[] = {u"C:/a//b/./c/../d/", u"..\\..\\x\\..\\..", u"\"\\\\\\..\\y",
                             u"a\\..\\ \\b ", u"x:..\\.\\..", u"\\\\?\\UNC\\s\\t\\..",
                             u"C:\\a\\ \\..", u" .\\a\\..\\..\\ b", u"\\\\s\\..\\..\\x",
                             // Relative texts whose canonical form is a long drive path.
                             u"a\\..\\C:\\" + Repeat(u'b', 248), u"a/../ C:" + Repeat(u'b', 247),
                             u".:\\..\\" + Repeat(u'b', 250),
                             // A quoted drive text long enough to get the prefix.
                             u"\":\\\\" + Repeat(u'b', 250)};
  for (const u16string& text : texts) {
    for (bool keep : {false, true}) {
      WString once, twice;
      ASSERT_EQ(KvFileName::FixPathName(once, text.c_str(), keep), KvFileNameStatus::Ok);
      // If the prefix were chosen from the input text alone, the first pass would miss it for a
      // relative text that turns into a long drive path, and this second pass would add it.
      ASSERT_EQ(KvFileName::FixPathName(twice, once.c_str(), keep), KvFileNameStatus::Ok);
      EXPECT_EQ(twice, once);
    }
  }
}

// The drive appears only after `a\..` has cancelled out. The canonical path then has 3 + 248 = 251
// characters, so the prefix must be decided on the result and not on how the text began.
TEST(FixPathNameTest, ARelativeTextThatBecomesALongDrivePathGetsThePrefix) {
  WString out;
  const u16string name = Repeat(u'b', 248);
  ASSERT_EQ(KvFileName::FixPathName(out, (u"a\\..\\C:\\" + name).c_str(), true),
            KvFileNameStatus::Ok);
  EXPECT_EQ(out, u"\\\\?\\C:\\" + name);
  // Shorter than the threshold: no prefix, as for the same text given absolute.
  ASSERT_EQ(KvFileName::FixPathName(out, u"a\\..\\C:\\x", true), KvFileNameStatus::Ok);
  EXPECT_EQ(out, u"C:\\x");
}

// ---- Setters

TEST(KvFileNameTest, SettersDropTheFilePrefix) {
  KvFileName name;
  // How many slashes go with the prefix depends on what follows: a drive loses all three, the
  // rooted `/tmp/x` keeps one, and a share written with four keeps two.
  EXPECT_EQ(name.SetName(u"file:///C:/x"), u"C:\\x");
  EXPECT_EQ(name.GetUri(), "file:///C:/x");
  EXPECT_EQ(name.SetName(u"file:////srv/share/x"), u"\\\\srv\\share\\x");
  EXPECT_EQ(name.GetUri(), "file:////srv/share/x");
  EXPECT_EQ(name.SetName(u"file:///tmp/x"), u"\\tmp\\x");
  // The literal is split because a hex escape takes as many hex digits as follow it; without the
  // break, `\x9f` would swallow the `e` of the next letters.
  EXPECT_EQ(name.SetNameUtf8("C:/Gr\xc3\xbc\xc3\x9f"
                             "e/a.txt"),
            u"C:\\Grüße\\a.txt");
  EXPECT_EQ(name.SetNameA("C:/plain/a.txt"), u"C:\\plain\\a.txt");
  // The constructors normalise in the same way as the setters.
  EXPECT_EQ(KvFileName("file:///C:/y", KovraneCharEncoding::Utf8), u"C:\\y");
  EXPECT_EQ(KvFileName("C:/z", true), u"C:\\z");
}

// Members differ here from the static FixPathName, which leaves its output alone: a refused text
// clears the name, so the old path cannot pass for the new one.
TEST(KvFileNameTest, ARefusedTextLeavesTheNameEmpty) {
  const u16string longRelative = Repeat(u'r', 260);
  for (const char16_t* text :
       {static_cast<const char16_t*>(nullptr), u"", u"   ", longRelative.c_str()}) {
    KvFileName name;
    // Starting from a filled name makes the emptiness checked next the work of the refused call.
    name.SetName(u"C:\\old\\file.txt");
    EXPECT_TRUE(name.SetName(text).empty());
  }
  KvFileName name;
  name.SetName(u"C:\\old");
  EXPECT_TRUE(name.SetNameUtf8(nullptr).empty());
  name.SetName(u"C:\\old");
  EXPECT_TRUE(name.BuildName(nullptr, nullptr, nullptr, nullptr).empty());
  name.SetName(u"x");
  // One character, a separator and 260 more make a relative text beyond the limit, so the name is
  // emptied and does not keep `x`.
  EXPECT_TRUE(name.AppendToPath(longRelative.c_str()).empty());
}

TEST(KvFileNameTest, QuotedPathsKeepTheirQuotesUntilRemoved) {
  KvFileName name;
  name.SetName(u"\"C:\\Program Files\\x.exe\"");
  EXPECT_EQ(name, u"\"C:\\Program Files\\x.exe\"");
  // The quote stands where the drive letter would be, so the quoted form does not count as
  // absolute.
  EXPECT_FALSE(name.IsAbsolutePath());
  EXPECT_EQ(name.RemoveQuotes(), u"C:\\Program Files\\x.exe");
  // A second call finds no quotes and changes nothing, so callers need not track whether they were
  // removed.
  EXPECT_EQ(name.RemoveQuotes(), u"C:\\Program Files\\x.exe");
  // Unlike SetName, assign stores the text without normalising it. A leading quote goes even
  // without a closing partner, and a lone quote leaves an empty name.
  name.assign(u"\"only-leading");
  EXPECT_EQ(name.RemoveQuotes(), u"only-leading");
  name.assign(u"\"");
  EXPECT_EQ(name.RemoveQuotes(), u"");
}

// ---- Parts

TEST(KvFileNameTest, ParseNameSplitsIntoFourParts) {
  // The outputs start filled, so the later empty results prove that parts missing from the text
  // are cleared.
  WString device = u"d", directory = u"d", basename = u"b", extension = u"e";
  // The extension begins after the last dot, so `b.tar.gz` gives `b.tar` and `gz`. The colon and
  // that dot belong to no part, whereas the directory keeps its separators at both ends.
  KvFileName::ParseName(&device, &directory, &basename, &extension, u"C:\\a\\b.tar.gz");
  EXPECT_EQ(device, u"C");
  EXPECT_EQ(directory, u"\\a\\");
  EXPECT_EQ(basename, u"b.tar");
  EXPECT_EQ(extension, u"gz");

  KvFileName::ParseName(&device, &directory, &basename, &extension, u"noext");
  EXPECT_EQ(device, u"");
  EXPECT_EQ(directory, u"");
  EXPECT_EQ(basename, u"noext");
  EXPECT_EQ(extension, u"");

  // A share path has no device; server and share are part of the directory. Null outputs are parts
  // the caller does not want.
  KvFileName::ParseName(&device, &directory, nullptr, nullptr, u"\\\\srv\\share\\x.txt");
  EXPECT_EQ(device, u"");
  EXPECT_EQ(directory, u"\\\\srv\\share\\");

  // Null or empty paths touch nothing; a part that does not fit empties all four.
  basename = u"kept";
  KvFileName::ParseName(nullptr, nullptr, &basename, nullptr, nullptr);
  KvFileName::ParseName(nullptr, nullptr, &basename, nullptr, u"");
  EXPECT_EQ(basename, u"kept");
  directory = u"x";
  // The directory `\dir\` would fit by itself, but the 260-character basename does not, and a
  // half-filled set of parts would name another file.
  KvFileName::ParseName(nullptr, &directory, &basename, nullptr,
                        (u"C:\\dir\\" + Repeat(u'n', 260)).c_str());
  EXPECT_EQ(directory, u"");
  EXPECT_EQ(basename, u"");
}

TEST(KvFileNameTest, ParseNameNoClearKeepsWhatIsMissing) {
  WString device = u"D", directory = u"\\keep\\", basename = u"b", extension = u"ext";
  // Only the parts found in the text are written. `name` has just a basename, so the other three
  // keep the caller's values, where ParseName would have emptied them.
  KvFileName::ParseNameNoClear(&device, &directory, &basename, &extension, u"name");
  EXPECT_EQ(device, u"D");
  EXPECT_EQ(directory, u"\\keep\\");
  EXPECT_EQ(basename, u"name");
  EXPECT_EQ(extension, u"ext");
}

TEST(KvFileNameTest, PartGetters) {
  KvFileName name;
  name.SetName(u"C:\\a\\b.txt");
  EXPECT_EQ(name.GetDevice(), u"C");
  EXPECT_EQ(name.GetExtension(), u"txt");
  EXPECT_EQ(name.GetFileNameWithoutExtension(), u"b");
  // The directory name keeps drive and trailing separator, so a file name can be put directly
  // behind it.
  EXPECT_EQ(name.GetDirectoryName(), u"C:\\a\\");
  EXPECT_EQ(name.GetDirectoryWithoutDevice(), u"\\a\\");
  EXPECT_EQ(KvFileName::GetDirectoryName(u"C:/a/b.txt"), u"C:\\a\\");
  EXPECT_EQ(KvFileName::GetDirectoryWithoutDevice(u"C:\\a\\b.txt"), u"\\a\\");
  EXPECT_EQ(KvFileName::GetExtension(u"x.y.z"), u"z");
  EXPECT_EQ(KvFileName::GetDevice(nullptr), u"");
  // A bare file name gives an empty directory, not `.` or the working folder.
  EXPECT_EQ(KvFileName::GetDirectoryName(u"file.txt"), u"");
  EXPECT_EQ(KvFileName(KvFileName::PartDeviceAndDirectory, u"C:\\a\\b.txt"), u"C:\\a\\");
  EXPECT_EQ(KvFileName(KvFileName::PartBasenameAndExtension, u"C:\\a\\b.txt"), u"b.txt");
}

TEST(KvFileNameTest, FolderTextHasNoLengthLimit) {
  const std::u16string deep = u"C:\\" + std::u16string(1100, u'd') + u"\\";
  struct Case {
    std::u16string path;
    std::u16string withSeparator;
    std::u16string without;
  };
  // The text is cut at its last separator and otherwise left as it is, so `C:/a/b.txt` keeps its
  // slashes. Without the separator, `C:\b.txt` gives `C:` and `\b.txt` gives nothing, which means
  // the root can no longer be told from a missing folder.
  const Case cases[] = {
      {u"C:\\a\\b.txt", u"C:\\a\\", u"C:\\a"},
      {u"C:/a/b.txt", u"C:/a/", u"C:/a"},
      {u"C:\\b.txt", u"C:\\", u"C:"},
      {u"\\b.txt", u"\\", u""},
      {u"C:\\a\\", u"C:\\a\\", u"C:\\a"},
      {u"b.txt", u"", u""},
      {u"", u"", u""},
      {deep + u"f.txt", deep, deep.substr(0, deep.size() - 1)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KvFileName::GetFolderText(c.path, true), c.withSeparator);
    EXPECT_EQ(KvFileName::GetFolderText(c.path, false), c.without);
  }
  // Where the parts of a name give no directory, the text still has one.
  EXPECT_EQ(KvFileName::GetDirectoryName((deep + u"f.txt").c_str()), u"");
}

// Paths already in normal form are split as they stand; the same path behind a leading blank
// goes through normalisation first. Both roads give the same parts, and a directory name that
// the normalising composition gives.
TEST(KvFileNameTest, QueriesOfNormalAndUnnormalisedTextsAgree) {
  // This folder has 244 characters, so `e.plx` below it makes 249, just past the 248 where
  // normalising adds the prefix. The two longest entries have 280 and 303 characters.
  const u16string longDir = u"C:\\" + Repeat(u'd', 240) + u"\\";
  const u16string paths[] = {u"C:\\a\\b.plx",
                             u"C:\\a \\ b\\c.kmx",
                             u"C:\\a.\\b",
                             u"C:\\a\\...\\b.zfa",
                             u"C:\\a\\.hidden",
                             u"\\\\srv\\share\\x.kmx",
                             u"\\\\srv\\",
                             u"\\\\srv",
                             u"\\\\?\\C:\\x\\y.zfa",
                             u"\\\\.\\pipe\\x",
                             u"C:a\\b",
                             u"C:",
                             u"\\",
                             u"\\\\",
                             u"a\\b\\",
                             u"a.b\\c",
                             u"x",
                             u"..\\a\\b",
                             u".\\a",
                             u"C:\\a\\..\\b",
                             u"C:/a//b.plx",
                             u"\"C:\\q\\r.plx\"",
                             u"C:\\a\\b\\ ",
                             u"file:///C:/a/b.plx",
                             longDir + u"e.plx",
                             longDir + Repeat(u'f', 30) + u"\\g.plx",
                             u"C:\\" + Repeat(u'n', 300)};
  for (const u16string& path : paths) {
    Utf8String shown;
    KvStringUtilities::WCharToUtf8(shown, path.c_str());
    SCOPED_TRACE(shown);
    const u16string blank = u" " + path;
    WString d1, r1, b1, e1, d2, r2, b2, e2;
    KvFileName::ParseName(&d1, &r1, &b1, &e1, path.c_str());
    KvFileName::ParseName(&d2, &r2, &b2, &e2, blank.c_str());
    EXPECT_EQ(d1, d2);
    EXPECT_EQ(r1, r2);
    EXPECT_EQ(b1, b2);
    EXPECT_EQ(e1, e2);
    EXPECT_EQ(KvFileName::GetExtension(path.c_str()), e1);
    EXPECT_EQ(KvFileName::GetFileNameWithoutExtension(path.c_str()), b1);
    EXPECT_EQ(KvFileName::GetDevice(path.c_str()), d1);
    KvFileName directory, withoutDevice;
    // The expected directory is composed from the parsed parts by the member BuildName, which
    // normalises, so the getters are checked against a second route and not against a table.
    directory.BuildName(d1.c_str(), r1.c_str(), nullptr, nullptr);
    withoutDevice.BuildName(nullptr, r1.c_str(), nullptr, nullptr);
    EXPECT_EQ(KvFileName::GetDirectoryName(path.c_str()), directory);
    EXPECT_EQ(KvFileName::GetDirectoryName(blank.c_str()), directory);
    EXPECT_EQ(KvFileName::GetDirectoryWithoutDevice(path.c_str()), withoutDevice);
    KvFileName name;
    // SetName would normalise the text first; assign lets the member getters meet the same raw
    // text as the static ones.
    name.assign(path);
    EXPECT_EQ(name.GetDirectoryName(), directory);
    EXPECT_EQ(name.GetExtension(), e1);
  }
}

// The static form joins parts without normalising them. It takes the first character of the
// device, and adds a separator after the directory or a dot before the extension only where one is
// missing.
TEST(KvFileNameTest, BuildNameComposesParts) {
  WString out = u"old";
  KvFileName::BuildName(out, u"C", u"\\a", u"b", u"txt");
  EXPECT_EQ(out, u"C:\\a\\b.txt");
  KvFileName::BuildName(out, u"Cx", u"\\a/", u"b", u".txt");
  EXPECT_EQ(out, u"C:\\a/b.txt");
  KvFileName::BuildName(out, nullptr, nullptr, u"b", nullptr);
  EXPECT_EQ(out, u"b");
  // Drive and colon, the 1036 characters of the directory and the added separator make 1039, the
  // longest result that fits. One more character empties the output instead of cutting it short.
  KvFileName::BuildName(out, u"C", (u"\\" + Repeat(u'd', 1035)).c_str(), nullptr, nullptr);
  EXPECT_EQ(out.size(), 1039u);
  KvFileName::BuildName(out, u"C", (u"\\" + Repeat(u'd', 1036)).c_str(), nullptr, nullptr);
  EXPECT_EQ(out, u"");

  KvFileName name;
  // The member form normalises what it has composed, which is why the doubled and forward slashes
  // are gone here but `\a/` survived above.
  EXPECT_EQ(name.BuildName(u"C", u"/a//b/", u"c", u"d"), u"C:\\a\\b\\c.d");
}

TEST(KvFileNameTest, BuildEntryNameFormsOnlyTheEntrysOwnPath) {
  const u16string deep = u"C:\\" + Repeat(u'd', 1030);  // 1033 characters
  // This folder already has the prefix and 247 characters. The joined path passes the threshold
  // and must not be prefixed twice.
  const u16string prefixed = u"\\\\?\\C:\\" + Repeat(u'p', 240);
  const struct {
    u16string folder;
    // The path is refused if normalising would change the name. ` lead.plx` works below a folder,
    // where its blank lies inside the text, but on its own it would be trimmed to `lead.plx`,
    // another file.
    u16string name;
    u16string expected;  // empty: the path cannot be formed
  } cases[] = {
      {u"C:\\d", u"x.plx", u"C:\\d\\x.plx"},
      {u"C:\\d\\", u"x.plx", u"C:\\d\\x.plx"},
      {u"C:\\", u"x", u"C:\\x"},
      {u"", u"x.plx", u"x.plx"},
      {u"\\tmp\\d", u" lead.plx", u"\\tmp\\d\\ lead.plx"},
      {u"C:\\" + Repeat(u'a', 250), u"x", u"\\\\?\\C:\\" + Repeat(u'a', 250) + u"\\x"},
      {prefixed, u"x", prefixed + u"\\x"},
      {deep, u"abcde", u"\\\\?\\" + deep + u"\\abcde"},  // composed in 1039 characters: fits
      {deep, u"abcdef", u""},                            // 1040: too long for a built name
      {deep + u"\\" + Repeat(u'e', 10), u"x", u""},
      {u"C:\\d", u"trailing.plx ", u""},  // normalising would name another file
      {u"C:\\d", u"  ", u""},
      {u"", u" lead.plx", u""},
      {u"C:\\d", u"", u""},
  };
  for (const auto& c : cases) {
    // The folder is cut to 40 characters because some of them have more than a thousand.
    SCOPED_TRACE(std::string(c.folder.begin(), c.folder.end()).substr(0, 40));
    KvFileName out;
    // The old text must be gone after a failure too, since the expected result is then empty.
    out.assign(u"stale");
    EXPECT_EQ(KvFileName::BuildEntryName(out, c.folder.c_str(), c.name.c_str()),
              !c.expected.empty());
    EXPECT_EQ(out, c.expected);
  }
}

TEST(KvFileNameTest, OverrideAndSupplyParts) {
  KvFileName name;
  name.SetName(u"C:\\a\\b.txt");
  // Parts present in the argument win and the rest stay: `D:\x\` replaces device and directory,
  // and `b.txt` is kept.
  EXPECT_EQ(name.OverrideNameParts(u"D:\\x\\"), u"D:\\x\\b.txt");
  name.SetName(u"b");
  // Here the name's own parts win and only gaps are filled: `b` stays, while drive, folder and
  // `.log` come from the default.
  EXPECT_EQ(name.SupplyDefaultNameParts(u"C:\\dir\\default.log"), u"C:\\dir\\b.log");
}

// ---- Appending and small operations

TEST(KvFileNameTest, Appending) {
  KvFileName name;
  name.SetName(u"C:\\a");
  EXPECT_EQ(name.AppendToPath(u"b"), u"C:\\a\\b");
  EXPECT_EQ(name.AppendToPath(nullptr), u"C:\\a\\b");
  // The joined text is normalised as a whole, so `..` removes the `b` appended before, and the
  // trailing slash is kept as a separator.
  EXPECT_EQ(name.AppendToPath(u"..\\c/"), u"C:\\a\\c\\");
  EXPECT_EQ(name.Combine({u"d", u"e.txt"}), u"C:\\a\\c\\d\\e.txt");

  WString path = u"C:\\a";
  KvFileName::AppendToPath(path, u"x");
  EXPECT_EQ(path, u"C:\\a\\x");
  path = u"rel";
  // On refusal the static form leaves the path as it was, whereas the member form clears its name.
  KvFileName::AppendToPath(path, Repeat(u'r', 300).c_str());
  EXPECT_EQ(path, u"rel");

  name.SetName(u"C:\\f.");
  // A dot that already ends the name is reused. A dot in the argument is not examined, so `.txt`
  // behind `C:\f` gives two.
  EXPECT_EQ(name.AppendExtension(u"txt"), u"C:\\f.txt");
  name.clear();
  EXPECT_EQ(name.AppendExtension(u"txt"), u".txt");
  name.SetName(u"C:\\f");
  EXPECT_EQ(name.AppendExtension(u".txt"), u"C:\\f..txt");

  name.clear();
  EXPECT_EQ(name.AppendSeparator(), u"\\");
  // The separator is added only if the text does not already end in one, so repeating the call is
  // harmless.
  EXPECT_EQ(name.AppendSeparator(), u"\\");
}

TEST(KvFileNameTest, PopDir) {
  const struct {
    const char16_t* before;
    const char16_t* after;
  } cases[] = {
      {u"C:\\a\\b", u"C:\\a"}, {u"C:\\a\\b\\", u"C:\\a"}, {u"C:\\a", u"C:"}, {u"C:\\", u""},
      {u"name", u""},          {u"\\name", u""},          {u"", u""},
  };
  // The results are those of dropping one trailing separator and then cutting at the last one
  // left: `C:\a\b\` and `C:\a\b` both give `C:\a`. With no separator left the name becomes empty,
  // so a loop that climbs by PopDir ends there.
  for (const auto& c : cases) {
    KvFileName name;
    name.assign(c.before);
    EXPECT_EQ(name.PopDir(), c.after);
  }
}

TEST(KvFileNameTest, IsAbsolutePath) {
  // Only the form of the text counts. `C:x` is accepted although Windows resolves it against the
  // drive's current folder, and a drive with nothing behind it is not.
  const struct {
    const char16_t* text;
    bool absolute;
  } cases[] = {{u"C:\\x", true}, {u"\\x", true},   {u"C:x", true},
               {u"C:", false},   {u"x\\y", false}, {u"", false}};
  for (const auto& c : cases) {
    KvFileName name;
    name.assign(c.text);
    EXPECT_EQ(name.IsAbsolutePath(), c.absolute);
  }
}

TEST(KvFileNameTest, Abbreviate) {
  KvFileName name;
  name.assign(u"C:\\abc\\def\\ghi.txt");
  // The full text has 18 characters. Leading folders are dropped whole while that is enough: 15
  // characters remain for a limit of 16, and 11 for 12. For 10 the file name itself is cut from
  // the left. The name is not modified, so each call starts from the full text.
  EXPECT_EQ(name.Abbreviate(12), u"...\\ghi.txt");
  EXPECT_EQ(name.Abbreviate(10), u"...hi.txt");
  EXPECT_EQ(name.Abbreviate(16), u"...\\def\\ghi.txt");
  EXPECT_EQ(name.Abbreviate(18), name);
  // A limit of 4 is too small for a useful short form, and the name comes back whole.
  EXPECT_EQ(name.Abbreviate(4), name);
}

// ---- Relative paths

TEST(KvFileNameTest, FindRelativePath) {
  WString out;
  // The common part is `C:\a\`; the one base folder left, `b`, becomes one `..`.
  KvFileName::FindRelativePath(out, u"C:\\a\\c\\f.txt", u"C:\\a\\b\\");
  EXPECT_EQ(out, u"..\\c\\f.txt");
  // No relative path leads from one drive to another, so the target is returned as it is.
  KvFileName::FindRelativePath(out, u"D:\\a\\f.txt", u"C:\\a\\");
  EXPECT_EQ(out, u"D:\\a\\f.txt");
  // Folders are compared without regard to letter case.
  KvFileName::FindRelativePath(out, u"c:\\A\\f.txt", u"C:\\a\\");
  EXPECT_EQ(out, u"f.txt");
  // A base without a trailing separator ends in a file name, which is ignored.
  KvFileName::FindRelativePath(out, u"C:\\a\\b\\c\\f.txt", u"C:\\a\\base.txt");
  EXPECT_EQ(out, u"b\\c\\f.txt");
}

TEST(KvFileNameTest, ResolveRelativePath) {
  WString out;
  // The first `..` leaves `a` and the second stops at the root.
  EXPECT_EQ(KvFileName::ResolveRelativePath(out, u"..\\..\\x.txt", u"C:\\a\\"),
            KovraneStatus::SUCCESS);
  EXPECT_EQ(out, u"C:\\x.txt");
  KvFileName::ResolveRelativePath(out, u".\\b\\c.txt", u"C:\\a\\");
  EXPECT_EQ(out, u"C:\\a\\b\\c.txt");
  // A leading separator does not restart at the root of the drive; the text is still joined below
  // the base.
  KvFileName::ResolveRelativePath(out, u"\\x", u"C:\\a\\");
  EXPECT_EQ(out, u"C:\\a\\x");
  // A text with its own drive is taken as it stands, even without a root behind the colon.
  KvFileName::ResolveRelativePath(out, u"D:y.txt", u"C:\\a\\");
  EXPECT_EQ(out, u"D:y.txt");
}

// ---- Conversions and URIs

TEST(KvFileNameTest, Conversions) {
  KvFileName name;
  name.SetName(u"C:\\a b\\x.txt");
  EXPECT_EQ(name.GetNameUtf8(), "C:\\a b\\x.txt");
  // The URI is not percent-encoded, so the blank stays a blank.
  EXPECT_EQ(name.GetUri(), "file:///C:/a b/x.txt");
  char buffer[260];
  EXPECT_STREQ(name.GetNameA(buffer), "C:\\a b\\x.txt");
  char small[5];
  // Five bytes hold four characters and the terminator; a longer name is cut and still terminated.
  EXPECT_STREQ(name.GetNameA(small, sizeof small), "C:\\a");
  EXPECT_EQ(KvFileName().GetUri(), "file:///");

  const u16string longShare = u"\\\\srv\\share\\" + Repeat(u'l', 300);
  name.SetName(longShare.c_str());
  // The stored name has the `\\?\UNC\` prefix because of its 312 characters, and the URI must not
  // show it.
  EXPECT_EQ(name.GetUri(), "file:////srv/share/" + std::string(300, 'l'));
}

TEST(KvFileNameTest, ParseFileUri) {
  // The scheme is matched without regard to case, and escapes are decoded as UTF-8. A host becomes
  // the server of a share, except `localhost`, which is dropped. `%00` stays undecoded, because a
  // real null character would end the path early for code that reads it as a C string.
  const struct {
    const char16_t* uri;
    const char16_t* path;
  } cases[] = {
      {u"file:///C:/a%20b/x.txt", u"C:\\a b\\x.txt"},
      {u"FILE:///C:/x", u"C:\\x"},
      {u"file:////srv/share/x", u"\\\\srv\\share\\x"},
      {u"file://srv/share/x", u"\\\\srv\\share\\x"},
      {u"file://localhost/C:/x", u"C:\\x"},
      {u"file:///tmp/%C3%BC", u"\\tmp\\ü"},
      {u"file:///tmp/a%00b", u"\\tmp\\a%00b"},
      {u"http://host/x", u""},
      {u"", u""},
      {nullptr, u""},
  };
  for (const auto& c : cases) EXPECT_EQ(KvStringUtilities::ParseFileURI(c.uri, nullptr), c.path);
}

}  // namespace
