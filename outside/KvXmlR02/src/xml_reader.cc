/*
 * Wraps libxml2's pull reader behind IKvXmlReader, for documents held in memory. Both factory
 * functions set the status to ERROR, initialise the library and pass the bytes to Open, which
 * builds an XmlReader and alone sets SUCCESS. Read then moves the libxml2 cursor, and the getters
 * report what it stands on until m_done ends the walk. Entity references stay nodes of their own;
 * their text is gathered on request by two functions that call each other, within limits on depth
 * and total size.
 */
#include "KvXmlR02/xml_reader.h"

#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <kovrane/platform/env.h>
#include <kovrane/platform/unicode.h>

namespace {

// Never reach for DTDs, external entities or the network; keep parser messages off stderr.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// Bounds on the text of entity references: entities within entities, and the bytes one reader
// hands out for all its references together, so that many references to one entity cannot
// multiply a small document.
constexpr int kMaxEntityDepth = 40;
constexpr size_t kMaxEntityText = size_t{4} << 20;

// Declared ahead because this function and AppendNodeText call each other.
bool AppendEntityText(xmlDocPtr doc, const xmlChar* name, int depth, size_t limit,
                      std::string& out);

// Appends the text of a node of an entity's content and of the nodes within it; false once `out`
// passes `limit` bytes.
bool AppendNodeText(xmlDocPtr doc, xmlNodePtr node, int depth, size_t limit, std::string& out) {
  switch (node->type) {
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
      if (node->content != nullptr) out.append(reinterpret_cast<const char*>(node->content));
      // The check comes after the append, so out may already exceed the limit when this returns
      // false; the caller then discards it.
      return out.size() <= limit;
    case XML_ENTITY_REF_NODE:
      // Depth grows with entity references, not with elements, so deeply nested markup does not
      // use up the entity allowance.
      return AppendEntityText(doc, node->name, depth + 1, limit, out);
    case XML_ELEMENT_NODE:
      for (xmlNodePtr child = node->children; child != nullptr; child = child->next)
        if (!AppendNodeText(doc, child, depth, limit, out)) return false;
      return true;
    default:
      return true;  // comments, processing instructions
  }
}

// Appends the text of the internal entity `name` of the document; false for an external or
// unknown entity, and past the bounds (which also end a loop of entities).
bool AppendEntityText(xmlDocPtr doc, const xmlChar* name, int depth, size_t limit,
                      std::string& out) {
  // The outermost entity has depth 0, so a chain may reach depth 40 and the next level fails. Two
  // entities that refer to each other stop here too.
  if (doc == nullptr || name == nullptr || depth > kMaxEntityDepth) return false;
  // Besides the document's own declarations, this finds the predefined entities such as lt and
  // amp, which the next branch handles.
  xmlEntityPtr entity = xmlGetDocEntity(doc, name);
  if (entity == nullptr) return false;
  if (entity->etype == XML_INTERNAL_PREDEFINED_ENTITY) {
    if (entity->content != nullptr) out.append(reinterpret_cast<const char*>(entity->content));
    return out.size() <= limit;
  }
  // Turns away external entities and parameter entities.
  if (entity->etype != XML_INTERNAL_GENERAL_ENTITY) return false;
  if (entity->children == nullptr) {
    // Content the parser has not made into nodes: only plain text can be taken as it stands.
    const char* content = reinterpret_cast<const char*>(entity->content);
    if (content == nullptr) return true;
    // Content such as "Qor" is appended as it is, while "a&b;" fails, because its inner reference
    // would otherwise come out unresolved.
    if (std::string_view(content).find_first_of("&<") != std::string_view::npos) return false;
    out.append(content);
    return out.size() <= limit;
  }
  for (xmlNodePtr child = entity->children; child != nullptr; child = child->next)
    if (!AppendNodeText(doc, child, depth, limit, out)) return false;
  return true;
}

// Readers may be created on several threads at once; call_once makes the others wait until the
// library is ready.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

// Owns both the document bytes and the libxml2 reader over them. m_content must not change while
// m_reader exists, as libxml2 may read straight from that memory; the destructor frees the reader
// before the string goes.
class XmlReader : public RefCounted<IKvXmlReader> {
 public:
  explicit XmlReader(std::string content) : m_content(std::move(content)) {}
  ~XmlReader() override {
    if (m_reader != nullptr) xmlFreeTextReader(m_reader);
  }

