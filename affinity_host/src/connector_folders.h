// The connector's helper folders on PATH, for a disclosure.
#pragma once

#include "base/strings.h"

namespace affinity_host {

// Puts `folder` in front of PATH: the new value is the folder, ";", then the current value (an
// unset PATH counts as empty).
void PrependToPath(const WString& folder);

// For the connector folder `connectorFolder`: puts "VqmSys\AsNeeded" in front of PATH when it
// exists, then every sub-folder of "VqmSys\Filehandler" in turn, in listing order, so the last
// one listed ends up first.
void AddConnectorFoldersToPath(const WString& connectorFolder);

}  // namespace affinity_host
