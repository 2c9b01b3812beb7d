// The schema of the fwk registry database: its version and the column definitions of its tables.
#pragma once

#include "KvSQLiteR02/KvSQLite.h"

namespace registry_schema {

// Version property: name "SchemaVersion", namespace "kv_TesmoBridgeFwk", holding the JSON of a
// ProfileVersion.
inline constexpr const char kVersionName[] = "SchemaVersion";
inline constexpr const char kVersionNamespace[] = "kv_TesmoBridgeFwk";
// The tables below are the shape that goes with this version. A file created earlier keeps the
// columns it was made with, so a changed definition reaches it only through an upgrade step.
inline KvSQLite::ProfileVersion CurrentVersion() { return KvSQLite::ProfileVersion(1, 4, 0, 0); }

// `columns` is the text between the parentheses of a CREATE TABLE; adjacent literals join into one
// string, so each column but the last needs its comma inside the quotes.
struct TableDefinition {
  const char* name;
  const char* columns;
};

// Three columns are unique on their own: the name and each library path. SQLite lets a UNIQUE
// column hold many NULLs, so connectors without an affinity library can stand side by side, while
// two empty texts would clash. NoCase folds ASCII letters only.
inline constexpr TableDefinition kInstalledBridges{
    "fwk_InstalledBridges",
    "Name TEXT NOT NULL UNIQUE COLLATE NoCase,                                                     "
    "            BridgeLibraryPath TEXT UNIQUE COLLATE NoCase,                                     "
    "                            AffinityLibraryPath TEXT UNIQUE COLLATE NoCase,                   "
    "                                              IsObrenicBased BOOLEAN,                         "
    "                                        BridgeAssetsDir TEXT COLLATE NoCase                   "
    "                                              "};
// One row per document: a second insert for the same path, in any ASCII case, clashes, so a stored
// row has to be updated instead. Bridge takes a connector's ROWID but declares no foreign key, so
// SQLite does not check that the connector exists.
inline constexpr TableDefinition kBridgeAssignments{
    "fwk_BridgeAssignments",
    "SourceFile TEXT NOT NULL UNIQUE COLLATE NoCase PRIMARY KEY,                                   "
    "                               Bridge BIGINT,                                                 "
    "                 Affinity INT"};
// LocalFilePath must stay UNIQUE, because kFileReferenceAttachments names it as a parent key.
// DocGuid may be NULL in many rows, but a stored GUID belongs to one document.
inline constexpr TableDefinition kDocumentProperties{
    "DocumentProperties",
    "LocalFilePath TEXT NOT NULL UNIQUE COLLATE NoCase,                                            "
    "                    DocGuid TEXT UNIQUE COLLATE NoCase,                                       "
    "                         DesktopURN TEXT,                                                     "
    "           WebURN TEXT,                                                                "
    "AttributesJSON TEXT,                                                                "
    "ChangeHistoryJSON TEXT,                                                                "
    "SpatialRootTransformJSON TEXT"};
// Nothing is unique here, so a document can have several rows, one for each recommended connector.
inline constexpr TableDefinition kRecommendations{
    "Recommendations",
    "LocalFilePath TEXT NOT NULL COLLATE NoCase, Bridge TEXT NOT NULL COLLATE NoCase"};
inline constexpr TableDefinition kDiscloseNotSupported{
    "DiscloseNotSupported",
    "Bridge TEXT NOT NULL UNIQUE COLLATE NoCase, FOREIGN KEY(Bridge) REFERENCES "
    "fwk_InstalledBridges(Name)"};
inline constexpr TableDefinition kEqualAffinities{
    "EqualAffinities",
    "Bridge TEXT NOT NULL COLLATE NoCase, LocalFilePath TEXT NOT NULL COLLATE NoCase, Affinity "
    "BIGINT"};
// The pair is unique as ordered: (A,B) and (B,A) are two rows. Where foreign keys are enforced,
// which SQLite decides per connection, both documents need their DocumentProperties row first.
inline constexpr TableDefinition kFileReferenceAttachments{
    "FileReferenceAttachments",
    "Parent TEXT NOT NULL COLLATE NoCase,         Child TEXT NOT NULL COLLATE NoCase,         "
    "isCycleToMasterfile INTEGER,         FOREIGN KEY(Parent) REFERENCES "
    "DocumentProperties(LocalFilePath),         FOREIGN KEY(Child) REFERENCES "
    "DocumentProperties(LocalFilePath),         UNIQUE(Parent,Child)"};
// Created by the subtree road when it first writes, not with the file.
inline constexpr TableDefinition kSubTreeAssignment{
    "SubTreeAssignment",
    "Bridge TEXT NOT NULL Collate NoCase,Affinity INT,TesmoBridgeSourceSubset TEXT NOT NULL"};

// The tables created with a new file, in creation order.
inline constexpr TableDefinition kCreatedTables[] = {
    kInstalledBridges,     kBridgeAssignments, kDocumentProperties,       kRecommendations,
    kDiscloseNotSupported, kEqualAffinities,   kFileReferenceAttachments,
};

}  // namespace registry_schema
