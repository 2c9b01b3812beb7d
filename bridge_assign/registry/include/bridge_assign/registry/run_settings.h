// The settings of one run of TesmoBridgeAssign, from its command line and options file: parsed
// once by the program, then handed down read-only to the objects of the run.
#pragma once

#include <cstdint>
#include <set>

#include <kovrane/base/file_name.h>
#include <kovrane/base/strings.h>

struct RunSettings {
  KvFileName m_stagingDir;
  KvFileName m_registryDir;
  KvFileName m_loggingConfigFile;
  Utf8String m_serverRepository;
  KvFileName m_inputFile;
  KvFileName m_affinityDbName;
  KvFileName m_externalSourceGraphDbName;
  KvFileName m_externalSourceSubsetsFileName;
  KvFileName m_externalSourceMasterFilesFileName;
  std::set<Utf8String> m_bridgeFilter;  // lower-case names; empty: no filter
  bool m_searchInStagingDir = false;
  bool m_noBridgeSearch = false;
  bool m_writeProgress = false;
  bool m_updateAssignments = false;
  bool m_subtreeAssignments = false;
  uint32_t m_progressIntervalMs = 500;
  uint32_t m_subtreeNestLevel = 4294967295u;
  Utf8String m_stagingDirAsGiven;   // the staging folder's text, for messages
  Utf8String m_registryDirAsGiven;  // the registry folder's text, for messages
};
