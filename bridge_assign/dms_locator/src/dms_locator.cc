#include "bridge_assign/dms_locator/dms_locator.h"

#include <kovrane/base/file_system.h>
#include <kovrane/base/string_utilities.h>
#include "KvXmlR02/xml_reader.h"
#include "bridge_assign/registry/registry_services.h"
#include "bridge_assign/text/text_helpers.h"

namespace {

// A name that stays inside the document's folder: no separator, no drive, not "." or "..".
bool IsPlainFileName(std::u16string_view name) {
  if (name.find_first_of(u"\\/:") != std::u16string_view::npos) return false;
  return name != u"." && name != u"..";
}

RefCountedPtr<IKvXmlReader> OpenPrp(const WString& path) {
  KovraneStatus status = KovraneStatus::ERROR;
  WString errorText;
  RefCountedPtr<IKvXmlReader> reader =
      KvXmlReader::CreateAndReadFromFile(status, path.c_str(), errorText);
  if (status != KovraneStatus::SUCCESS || !reader) {
    RegistryLog(RegistryLogSeverity::ERROR, "%ls - Error opening prp file as xml. Msg: %ls",
                path.c_str(), errorText.c_str());
    return nullptr;
  }
  return reader;
}

}  // namespace

KovraneStatus DNVFileLocator::GetDocumentInfo(IDmsFileLocator::DmsInfo& info, const Key& key,
                                              const WString& stagingDir) {
  auto found = m_cache.find(key);
  if (found != m_cache.end()) {
    info = found->second;
    RegistryLog(RegistryLogSeverity::TRACE, "%ls - Found DmsInfo from memory cache.",
                found->second.fileName.c_str());
    return KovraneStatus::SUCCESS;
  }
  WPrintfString folderName(u"%d_%d", key.first, key.second);
  return ReadPrpFiles(info, bridge_client::JoinPath(stagingDir, folderName));
}

KovraneStatus DNVFileLocator::GetDocumentInfo(IDmsFileLocator::DmsInfo& info,
                                              const WString& documentFile) {
  for (const auto& [key, cached] : m_cache) {
    if (KvStringUtilities::Wcsicmp(cached.fileName.c_str(), documentFile.c_str()) == 0) {
      info = cached;
      RegistryLog(RegistryLogSeverity::TRACE, "%ls - Found DmsInfo from memory cache.",
                  documentFile.c_str());
      return KovraneStatus::SUCCESS;
    }
  }
  return ReadPrpFiles(info, KvFileName::GetFolderText(documentFile, false));
}

KovraneStatus DNVFileLocator::ReadPrpFiles(IDmsFileLocator::DmsInfo& info, const WString& folder) {
  IDmsFileLocator::DmsInfo read;
  if (ReadDocPrp(read, bridge_client::JoinPath(folder, u"doc.prp")) != KovraneStatus::SUCCESS ||
      ReadRefsPrp(read, bridge_client::JoinPath(folder, u"refs.prp")) != KovraneStatus::SUCCESS)
    return KovraneStatus::ERROR;
  m_cache[Key(read.vaultId, read.documentId)] = read;
  info = std::move(read);
  return KovraneStatus::SUCCESS;
}

KovraneStatus DNVFileLocator::ReadDocPrp(IDmsFileLocator::DmsInfo& info, const WString& path) {
  if (!KvFileName::DoesPathExist(path.c_str())) {
    RegistryLog(RegistryLogSeverity::INFO, "%ls - Doc.prp file does not exist.", path.c_str());
    return KovraneStatus::ERROR;
  }
  RefCountedPtr<IKvXmlReader> reader = OpenPrp(path);
  if (!reader) return KovraneStatus::ERROR;
  const WString folder = KvFileName::GetFolderText(path, false);
  while (reader->Read() == 1) {
    if (reader->GetCurrentNodeType() != KVXML_NODE_ELEMENT) continue;
    Utf8String elementName;
    if (reader->GetCurrentNodeName(elementName) != KovraneStatus::SUCCESS)
      return KovraneStatus::ERROR;
    Utf8String name;
    Utf8String value;
    while (reader->ReadToNextAttribute(name, value) == KovraneStatus::SUCCESS) {
      if (KvStringUtilities::Stricmp(name.c_str(), "VaultID") == 0) {
        info.vaultId = bridge_client::ParseDecimal(value);
      } else if (KvStringUtilities::Stricmp(name.c_str(), "DocumentID") == 0) {
        info.documentId = bridge_client::ParseDecimal(value);
      } else if (KvStringUtilities::Stricmp(name.c_str(), "FileName") == 0) {
        WString fileName(value.c_str(), true);
        if (!IsPlainFileName(fileName)) {
          RegistryLog(RegistryLogSeverity::ERROR,
                      "%ls - FileName \"%ls\" is not a plain file name.", path.c_str(),
                      fileName.c_str());
          return KovraneStatus::ERROR;
        }
        // Named as the walk of the staging folder names it; a path that does not fit a file
        // name is not one of the documents.
        if (!KvFileName::BuildEntryName(info.fileName, folder.c_str(), fileName.c_str())) {
          RegistryLog(RegistryLogSeverity::ERROR,
                      "%ls - the document \"%ls\" in this folder is skipped: its path is too long "
                      "for a file name or cannot be formed",
                      folder.c_str(), fileName.c_str());
          return KovraneStatus::ERROR;
        }
      }
    }
    if (KvStringUtilities::Stricmp(elementName.c_str(), "ZnDoc") == 0)
      return KovraneStatus::SUCCESS;
  }
  return KovraneStatus::ERROR;
}

KovraneStatus DNVFileLocator::ReadRefsPrp(IDmsFileLocator::DmsInfo& info, const WString& path) {
  RefCountedPtr<IKvXmlReader> reader = OpenPrp(path);
  if (!reader) return KovraneStatus::ERROR;
  bool inReferences = false;
  while (reader->Read() == 1) {
    if (reader->GetCurrentNodeType() != KVXML_NODE_ELEMENT) continue;
    Utf8String elementName;
    if (reader->GetCurrentNodeName(elementName) != KovraneStatus::SUCCESS) break;
    if (KvStringUtilities::Stricmp(elementName.c_str(), "References") == 0) {
      inReferences = true;
    } else if (inReferences && KvStringUtilities::Stricmp(elementName.c_str(), "Reference") == 0) {
      IDmsFileLocator::Reference reference;
      Utf8String name;
      Utf8String value;
      while (reader->ReadToNextAttribute(name, value) == KovraneStatus::SUCCESS) {
        if (KvStringUtilities::Stricmp(name.c_str(), "VaultID") == 0)
          reference.vaultId = bridge_client::ParseDecimal(value);
        else if (KvStringUtilities::Stricmp(name.c_str(), "DocID") == 0)
          reference.documentId = bridge_client::ParseDecimal(value);
      }
      info.references.push_back(reference);
    }
  }
  return KovraneStatus::SUCCESS;
}
