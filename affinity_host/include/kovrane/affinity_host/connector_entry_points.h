// The four entry points a connector library exports, looked up by these names. All text is
// UTF-16, null-terminated. Connectors define them with C linkage:
//
//   extern "C" KOVRANE_CONNECTOR_EXPORT void TesmoBridge_getAffinity(...);
#pragma once

#include <cstddef>

// Marks a connector's entry point as exported from a library built with hidden visibility.
#define KOVRANE_CONNECTOR_EXPORT __attribute__((visibility("default")))

// Capacity of the connector-name buffer, in UTF-16 units, terminator included.
inline constexpr int kConnectorNameCapacity = 260;

extern "C" {

// Writes the connector's name into `connectorName` (zero-filled by the caller, `capacity` units)
// and its affinity (0 to 5, 0: cannot convert; set to 0 by the caller) for the document.
using TesmoBridge_getAffinity_t = void (*)(char16_t* connectorName, int capacity, int* affinity,
                                           const char16_t* affinityLibraryPath,
                                           const char16_t* documentPath);

// Prepares the connector's logging for a disclosure; the path is null when none was given.
using TesmoBridge_initializeLoggingForDisclose_t = void (*)(const char16_t* loggingConfigFile);

// Disclose the files and affinities into the affinity database; the result is the host's exit
// code.
using TesmoBridge_discloseFilesAndAffinities_t = int (*)(const char16_t* affinityDb,
                                                         const char16_t* connectorLibrary,
                                                         const char16_t* assetsDir,
                                                         const char16_t* inputDocument,
                                                         const char16_t* connectorName);

// Disclose the external sources into the graph database; the result is the host's exit code.
using TesmoBridge_discloseExternalSources_t = int (*)(const char16_t* graphDb,
                                                      const char16_t* connectorLibrary,
                                                      const char16_t* assetsDir,
                                                      const char16_t* masterDocument,
                                                      const char16_t* connectorName);

}  // extern "C"

inline constexpr const char* kGetAffinityExport = "TesmoBridge_getAffinity";
inline constexpr const char* kInitializeLoggingForDiscloseExport =
    "TesmoBridge_initializeLoggingForDisclose";
inline constexpr const char* kDiscloseFilesAndAffinitiesExport =
    "TesmoBridge_discloseFilesAndAffinities";
inline constexpr const char* kDiscloseExternalSourcesExport = "TesmoBridge_discloseExternalSources";
