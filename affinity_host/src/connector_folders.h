// The connector's helper folders on PATH, for a disclosure.
#pragma once

#include <kovrane/base/file_name.h>

namespace affinity_host {

// Puts `folder` in front of PATH, in the form the library search path takes there: the host
// form of the folder, then ":" and the current value when PATH holds something. A folder that
// names nothing on this host leaves PATH as it is.
void PrependToPath(const KvFileName& folder);

// For the connector folder `connectorFolder`: puts "VqmSys\AsNeeded" in front of PATH when it
// exists, then every sub-folder of "VqmSys\Filehandler" in turn, in listing order, so the last
// one listed ends up first.
void AddConnectorFoldersToPath(const KvFileName& connectorFolder);

}  // namespace affinity_host
