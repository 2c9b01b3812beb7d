/*
 * Checks a forward-only XML reader that takes its document from a file or from a string in memory.
 * A factory call gives the reader; Read or ReadTo then moves it from node to node, answering 1 for
 * a node, 0 at the end and -1 for a broken document, and names, values and attributes are asked of
 * the node it stands on. The file tests share a fixture with a temporary folder, while FromText
 * and ValuesInside serve the string tests. The later tests pin down what an entity reference gives
 * and how much text one reader hands out for references.
 */
#include "KvXmlR02/xml_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <kovrane/platform/paths.h>
#include "test_support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

class XmlReaderTest : public ::testing::Test {
 protected:
  // Binary mode keeps the bytes as given, without line-end translation. The stream is a temporary,
  // so it is closed at the end of its statement and the file is complete before a reader opens it.
  WString Write(const std::string& name, const std::string& content) {
    std::ofstream(m_root / name, std::ios::binary) << content;
    return WString(platform::FromHostPath((m_root / name).string()));
  }
  // Must stay above m_root: members are initialised in order of declaration, and m_root takes its
  // path from this folder.
  test_support::TempFolder m_temp{"kvxml_"};
  fs::path m_root = m_temp.path();
};

TEST_F(XmlReaderTest, WalksElementsAndTheirAttributes) {
  WString path =
      Write("a.xml",
            "<?xml version=\"1.0\"?>\n<Root a=\"1\">text<!-- c --><Item Name=\"d\xc3\xa9\" "
            "Id=\"7\"/></Root>");
  // Starts as the opposite of the expected value, so the check after the call proves that the call
  // set it.
  KovraneStatus status = KovraneStatus::ERROR;
  WString error;
  RefCountedPtr<IKvXmlReader> reader =
      KvXmlReader::CreateAndReadFromFile(status, path.c_str(), error);
  ASSERT_EQ(status, KovraneStatus::SUCCESS);
  ASSERT_TRUE(reader);
  std::vector<std::string> seen;
  while (reader->Read() == 1) {
    Utf8String name;
    ASSERT_EQ(reader->GetCurrentNodeName(name), KovraneStatus::SUCCESS);
    std::string entry = std::to_string(reader->GetCurrentNodeType()) + ":" + name;
    if (reader->GetCurrentNodeType() == KVXML_NODE_ELEMENT) {
      Utf8String attribute, value;
      // Attributes are taken while the reader stands on the element; the first answer other than
      // SUCCESS ends the list, and the outer Read goes on from there.
      while (reader->ReadToNextAttribute(attribute, value) == KovraneStatus::SUCCESS)
        entry += " " + attribute + "=" + value;
    }
    seen.push_back(entry);
  }
  // Each entry is type:name, with 1 for an element, 3 for text, 8 for a comment and 15 for an end
  // tag. The XML declaration and the line break after it give no entry. The self-closing Item has
  // no 15 of its own, so only Root is closed.
  EXPECT_EQ(seen, (std::vector<std::string>{"1:Root a=1", "3:#text", "8:#comment",
                                            "1:Item Name=d\xc3\xa9 Id=7", "15:Root"}));
  // The loop has already received the 0 of the end. Asking again must give 0 once more, with no
  // current node left.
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
  // The end tag of a arrives while b is still open. The reader is created all the same; the error
  // shows only when reading gets that far.
  WString path = Write("b.xml", "<a><b></a>");
  KovraneStatus status = KovraneStatus::ERROR;
  WString error;
  RefCountedPtr<IKvXmlReader> reader =
      KvXmlReader::CreateAndReadFromFile(status, path.c_str(), error);
  ASSERT_TRUE(reader);
  int result = 1;
  // The limit of 10 reads keeps the test from hanging should the reader never report the error.
  for (int i = 0; i < 10 && result == 1; ++i) result = reader->Read();
  EXPECT_EQ(result, -1);
  // The error is told once: the read after it answers 0, as at a normal end.
  EXPECT_EQ(reader->Read(), 0);
}

