// Names of the parts of a TZV container, and the two-phase loading of one part range that every
// reader of the format shares.
//
// Level parts are named by the level number in decimal (no sign, no padding) followed by a fixed
// suffix: "0.directory", "3.geometry.data". Two-phase loading: while the ContentLoader collects,
// a reader registers the ranges it needs; after ContentLoader::load the same call takes the bytes.
#pragma once

#include <kovrane/halvorn_system_storage/content_loader.h>
#include "halvorn_pointcloud_format_tzv/container_file.h"

namespace halvorn_pointcloud_format_tzv {

using halvorn_system_storage::ContentLoader;

inline const String kFilePart = u"file";
inline const String kDirectorySuffix = u".directory";
inline const String kBlockDirectorySuffix = u".block.directory";
inline const String kTileDirectorySuffix = u".tile.directory";
inline const String kGeometryDefinitionSuffix = u".geometry.definition";
inline const String kGeometryDataSuffix = u".geometry.data";

// The level number and the suffix: levelPartName(12, kDirectorySuffix) is "12.directory".
String levelPartName(int level, const String& suffix);

// The part of that name; raises "Container file '<file>' has no part '<name>'" when it lacks one.
ContainerFilePart* requirePart(const ContainerFile* container, const String& name);

// While the loader collects: registers the range and returns null. Once it has loaded: the bytes
// of the range, now the caller's. Raises "Cannot read <size> bytes at <offset> of '<file>'" for a
// size that a single range cannot hold (below 0 or 2^31 and more), and "No content for <size>
// bytes at <offset> of '<file>'" when the loader holds none for the range (it was not requested
// while collecting).
ABuffer* loadRange(ContentLoader* loader, const String& fileName, ALong offset, ALong size);

// The range of a whole part, as loadRange.
ABuffer* loadPart(ContentLoader* loader, const ContainerFilePart* part);

}  // namespace halvorn_pointcloud_format_tzv
