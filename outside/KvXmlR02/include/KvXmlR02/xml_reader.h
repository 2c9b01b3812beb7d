// A forward-only XML reader: it walks the nodes of a document one after the other and hands out
// the name and value of the current node and the attributes of the current element.
//
// A document comes from a file or from text in memory. Files are read whole into memory first.
// External entities and DTDs are never loaded and entities are not expanded in place, so a
// document cannot make the reader touch other files or the network; a reference to an entity
// the document declares itself stays one node, whose value is the entity's text. A reader is used
// by one thread at a time; different readers may run on different threads.
#pragma once

#include <cstddef>

#include <kovrane/base/refcounted.h>
#include <kovrane/base/strings.h>
#include <kovrane/base/types.h>

// Node types, as the reader reports them.
enum KvXmlNodeType : int {
  KVXML_NODE_NONE = 0,
  KVXML_NODE_ELEMENT = 1,
  KVXML_NODE_ATTRIBUTE = 2,
  KVXML_NODE_TEXT = 3,
  KVXML_NODE_CDATA = 4,
  KVXML_NODE_ENTITY_REFERENCE = 5,
  KVXML_NODE_PROCESSING_INSTRUCTION = 7,
  KVXML_NODE_COMMENT = 8,
  KVXML_NODE_DOCUMENT_TYPE = 10,
  KVXML_NODE_WHITESPACE = 13,
  KVXML_NODE_SIGNIFICANT_WHITESPACE = 14,
  KVXML_NODE_END_ELEMENT = 15,
};

class IKvXmlReader : public IRefCounted {
 public:
  // Moves to the next node: 1 when there is one, 0 at the end of the document, -1 on a parse
  // error.
  virtual int Read() = 0;
  // The type of the current node (KvXmlNodeType), 0 before the first Read and after the end.
  virtual int GetCurrentNodeType() = 0;
  // The qualified name of the current node as UTF-8. SUCCESS, or ERROR when there is no node.
  virtual KovraneStatus GetCurrentNodeName(Utf8String& name) = 0;
  // Moves to the next attribute of the current element and gives its name and value as UTF-8.
  // SUCCESS while it delivers one, ERROR when there are no further attributes.
  virtual KovraneStatus ReadToNextAttribute(Utf8String& name, Utf8String& value) = 0;
  // Moves on (Read) until the current node has type `nodeType`, and with the second form also
  // the qualified name `name` (exact): 1 when such a node was found, 0 at the end of the
  // document, -1 on a parse error.
  virtual int ReadTo(int nodeType) = 0;
  virtual int ReadTo(int nodeType, const char* name) = 0;
  // The value of the current node as UTF-8: the text of a text, CDATA or white-space node, empty
  // text for an element. For an entity reference, the text of the internal entity it names, with
  // the references in that text resolved in turn (markup in it adds its text, comments nothing).
  // SUCCESS, or ERROR when there is no node, and for a reference to an external, undeclared or
  // looping entity, or one whose text would take the text this reader has given for entity
  // references, all of them together, past 4 MiB.
  virtual KovraneStatus GetCurrentNodeValue(Utf8String& value) = 0;
  // True when the current node is an element written as an empty-element tag ("<a/>").
  virtual bool IsEmptyElement() = 0;
};

class KvXmlReader {
 public:
  // Opens the file `path` (Windows form) for reading. On success status is SUCCESS and the
  // reader stands before the first node; on failure status is ERROR, errorText says why and the
  // result is empty.
  static RefCountedPtr<IKvXmlReader> CreateAndReadFromFile(KovraneStatus& status, const WChar* path,
                                                           WString& errorText);
  // Reads the document in `text`: `length` bytes, or up to the terminating zero when `length` is
  // 0. Status and result as for a file; errorText may be null.
  static RefCountedPtr<IKvXmlReader> CreateAndReadFromString(KovraneStatus& status,
                                                             const char* text, size_t length,
                                                             WString* errorText);
};