TEST_F(XmlReaderTest, ExternalEntitiesAreNotLoaded) {
  // The file really exists, so a reader that followed the entity would find text to load.
  Write("secret.txt", "SECRET");
  const std::string secret = (m_root / "secret.txt").string();
  WString path =
      Write("e.xml", "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + secret +
                         "\">]>\n<r a=\"v\">&x;</r>");
  KovraneStatus status = KovraneStatus::ERROR;
  WString error;
  RefCountedPtr<IKvXmlReader> reader =
      KvXmlReader::CreateAndReadFromFile(status, path.c_str(), error);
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

// With length 0 the reader takes the text up to its terminating zero. The null last argument tells
// the factory that no error text is wanted. EXPECT is used because the ASSERT macros need a
// function that returns void.
RefCountedPtr<IKvXmlReader> FromText(const char* text, size_t length = 0) {
  KovraneStatus status = KovraneStatus::ERROR;
  RefCountedPtr<IKvXmlReader> reader =
      KvXmlReader::CreateAndReadFromString(status, text, length, nullptr);
  EXPECT_EQ(status, KovraneStatus::SUCCESS);
  return reader;
}

// ReadTo only moves forward and looks at every depth: the second match is the a inside b, and the
// empty c between the matches is passed over. Without a name it accepts any node of the type.
TEST(XmlStringReaderTest, ReadToFindsElementsByNameAndTheirText) {
  RefCountedPtr<IKvXmlReader> reader =
      FromText("<r>\n  <a>one</a>\n  <b><a>two</a></b><c/><a>three</a>\n</r>");
  ASSERT_TRUE(reader);
  std::vector<std::string> texts;
  while (reader->ReadTo(KVXML_NODE_ELEMENT, "a") == 1) {
    // Reading on from the element reaches its own text first, so each value belongs to the a just
    // found.
    ASSERT_EQ(reader->ReadTo(KVXML_NODE_TEXT), 1);
    Utf8String value;
    ASSERT_EQ(reader->GetCurrentNodeValue(value), KovraneStatus::SUCCESS);
    texts.push_back(value);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(reader->ReadTo(KVXML_NODE_ELEMENT), 0);
  Utf8String value;
  // After the end there is no current node, so there is no value to give.
  EXPECT_EQ(reader->GetCurrentNodeValue(value), KovraneStatus::ERROR);
}

// Both elements have no content, but only the self-closing form counts as empty. A caller needs
// the difference to know whether an end tag will follow.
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

  // Text that is no XML at all still gives a reader and SUCCESS; the -1 comes with the first
  // attempt to read.
  RefCountedPtr<IKvXmlReader> broken = FromText("{\"not\": \"xml\"}");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->ReadTo(KVXML_NODE_ELEMENT), -1);

  // A null text, in contrast, is refused by the factory itself, with an error text for the caller
  // who passes a place for it.
  KovraneStatus status = KovraneStatus::SUCCESS;
  WString error;
  EXPECT_FALSE(KvXmlReader::CreateAndReadFromString(status, nullptr, 0, &error));
  EXPECT_EQ(status, KovraneStatus::ERROR);
  EXPECT_FALSE(error.empty());
}

}  // namespace

