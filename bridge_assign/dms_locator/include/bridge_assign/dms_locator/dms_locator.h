// The document-management locator: reads the doc.prp and refs.prp files of documents staged
// from a document-management system (one folder "<vault id>_<document id>" per document below the
// staging folder) and keeps what it read in a memory cache, so that a walk can go from a document
// to the documents it references. Used from one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include <kovrane/base/file_name.h>
#include <kovrane/base/strings.h>
#include <kovrane/base/types.h>

class IDmsFileLocator {
 public:
  struct Reference {
    int32_t vaultId = 0;
    int32_t documentId = 0;
  };

  // The management information of one staged document.
  struct DmsInfo {
    int32_t vaultId = 0;
    int32_t documentId = 0;
    KvFileName fileName;                // full path of the document file
    std::vector<Reference> references;  // in file order
  };
};

class DNVFileLocator {
 public:
  using Key = std::pair<int32_t, int32_t>;  // (vault id, document id)

  DNVFileLocator() = default;

  // The document with that key: from the cache, else read from the folder "<vault>_<document>"
  // below `stagingDir`. SUCCESS, or ERROR when its files cannot be read.
  KovraneStatus GetDocumentInfo(IDmsFileLocator::DmsInfo& info, const Key& key,
                                const WString& stagingDir);
  // The document stored in `documentFile`: from the cache (file names compared ignoring case),
  // else read from the file's folder.
  KovraneStatus GetDocumentInfo(IDmsFileLocator::DmsInfo& info, const WString& documentFile);
  // Reads folder\doc.prp and folder\refs.prp; when both succeed the result is cached under its key.
  KovraneStatus ReadPrpFiles(IDmsFileLocator::DmsInfo& info, const WString& folder);
  // Fills the ids and the file name from a doc.prp file. A FileName that is not a plain file
  // name (a separator, a drive, "." or "..") is refused.
  KovraneStatus ReadDocPrp(IDmsFileLocator::DmsInfo& info, const WString& path);
  // Appends the references listed in a refs.prp file.
  KovraneStatus ReadRefsPrp(IDmsFileLocator::DmsInfo& info, const WString& path);

 private:
  std::map<Key, IDmsFileLocator::DmsInfo> m_cache;
};
