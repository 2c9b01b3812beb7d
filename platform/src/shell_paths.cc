/*
 * Edits and splits UTF-16 paths written with backslashes, and finds the entries of one folder that
 * match a name or a wildcard pattern. Both finders split the pattern, try the exact name first
 * when its last part holds no * or ?, and otherwise list the folder and filter it with
 * MatchesFindPattern. They empty their outputs before anything can fail, so a failed search leaves
 * no old results behind.
 */
#include <kovrane/platform/shell_paths.h>

#include <cerrno>
#include <utility>

namespace platform {

size_t PathFindExtension(std::u16string_view path) {
  size_t dot = path.size();
  for (size_t i = 0; i < path.size(); ++i) {
    // A dot counts only after the last backslash or space: "a.b\c" drops the dot at 1 and gives 5,
    // the path's length, which stands for no extension. "x.tar.gz" gives 5, its last dot.
    if (path[i] == u'\\' || path[i] == u' ') {
      dot = path.size();
    } else if (path[i] == u'.') {
      dot = i;
    }
  }
  return dot;
}

bool PathRemoveFileSpec(std::u16string& path) {
  // The cut goes where the last "\" stands; a leading "\" or "\\" and a drive's "X:\" are kept.
  size_t i = 0;
  // Stays 0 when no separator or colon turns up, so "abc" becomes empty and the result is true.
  size_t cut = 0;
  for (int lead = 0; lead < 2 && i < path.size() && path[i] == u'\\'; ++lead) cut = ++i;
  for (; i < path.size(); ++i) {
    if (path[i] == u'\\') {
      cut = i;
    } else if (path[i] == u':') {
      cut = i + 1;
      // Stepping i past the root's backslash keeps the loop from cutting there: "C:\a" is cut at 3
      // and leaves "C:\", not "C:".
      if (cut < path.size() && path[cut] == u'\\') cut = ++i + 1;
    }
  }
  if (cut >= path.size()) return false;
  path.resize(cut);
  return true;
}

bool PathAppend(std::u16string& path, std::u16string_view more) {
  while (!more.empty() && more.front() == u'\\') more.remove_prefix(1);
  // Nothing to add leaves the path as it was, without a new trailing backslash.
  if (more.empty()) return true;
  if (!path.empty() && path.back() != u'\\') path += u'\\';
  path += more;
  return true;
}

void SplitFindPattern(std::u16string_view pattern, std::u16string_view* folder,
                      std::u16string_view* name) {
  *folder = std::u16string_view();
  *name = pattern;
  // The separator stays with the folder, so "C:\*.txt" gives "C:\" and "*.txt", and a root remains
  // a root. Both results are views into the pattern's characters and must not outlive them.
  const size_t separator = pattern.find_last_of(u"\\/");
  if (separator != std::u16string_view::npos) {
    *folder = pattern.substr(0, separator + 1);
    *name = pattern.substr(separator + 1);
  } else if (pattern.size() >= 2 && pattern[1] == u':') {
    *folder = pattern.substr(0, 2);
    *name = pattern.substr(2);
  }
}

Status FindMatchingEntries(Env* env, std::u16string_view pattern, std::vector<FolderEntry>* found,
                           std::vector<std::string>* skippedHostNames) {
  found->clear();
  if (skippedHostNames != nullptr) skippedHostNames->clear();
  std::u16string_view folder, name;
  SplitFindPattern(pattern, &folder, &name);
  // A pattern that ends in a separator has an empty name and ends here, before the Env is asked.
  if (name.empty() || name == u"." || name == u"..") return Status(ErrorCause::kNotFound, ENOENT);
  const bool oneName = name.find_first_of(u"*?") == std::u16string_view::npos;
  if (oneName) {
    // The exact name needs no listing (nor a folder that may be listed).
    FileAttributes attributes;
    // A failure here is not returned: the listing below decides, and it can still match the name
    // by the pattern rules.
    if (env->GetAttributes(pattern, &attributes).ok()) {
      found->push_back({std::u16string(name), attributes});
      return Status::Ok();
    }
  }
  FolderListing listing;
  const Status status =
      env->ListFolder(folder.empty() ? std::u16string_view(u".") : folder, &listing);
  if (!status.ok()) return status;
  // No match is still Ok, with found left empty.
  for (FolderEntry& entry : listing.entries) {
    if (!MatchesFindPattern(entry.name, name)) continue;
    found->push_back(std::move(entry));
    if (oneName) break;
  }
  if (skippedHostNames != nullptr) *skippedHostNames = std::move(listing.skippedHostNames);
  return Status::Ok();
}

Status FindMatchingKinds(Env* env, std::u16string_view pattern, FolderKinds* found,
                         std::vector<std::string>* skippedHostNames) {
  found->names.clear();
  found->entries.clear();
  found->skippedHostNames.clear();
  if (skippedHostNames != nullptr) skippedHostNames->clear();
  std::u16string_view folder, name;
  SplitFindPattern(pattern, &folder, &name);
  if (name.empty() || name == u"." || name == u"..") return Status(ErrorCause::kNotFound, ENOENT);
  const bool oneName = name.find_first_of(u"*?") == std::u16string_view::npos;
  if (oneName) {
    // The exact name needs no listing (nor a folder that may be listed).
    FileAttributes attributes;
    if (env->GetAttributes(pattern, &attributes).ok()) {
      found->Add(name, attributes.isFolder, attributes.isLink);
      return Status::Ok();
    }
  }
  FolderKinds listing;
  const Status status =
      env->ListFolderKinds(folder.empty() ? std::u16string_view(u".") : folder, &listing);
  if (!status.ok()) return status;
  if (skippedHostNames != nullptr) *skippedHostNames = std::move(listing.skippedHostNames);
  // Keeps the skipped names out of found, which may take over the whole listing below.
  listing.skippedHostNames.clear();
  if (name == u"*" || name == u"*.*") {
    *found = std::move(listing);  // every entry matches
    return Status::Ok();
  }
  for (const FolderKinds::Entry& entry : listing.entries) {
    const std::u16string_view entryName = listing.NameOf(entry);
    if (!MatchesFindPattern(entryName, name)) continue;
    found->Add(entryName, entry.isFolder, entry.isLink);
    if (oneName) break;
  }
  return Status::Ok();
}

}  // namespace platform