namespace {

// The values of the nodes inside <r>, one "type:value" entry per node; "type:ERROR" when the
// value cannot be given, and "READ:-1" when the document breaks.
std::vector<std::string> ValuesInside(const std::string& document) {
  KovraneStatus status = KovraneStatus::ERROR;
  RefCountedPtr<IKvXmlReader> reader =
      KvXmlReader::CreateAndReadFromString(status, document.data(), document.size(), nullptr);
  EXPECT_TRUE(reader);
  std::vector<std::string> values;
  if (!reader) return {"no reader"};
  // A document can break before r is reached, for example in its entity declarations. That is
  // reported in the same form as a break inside r, so callers need to check for one form only.
  const int found = reader->ReadTo(KVXML_NODE_ELEMENT, "r");
  if (found != 1) return {found == -1 ? "READ:-1" : "no r"};
  int result = 0;
  // Stops at the first end tag, which is the one of r only as long as the body holds no element
  // with content. Markup inside an entity does not count, since the reference stays a single node.
  while ((result = reader->Read()) == 1 && reader->GetCurrentNodeType() != KVXML_NODE_END_ELEMENT) {
    Utf8String value;
    const bool ok = reader->GetCurrentNodeValue(value) == KovraneStatus::SUCCESS;
    values.push_back(std::to_string(reader->GetCurrentNodeType()) + ":" + (ok ? value : "ERROR"));
  }
  if (result == -1) values.push_back("READ:-1");
  return values;
}

// A reference is a node of its own (type 5) whose value is the text of the entity with inner
// references resolved: nested is a, then Z for e, then b and an ampersand, so aZb&. Tags and
// comments in an entity are dropped and their text kept, which makes markup qrs. Predefined and
// character references melt into the text node, and white space standing alone is type 14.
TEST(XmlStringReaderTest, EntityReferencesGiveTheTextOfTheEntity) {
  const std::string dtd =
      "<!DOCTYPE r [<!ENTITY e \"Z\"><!ENTITY empty \"\"><!ENTITY nested \"a&e;b&amp;\">"
      "<!ENTITY markup \"<i>q<!--c-->r</i>s\"><!ENTITY outside SYSTEM \"file:///etc/hostname\">]>";
  const struct {
    const char* what;
    std::string body;
    std::vector<std::string> values;
  } cases[] = {
      {"between text", "<r>x&e;y</r>", {"3:x", "5:Z", "3:y"}},
      {"alone", "<r>&e;</r>", {"5:Z"}},
      {"empty entity", "<r>&empty;</r>", {"5:"}},
      {"entities within", "<r>&nested;</r>", {"5:aZb&"}},
      {"markup within", "<r>&markup;</r>", {"5:qrs"}},
      {"predefined and character references stay text", "<r>&lt;&#65;</r>", {"3:<A"}},
      {"white space between references", "<r>&e; &e;</r>", {"5:Z", "14: ", "5:Z"}},
      {"external entity", "<r>&outside;</r>", {"5:ERROR"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ValuesInside(dtd + c.body), c.values) << c.what;
}

TEST(XmlStringReaderTest, ManyReferencesToOneEntityAreBoundedTogether) {
  // Each reference gives 64 KiB: 64 of them reach the 4 MiB that one reader hands out for entity
  // references, the 65th passes it, whether they stand in one element or one in each.
  const std::string text(64 * 1024, 'x');
  const std::string dtd = "<!DOCTYPE r [<!ENTITY big \"" + text + "\"><!ENTITY none \"\">]>";
  std::string together = "<r>", apart = "<r>";
  for (int i = 0; i < 70; ++i) {
    together += "&big;";
    apart += "<a>&big;</a>";
  }
  // One shape has all references in a single element, the other ends an element after each. Equal
  // counts for both show that the limit is not renewed per element.
  for (const std::string& body : {together + "</r>", apart + "</r>"}) {
    const std::string document = dtd + body;
    for (int pass = 0; pass < 2; ++pass) {  // a new reader starts afresh
      KovraneStatus status = KovraneStatus::ERROR;
      RefCountedPtr<IKvXmlReader> reader =
          KvXmlReader::CreateAndReadFromString(status, document.data(), document.size(), nullptr);
      ASSERT_TRUE(reader);
      int given = 0, refused = 0;
      while (reader->ReadTo(KVXML_NODE_ENTITY_REFERENCE) == 1) {
        Utf8String value;
        if (reader->GetCurrentNodeValue(value) != KovraneStatus::SUCCESS) {
          ++refused;
          continue;
        }
        // Once the limit is passed it stays passed: a later reference must not slip through after
        // a refusal.
        EXPECT_EQ(refused, 0) << "a reference was given after one was refused";
        EXPECT_EQ(value, text);
        ++given;
      }
      // 70 references less the 64 that fit leave 6 refused. A refusal is no read error, so the
      // loop still sees all 70.
      EXPECT_EQ(given, 64);
      EXPECT_EQ(refused, 6);
    }
  }
}

TEST(XmlStringReaderTest, EntityBombsAndLoopsGiveNoText) {
  // Ten levels of ten references each: 10^10 bytes if expanded.
  std::string dtd = "<!DOCTYPE r [<!ENTITY l0 \"lol\">";
  // Each level names the one below ten times: l1 stands for 30 bytes, l2 for 300, and so on up to
  // l9.
  for (int level = 1; level < 10; ++level) {
    dtd += "<!ENTITY l" + std::to_string(level) + " \"";
    for (int i = 0; i < 10; ++i) dtd += "&l" + std::to_string(level - 1) + ";";
    dtd += "\">";
  }
  dtd += "<!ENTITY loop1 \"&loop2;\"><!ENTITY loop2 \"&loop1;\">]>";
  for (const char* body : {"<r>&l9;</r>", "<r>&loop1;</r>"}) {
    const std::vector<std::string> values = ValuesInside(dtd + body);
    ASSERT_FALSE(values.empty()) << body;
    // Either outcome will do: the parser may give up on the document, or the reader may refuse the
    // value. The last entry is checked because a break is added at the end of the list.
    EXPECT_TRUE(values.back() == "READ:-1" || values.back() == "5:ERROR")
        << body << " " << values.back();
  }
}

}  // namespace
