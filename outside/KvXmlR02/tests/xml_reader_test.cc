#include "KvXmlR02/xml_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "platform/paths.h"
#include "test_support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

class XmlReaderTest : public ::testing::Test {
 protected:
  WString Write(const std::string& name, const std::string& content) {
    std::ofstream(m_root / name, std::ios::binary) << content;
    return WString(platform::FromHostPath((m_root / name).string()));
  }
  test_support::TempFolder m_temp{"kvxml_"};
  fs::path m_root = m_temp.path();
};

TEST_F(XmlReaderTest, WalksElementsAndTheirAttributes) {
  WString path = Write("a.xml",
                       "<?xml version=\"1.0\"?>\n<Root a=\"1\">text<!-- c --><Item Name=\"d\xc3\xa9\" "
                       "Id=\"7\"/></Root>");
  KovraneStatus status = KovraneStatus::ERROR;
  WString error;
  RefCountedPtr<IKvXmlReader> reader = KvXmlReader::CreateAndReadFromFile(status, path.c_str(), error);
  ASSERT_EQ(status, KovraneStatus::SUCCESS);
  ASSERT_TRUE(reader);
  std::vector<std::string> seen;
  while (reader->Read() == 1) {
    Utf8String name;
    ASSERT_EQ(reader->GetCurrentNodeName(name), KovraneStatus::SUCCESS);
    std::string entry = std::to_string(reader->GetCurrentNodeType()) + ":" + name;
    if (reader->GetCurrentNodeType() == KVXML_NODE_ELEMENT) {
      Utf8String attribute, value;
      while (reader->ReadToNextAttribute(attribute, value) == KovraneStatus::SUCCESS)
        entry += " " + attribute + "=" + value;
    }
    seen.push_back(entry);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1:Root a=1", "3:#text", "8:#comment",
                                            "1:Item Name=d\xc3\xa9 Id=7", "15:Root"}));
  EXPECT_EQ(reader->Read(), 0);
  EXPECT_EQ(reader->GetCurrentNodeType(), KVXML_NODE_NONE);
}

TEST_F(XmlReaderTest, MissingFileFailsWithAText) {
  KovraneStatus status = KovraneStatus::SUCCESS;
  WString error;
  WString path = WString(platform::FromHostPath((m_root / "none.xml").string()));
  EXPECT_FALSE(KvXmlReader::CreateAndReadFromFile(status, path.c_str(), error));
  EXPECT_EQ(status, KovraneStatus::ERROR);
  EXPECT_FALSE(error.empty());
}

TEST_F(XmlReaderTest, BrokenDocumentEndsWithAnError) {
  WString path = Write("b.xml", "<a><b></a>");
  KovraneStatus status = KovraneStatus::ERROR;
  WString error;
  RefCountedPtr<IKvXmlReader> reader = KvXmlReader::CreateAndReadFromFile(status, path.c_str(), error);
  ASSERT_TRUE(reader);
  int result = 1;
  for (int i = 0; i < 10 && result == 1; ++i) result = reader->Read();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(reader->Read(), 0);
}

TEST_F(XmlReaderTest, ExternalEntitiesAreNotLoaded) {
  Write("secret.txt", "SECRET");
  const std::string secret = (m_root / "secret.txt").string();
  WString path = Write("e.xml", "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" +
                                    secret + "\">]>\n<r a=\"v\">&x;</r>");
  KovraneStatus status = KovraneStatus::ERROR;
  WString error;
  RefCountedPtr<IKvXmlReader> reader = KvXmlReader::CreateAndReadFromFile(status, path.c_str(), error);
  ASSERT_TRUE(reader);
  // Expanded, the entity would give a text node; unexpanded it stays an entity reference.
  std::string all;
  while (reader->Read() == 1) {
    Utf8String name;
    reader->GetCurrentNodeName(name);
    all += std::to_string(reader->GetCurrentNodeType()) + ":" + name + " ";
  }
  EXPECT_EQ(all.find("#text"), std::string::npos) << all;
}

}  // namespace

namespace {

RefCountedPtr<IKvXmlReader> FromText(const char* text, size_t length = 0) {
  KovraneStatus status = KovraneStatus::ERROR;
  RefCountedPtr<IKvXmlReader> reader = KvXmlReader::CreateAndReadFromString(status, text, length, nullptr);
  EXPECT_EQ(status, KovraneStatus::SUCCESS);
  return reader;
}

TEST(XmlStringReaderTest, ReadToFindsElementsByNameAndTheirText) {
  RefCountedPtr<IKvXmlReader> reader = FromText(
      "<r>\n  <a>one</a>\n  <b><a>two</a></b><c/><a>three</a>\n</r>");
  ASSERT_TRUE(reader);
  std::vector<std::string> texts;
  while (reader->ReadTo(KVXML_NODE_ELEMENT, "a") == 1) {
    ASSERT_EQ(reader->ReadTo(KVXML_NODE_TEXT), 1);
    Utf8String value;
    ASSERT_EQ(reader->GetCurrentNodeValue(value), KovraneStatus::SUCCESS);
    texts.push_back(value);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(reader->ReadTo(KVXML_NODE_ELEMENT), 0);
  Utf8String value;
  EXPECT_EQ(reader->GetCurrentNodeValue(value), KovraneStatus::ERROR);
}

TEST(XmlStringReaderTest, EmptyElementsAreTold) {
  RefCountedPtr<IKvXmlReader> reader = FromText("<r><e/><f></f></r>");
  ASSERT_TRUE(reader);
  ASSERT_EQ(reader->ReadTo(KVXML_NODE_ELEMENT, "e"), 1);
  EXPECT_TRUE(reader->IsEmptyElement());
  ASSERT_EQ(reader->ReadTo(KVXML_NODE_ELEMENT, "f"), 1);
  EXPECT_FALSE(reader->IsEmptyElement());
}

TEST(XmlStringReaderTest, LengthBoundsTheTextAndErrorsSurface) {
  // With a length the text after it is not read.
  RefCountedPtr<IKvXmlReader> bounded = FromText("<a>1</a>garbage", 8);
  ASSERT_TRUE(bounded);
  EXPECT_EQ(bounded->ReadTo(KVXML_NODE_TEXT), 1);
  EXPECT_EQ(bounded->ReadTo(KVXML_NODE_ELEMENT), 0);

  RefCountedPtr<IKvXmlReader> broken = FromText("{\"not\": \"xml\"}");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->ReadTo(KVXML_NODE_ELEMENT), -1);

  KovraneStatus status = KovraneStatus::SUCCESS;
  WString error;
  EXPECT_FALSE(KvXmlReader::CreateAndReadFromString(status, nullptr, 0, &error));
  EXPECT_EQ(status, KovraneStatus::ERROR);
  EXPECT_FALSE(error.empty());
}

}  // namespace
