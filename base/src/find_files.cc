#include "find_files.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "logging/logger.h"

namespace kvfind {
namespace {

using View = std::u16string_view;

FindData ToFindData(const platform::FolderEntry& entry) {
  FindData data;
  data.attributes = entry.attributes.isFolder ? kAttributeFolder : 0;
  data.isLink = entry.attributes.isLink;
  data.size = entry.attributes.size;
  data.created = entry.attributes.created;
  data.accessed = entry.attributes.accessed;
  data.written = entry.attributes.written;
  data.fileName.assign(entry.name);
  return data;
}

// A host name for the log: control bytes, bytes of 0x80 and above, backslash and double quote
// as \xNN, so that the line stays valid UTF-8 text.
std::string Escaped(const std::string& hostName) {
  std::string text;
  for (unsigned char c : hostName) {
    if (c < 0x20 || c >= 0x7F || c == '\\' || c == '"') {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
      text += escape;
    } else {
      text += static_cast<char>(c);
    }
  }
  return text;
}

void LogSkippedNames(const platform::FolderListing& listing, std::u16string_view folder) {
  if (listing.skippedHostNames.empty()) return;
  NativeLogging::ILogger* logger = NativeLogging::LoggingManager::GetLogger("KvDirectoryIterator");
  if (logger == nullptr) return;
  const WString folderText(folder);
  for (const std::string& name : listing.skippedHostNames) {
    logger->WarningPrintf("Folder entry \"%s\" in \"%ls\" skipped: its name cannot be carried",
                          Escaped(name).c_str(), folderText.c_str());
  }
}

}  // namespace

bool FindSearch::First(const WChar* pattern, FindData& data) {
  valid_ = false;
  listing_ = platform::FolderListing();
  index_ = 0;
  const View text = pattern == nullptr ? View() : View(pattern);
  const size_t sep = text.find_last_of(u"\\/");
  View folder, name = text;
  if (sep != View::npos) {
    folder = text.substr(0, sep + 1);
    name = text.substr(sep + 1);
  } else if (text.size() >= 2 && text[1] == u':') {
    folder = text.substr(0, 2);
    name = text.substr(2);
  }
  if (name.empty() || name == u"." || name == u"..") return false;
  platform::Env* env = platform::Env::Default();

  if (name.find_first_of(u"*?") == View::npos) {
    // One entry: the name as given when it exists, else the first entry of the folder whose name
    // equals it ignoring case, as the matcher and the listing order fold case.
    platform::FileAttributes attributes;
    if (env->GetAttributes(text, &attributes).ok()) {
      listing_.entries.push_back({std::u16string(name), attributes});
    } else {
      platform::FolderListing folderListing;
      const WString folderText = folder.empty() ? WString(u".") : WString(folder);
      if (!env->ListFolder(folderText, &folderListing).ok()) return false;
      for (platform::FolderEntry& entry : folderListing.entries) {
        if (platform::MatchesFindPattern(entry.name, name)) {
          listing_.entries.push_back(std::move(entry));
          break;
        }
      }
      if (listing_.entries.empty()) return false;
    }
    namePattern_.assign(u"*");
  } else {
    const WString folderText = folder.empty() ? WString(u".") : WString(folder);
    if (!env->ListFolder(folderText, &listing_).ok()) return false;
    LogSkippedNames(listing_, folderText);
    namePattern_.assign(name);
  }
  valid_ = true;
  return Advance(data);
}

bool FindSearch::Next(FindData& data) {
  if (!valid_) return false;
  ++index_;
  return Advance(data);
}

bool FindSearch::Advance(FindData& data) {
  for (; index_ < listing_.entries.size(); ++index_) {
    const platform::FolderEntry& entry = listing_.entries[index_];
    if (platform::MatchesFindPattern(entry.name, namePattern_)) {
      data = ToFindData(entry);
      return true;
    }
  }
  return false;
}

}  // namespace kvfind
