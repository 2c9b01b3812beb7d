/*
 * Decides whether a conversion wrote a file by comparing what stands under its name before and
 * after. PlanOutput must run before the writing, since it takes the first snapshot; OutputWritten
 * takes the second and compares. The snapshots and the failure code live for the whole process, so
 * they are cleared between conversions.
 */
#include "output_files.h"

#include <map>
#include <string>

#include <kovrane/platform/env.h>
#include <kovrane/platform/load_trust.h>

namespace zt_formats::internal {

namespace {

struct OutputState {
  bool exists = false;
  platform::FileIdentity identity;
  uint64_t size = 0;
  int64_t written = 0;
  // The comparison covers each field, so a field added here also counts as a sign of a new file.
  bool operator==(const OutputState&) const = default;
};

OutputState Probe(std::u16string_view name) {
  OutputState state;
  platform::FileAttributes attributes;
  // A folder or an unreadable name yields the default state, the same as no file at all.
  if (!platform::Env::Current()->GetAttributes(name, &attributes).ok() || attributes.isFolder) {
    return state;
  }
  state.exists = platform::GetFileIdentity(name, &state.identity);
  state.size = attributes.size;
  state.written = attributes.written;
  return state;
}

// The folder that holds `name`: the part before its last "\" or "/" (a drive root keeps its
// separator), or the working folder for a bare name.
std::u16string FolderOf(std::u16string_view name) {
  const size_t separator = name.find_last_of(u"\\/");
  if (separator == std::u16string_view::npos) return u".";
  std::u16string folder(name.substr(0, separator));
  // "C:\a.rmz" is cut to "C:", which would mean the current folder of that drive, so the separator
  // goes back on.
  if (folder.empty() || folder.back() == u':') folder += u'\\';
  return folder;
}

std::map<std::u16string, OutputState, std::less<>>& Planned() {
  // std::less<> lets find take a string view without building a string.
  static std::map<std::u16string, OutputState, std::less<>> planned;
  return planned;
}

int g_writeFailure = 0;

}  // namespace

void ClearPlannedOutputs() { Planned().clear(); }

bool PlanOutput(std::u16string_view name) {
  platform::Env* env = platform::Env::Current();
  platform::FileAttributes attributes;
  const std::u16string folder = FolderOf(name);
  if (!env->GetAttributes(folder, &attributes).ok() || !attributes.isFolder) return false;
  if (!env->CheckAccess(folder, 2).ok()) return false;
  if (env->GetAttributes(name, &attributes).ok() && attributes.isFolder) return false;
  // Planning a name again replaces its earlier snapshot.
  Planned()[std::u16string(name)] = Probe(name);
  return true;
}

bool OutputWritten(std::u16string_view name) {
  const OutputState now = Probe(name);
  if (!now.exists) return false;
  const auto before = Planned().find(name);
  // A file whose name was not planned counts as written merely by standing there.
  return before == Planned().end() || !(before->second == now);
}

void NoteWriteFailure(int code) { g_writeFailure = code; }

int TakeWriteFailure() {
  const int code = g_writeFailure;
  g_writeFailure = 0;
  return code;
}

}  // namespace zt_formats::internal