  // Must succeed before any other method is used. The cast to int relies on the size check in the
  // free function Open.
  bool Open(WString& errorText) {
    m_reader = xmlReaderForMemory(m_content.data(), static_cast<int>(m_content.size()), nullptr,
                                  nullptr, kParseOptions);
    if (m_reader == nullptr) {
      errorText = u"cannot create the XML reader";
      return false;
    }
    xmlTextReaderSetStructuredErrorHandler(m_reader, &XmlReader::OnError, this);
    return true;
  }

  // The end and an error both set m_done. A parse error is therefore reported as -1 once, and
  // later calls return 0, so the caller has to act on the first result.
  int Read() override {
    if (m_done) return 0;
    const int result = xmlTextReaderRead(m_reader);
    if (result != 1) m_done = true;
    return result < 0 ? -1 : result;
  }

  // libxml2's type numbers pass through unchanged and match KvXmlNodeType. While the cursor is on
  // an attribute, the answer is the attribute type, not the element's.
  int GetCurrentNodeType() override {
    if (m_done) return KVXML_NODE_NONE;
    const int type = xmlTextReaderNodeType(m_reader);
    return type < 0 ? KVXML_NODE_NONE : type;
  }

  KovraneStatus GetCurrentNodeName(Utf8String& name) override {
    if (m_done) return KovraneStatus::ERROR;
    const xmlChar* text = xmlTextReaderConstName(m_reader);
    if (text == nullptr) return KovraneStatus::ERROR;
    name.assign(reinterpret_cast<const char*>(text));
    return KovraneStatus::SUCCESS;
  }

  // Moves the cursor from the element to its first attribute, then along the list. It stays on an
  // attribute until the next Read, so GetCurrentNodeName names that attribute in the meantime.
  KovraneStatus ReadToNextAttribute(Utf8String& name, Utf8String& value) override {
    if (m_done || xmlTextReaderMoveToNextAttribute(m_reader) != 1) return KovraneStatus::ERROR;
    const xmlChar* attributeName = xmlTextReaderConstName(m_reader);
    const xmlChar* attributeValue = xmlTextReaderConstValue(m_reader);
    name.assign(attributeName != nullptr ? reinterpret_cast<const char*>(attributeName) : "");
    value.assign(attributeValue != nullptr ? reinterpret_cast<const char*>(attributeValue) : "");
    return KovraneStatus::SUCCESS;
  }

  int ReadTo(int nodeType) override { return ReadTo(nodeType, nullptr); }

  // Reads before it compares, so the current node is never the match and repeated calls find
  // successive nodes. The name includes any prefix: "b" does not match "a:b". A null name accepts
  // any node of the type.
  int ReadTo(int nodeType, const char* name) override {
    for (;;) {
      const int result = Read();
      if (result != 1) return result;
      if (xmlTextReaderNodeType(m_reader) != nodeType) continue;
      if (name == nullptr) return 1;
      const xmlChar* current = xmlTextReaderConstName(m_reader);
      if (current != nullptr && xmlStrcmp(current, reinterpret_cast<const xmlChar*>(name)) == 0)
        return 1;
    }
  }

