#include "bridge_assign/dms_locator/dms_locator.h"

#include <climits>

#include "bridge_assign/text/text_helpers.h"
#include "client_fixture.h"

namespace client_test {
namespace {

std::string DocPrp(int vault, int document, const std::string& fileName) {
  return "<?xml version=\"1.0\"?>\n<Root><ZnDoc VaultID=\"" + std::to_string(vault) +
         "\" DocumentID=\"" + std::to_string(document) + "\" FileName=\"" + fileName +
         "\"/></Root>\n";
}

std::string RefsPrp(const std::vector<std::pair<int, int>>& references) {
  std::string text = "<?xml version=\"1.0\"?>\n<References>\n";
  for (auto [vault, document] : references)
    text += "  <Reference VaultID=\"" + std::to_string(vault) + "\" DocID=\"" +
            std::to_string(document) + "\"/>\n";
  return text + "</References>\n";
}

class DmsLocatorTest : public ClientTest {
 protected:
  void Stage(int vault, int document, const std::string& fileName,
             const std::vector<std::pair<int, int>>& references) {
    const std::string folder = std::to_string(vault) + "_" + std::to_string(document) + "/";
    WriteFile(folder + "doc.prp", DocPrp(vault, document, fileName));
    WriteFile(folder + "refs.prp", RefsPrp(references));
    WriteFile(folder + fileName, "content");
  }
  DNVFileLocator m_locator;
};

TEST_F(DmsLocatorTest, ReadsByKeyThenServesBothLookupsFromTheCache) {
  Stage(12, 345, "a.plx", {{1, 7}, {2, 0}});
  IDmsFileLocator::DmsInfo info;
  ASSERT_EQ(m_locator.GetDocumentInfo(info, {12, 345}, Win()), KovraneStatus::SUCCESS);
  const WString file = Win("12_345") + u"\\a.plx";
  EXPECT_EQ(info.vaultId, 12);
  EXPECT_EQ(info.documentId, 345);
  EXPECT_EQ(info.fileName, file);
  ASSERT_EQ(info.references.size(), 2u);
  EXPECT_EQ(info.references[0].vaultId, 1);
  EXPECT_EQ(info.references[0].documentId, 7);
  EXPECT_EQ(info.references[1].vaultId, 2);
  EXPECT_TRUE(m_log->Lines().empty());

  // The files are gone; the cache still answers, by key and by the file name in other case.
  fs::remove_all(Host("12_345"));
  IDmsFileLocator::DmsInfo again;
  ASSERT_EQ(m_locator.GetDocumentInfo(again, {12, 345}, Win()), KovraneStatus::SUCCESS);
  EXPECT_EQ(again.fileName, file);
  WString upper = file;
  upper.replace(upper.size() - 5, 5, u"A.PLX");
  IDmsFileLocator::DmsInfo byFile;
  ASSERT_EQ(m_locator.GetDocumentInfo(byFile, upper), KovraneStatus::SUCCESS);
  EXPECT_EQ(byFile.documentId, 345);
  EXPECT_EQ(m_log->Count("TRACE|" + U8(file) + " - Found DmsInfo from memory cache."), 1u);
  EXPECT_EQ(m_log->Count("TRACE|" + U8(upper) + " - Found DmsInfo from memory cache."), 1u);
}

TEST_F(DmsLocatorTest, ReadsByFileFromItsFolder) {
  Stage(1, 7, "a.plx", {});
  IDmsFileLocator::DmsInfo info;
  ASSERT_EQ(m_locator.GetDocumentInfo(info, Win("1_7/a.plx")), KovraneStatus::SUCCESS);
  EXPECT_EQ(info.vaultId, 1);
  EXPECT_EQ(info.documentId, 7);
  EXPECT_EQ(info.fileName, Win("1_7") + u"\\a.plx");
  EXPECT_TRUE(info.references.empty());
}

TEST_F(DmsLocatorTest, FolderWithoutRefsPrpIsUnreadableAndNotCached) {
  WriteFile("3_4/doc.prp", DocPrp(3, 4, "x.plx"));
  IDmsFileLocator::DmsInfo info;
  EXPECT_EQ(m_locator.GetDocumentInfo(info, {3, 4}, Win()), KovraneStatus::ERROR);
  const std::string refs = U8(Win("3_4")) + "\\refs.prp";
  ASSERT_EQ(m_log->Lines().size(), 1u);
  EXPECT_EQ(m_log->Lines()[0].rfind("ERROR|" + refs + " - Error opening prp file as xml. Msg: ", 0),
            0u);
  // Once refs.prp is there the folder is read afresh, not taken from a cache.
  WriteFile("3_4/refs.prp", RefsPrp({{5, 6}}));
  ASSERT_EQ(m_locator.GetDocumentInfo(info, {3, 4}, Win()), KovraneStatus::SUCCESS);
  EXPECT_EQ(info.references.size(), 1u);
}

TEST_F(DmsLocatorTest, MissingDocPrpIsReportedAtInfo) {
  IDmsFileLocator::DmsInfo info;
  EXPECT_EQ(m_locator.ReadPrpFiles(info, Win("9_9")), KovraneStatus::ERROR);
  EXPECT_TRUE(m_log->Has("INFO|" + U8(Win("9_9")) + "\\doc.prp - Doc.prp file does not exist."));
}

TEST_F(DmsLocatorTest, DocPrpForms) {
  struct Case {
    const char* content;
    KovraneStatus result;
    int vault, document;
    const char* fileName;  // expected, relative to the folder; null: not checked
  };
  const Case cases[] = {
      // Names of elements and attributes ignore case; attributes of earlier elements count.
      {"<r><x fileNAME=\"b.kmx\" vaultid=\"4\"/><zndoc documentid=\"5\"/></r>",
       KovraneStatus::SUCCESS, 4, 5, "b.kmx"},
      // Not numbers read as 0; numbers beyond the int range are clamped.
      {"<ZnDoc VaultID=\"x\" DocumentID=\"99999999999\" FileName=\"a\"/>", KovraneStatus::SUCCESS,
       0, INT_MAX, "a"},
      {"<ZnDoc VaultID=\" -12abc\" DocumentID=\"-99999999999\" FileName=\"a\"/>",
       KovraneStatus::SUCCESS, -12, INT_MIN, "a"},
      // No ZnDoc, broken XML, an empty file.
      {"<Doc VaultID=\"1\"/>", KovraneStatus::ERROR, 1, 0, nullptr},
      {"<ZnDoc VaultID=\"1\"", KovraneStatus::ERROR, 0, 0, nullptr},
      {"", KovraneStatus::ERROR, 0, 0, nullptr},
      // A FileName that would leave the document's folder is refused.
      {"<ZnDoc VaultID=\"1\" DocumentID=\"2\" FileName=\"..\\secret\"/>", KovraneStatus::ERROR, 1,
       2, nullptr},
      {"<ZnDoc FileName=\"../secret\"/>", KovraneStatus::ERROR, 0, 0, nullptr},
      {"<ZnDoc FileName=\"sub\\a.plx\"/>", KovraneStatus::ERROR, 0, 0, nullptr},
      {"<ZnDoc FileName=\"C:\\etc\\passwd\"/>", KovraneStatus::ERROR, 0, 0, nullptr},
      {"<ZnDoc FileName=\"C:a\"/>", KovraneStatus::ERROR, 0, 0, nullptr},
      {"<ZnDoc FileName=\"..\"/>", KovraneStatus::ERROR, 0, 0, nullptr},
      // Dots inside a name are fine.
      {"<ZnDoc FileName=\"a..b.plx\"/>", KovraneStatus::SUCCESS, 0, 0, "a..b.plx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    WriteFile("1_1/doc.prp", c.content);
    IDmsFileLocator::DmsInfo info;
    EXPECT_EQ(m_locator.ReadDocPrp(info, Win("1_1/doc.prp")), c.result);
    EXPECT_EQ(info.vaultId, c.vault);
    EXPECT_EQ(info.documentId, c.document);
    if (c.fileName != nullptr) {
      EXPECT_EQ(U8(info.fileName), U8(Win("1_1")) + "\\" + c.fileName);
    } else if (c.result == KovraneStatus::ERROR) {
      EXPECT_TRUE(info.fileName.empty());
    }
  }
}

// A document whose path does not fit a file name is no document, as in the staging walk: the
// error line names its folder.
TEST_F(DmsLocatorTest, DocumentWhosePathIsTooLongIsSkipped) {
  std::string folder = "1_1";
  for (int i = 0; i < 4; ++i) folder += "/" + std::string(200, 'd');
  const std::string name = std::string(200, 'n') + ".plx";
  WriteFile(folder + "/doc.prp", DocPrp(1, 1, name));
  IDmsFileLocator::DmsInfo info;
  EXPECT_EQ(m_locator.ReadDocPrp(info, Win(folder + "/doc.prp")), KovraneStatus::ERROR);
  EXPECT_TRUE(info.fileName.empty());
  size_t lines = 0;
  for (const std::string& line : m_log->Lines())
    lines += line.rfind("ERROR|" + U8(Win(folder)) + " - the document \"nnn", 0) == 0;
  EXPECT_EQ(lines, 1u);
}

TEST_F(DmsLocatorTest, ReferencesCountOnlyAfterTheReferencesElement) {
  WriteFile("r.prp",
            "<root><Reference VaultID=\"9\" DocID=\"9\"/><references/>"
            "<REFERENCE vaultid=\"1\" docid=\"2\"/><Reference VaultID=\"3\"/>"
            "<Other VaultID=\"7\" DocID=\"7\"/></root>");
  IDmsFileLocator::DmsInfo info;
  ASSERT_EQ(m_locator.ReadRefsPrp(info, Win("r.prp")), KovraneStatus::SUCCESS);
  ASSERT_EQ(info.references.size(), 2u);
  EXPECT_EQ(info.references[0].vaultId, 1);
  EXPECT_EQ(info.references[0].documentId, 2);
  EXPECT_EQ(info.references[1].vaultId, 3);
  EXPECT_EQ(info.references[1].documentId, 0);
}

TEST(TextHelpers, ParseDecimalAsAtoiWithoutOverflow) {
  struct Case {
    const char* text;
    bool hasNumber;
    int32_t value;
  };
  const Case cases[] = {
      {"3", true, 3},
      {"  -4x", true, -4},
      {"+5", true, 5},
      {"word", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"2147483647", true, INT_MAX},
      {"2147483648", true, INT_MAX},
      {"-2147483648", true, INT_MIN},
      {"-999999999999999999999", true, INT_MIN},
      {"\t\n 12 34", true, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int32_t value = -1;
    EXPECT_EQ(bridge_client::ParseDecimal(c.text, &value), c.hasNumber);
    EXPECT_EQ(value, c.value);
  }
}

}  // namespace
}  // namespace client_test
