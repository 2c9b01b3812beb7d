// What the search and the roads ask of connectors: an affinity, a disclosure into an affinity
// database, a disclosure into an external-source graph. The program answers through its hosts
// (bridge_assign/hosts); a program or a test that derives from the registry answers in its own
// way.
#pragma once

#include <kovrane/base/file_name.h>
#include <kovrane/base/strings.h>
#include <kovrane/base/types.h>
#include <kovrane/platform/status.h>
#include "bridge_assign/registry/run_db.h"

class ConnectorCalls {
 public:
  // The affinity of the connector behind `library` to `document`, whose UTF-8 name the caller
  // made once: success with `result` filled in, a failure (result untouched) otherwise.
  virtual platform::Status ComputeBridgeAffinityToDocument(TesmoBridgeWithAffinity& result,
                                                           const KvFileName& library,
                                                           const KvFileName& document,
                                                           const Utf8String& documentUtf8) = 0;
  // One connector's disclosure of files and affinities into `affinityDb`: the host's exit code
  // (0 success; -1 when no host can run).
  virtual int DiscloseFilesAndAffinities(const KvFileName& affinityDb, const KvFileName& library,
                                         const KvFileName& assetsDir, const KvFileName& inputFile,
                                         const WString& connectorName) = 0;
  // One connector's disclosure of a master file into the external-source graph `graphDb`: the
  // host's exit code (0 success; -1 when no host can run).
  virtual int DiscloseExternalSources(const KvFileName& graphDb, const KvFileName& library,
                                      const KvFileName& assetsDir, const KvFileName& masterFile,
                                      const WString& connectorName) = 0;

 protected:
  ~ConnectorCalls() = default;
};