  KovraneStatus GetCurrentNodeValue(Utf8String& value) override {
    // Before the first Read the type is 0, which counts as no node.
    if (m_done || xmlTextReaderNodeType(m_reader) <= 0) return KovraneStatus::ERROR;
    if (xmlTextReaderNodeType(m_reader) == XML_READER_TYPE_ENTITY_REFERENCE) {
      const xmlNodePtr node = xmlTextReaderCurrentNode(m_reader);
      std::string text;
      // The limit is what remains of the reader's allowance. With 3 MiB already given, a 2 MiB
      // entity fails and leaves the count at 3 MiB, so a 1 MiB one still succeeds. Because
      // successful text never exceeds the remainder, the subtraction cannot wrap.
      if (node == nullptr ||
          !AppendEntityText(node->doc, node->name, 0, kMaxEntityText - m_entityText, text))
        return KovraneStatus::ERROR;
      // Counts each request, so asking twice for the value of the same reference uses its size
      // twice.
      m_entityText += text.size();
      value.assign(std::move(text));
      return KovraneStatus::SUCCESS;
    }
    const xmlChar* text = xmlTextReaderConstValue(m_reader);
    value.assign(text != nullptr ? reinterpret_cast<const char*>(text) : "");
    return KovraneStatus::SUCCESS;
  }

  // Ask before ReadToNextAttribute: once the cursor is on an attribute, libxml2 no longer reports
  // an empty element.
  bool IsEmptyElement() override { return !m_done && xmlTextReaderIsEmptyElement(m_reader) == 1; }

 private:
  // Parse errors surface as a Read of -1; the messages are not printed.
  static void OnError(void*, xmlErrorPtr) {}

  std::string m_content;
  xmlTextReaderPtr m_reader = nullptr;
  bool m_done = false;
  size_t m_entityText = 0;  // bytes handed out for entity references so far
};

bool ReadWholeFile(const WChar* path, std::string& content, WString& errorText) {
  platform::Env* env = platform::Env::Current();
  std::unique_ptr<platform::File> file;
  platform::Status status = env->OpenFile(path, platform::FileAccess::kRead,
                                          platform::FileDisposition::kOpenExisting, &file);
  char buffer[65536];
  // If opening failed, the loop is skipped and file is not touched. A count of 0 marks the end:
  // when reads fill the buffer, 100000 bytes arrive as 65536, 34464 and then 0.
  while (status.ok()) {
    size_t count = 0;
    status = file->Read(buffer, sizeof buffer, &count);
    if (!status.ok() || count == 0) break;
    content.append(buffer, count);
  }
  if (!status.ok()) {
    errorText = platform::Utf8ToUtf16("cannot read the file: " + status.ToString());
    return false;
  }
  return true;
}

RefCountedPtr<IKvXmlReader> Open(KovraneStatus& status, std::string content, WString& errorText) {
  // The libxml2 call takes the size as an int, so larger documents are refused before the cast.
  if (content.size() > static_cast<size_t>(INT32_MAX)) {
    errorText = u"the document is too large";
    return nullptr;
  }
  RefCountedPtr<XmlReader> reader(new XmlReader(std::move(content)));
  if (!reader->Open(errorText)) return nullptr;
  status = KovraneStatus::SUCCESS;
  return RefCountedPtr<IKvXmlReader>(reader);
}

}  // namespace

RefCountedPtr<IKvXmlReader> KvXmlReader::CreateAndReadFromFile(KovraneStatus& status,
                                                               const WChar* path,
                                                               WString& errorText) {
  // Set first, so that each early return below reports failure.
  status = KovraneStatus::ERROR;
  errorText.clear();
  if (path == nullptr || *path == 0) {
    errorText = u"no file name";
    return nullptr;
  }
  InitLibrary();
  std::string content;
  if (!ReadWholeFile(path, content, errorText)) return nullptr;
  return Open(status, std::move(content), errorText);
}

RefCountedPtr<IKvXmlReader> KvXmlReader::CreateAndReadFromString(KovraneStatus& status,
                                                                 const char* text, size_t length,
                                                                 WString* errorText) {
  status = KovraneStatus::ERROR;
  WString ignored;
  // Gives the code below one string to write to, whether or not the caller wants the message.
  WString& error = errorText != nullptr ? *errorText : ignored;
  error.clear();
  if (text == nullptr) {
    error = u"no text";
    return nullptr;
  }
  InitLibrary();
  // The bytes are copied, so the caller's buffer may go once this returns. With length 0 the text
  // must end in a zero byte; with a length given, it need not.
  return Open(status, length == 0 ? std::string(text) : std::string(text, length), error);
}
