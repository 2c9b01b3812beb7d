// The affinity database: the SQLite file that connectors fill during a disclosure (documents,
// their models, root models, connectors, model attachments, non-spatial file attachments and
// affinities) and that the assignment program reads afterwards.
//
// Objects are made only by Create and Open and live in a RefCountedPtr; the last release saves
// what is pending and closes the file. Inserting files, connectors and models saves at once;
// the other insertions are saved by the owner or at the end. One thread at a time; no busy
// handler. Everything is logged under the namespace "TesmoBridge".
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <json/value.h>

#include <kovrane/base/file_name.h>
#include <kovrane/base/refcounted.h>
#include <kovrane/base/strings.h>
#include <kovrane/base/types.h>
#include "KovraneGeomR02/Geom.h"
#include "KvSQLiteR02/KvSQLite.h"

// A connector's affinity to a document: 0 (cannot convert) to 5.
using TesmoBridgeAffinityLevel = int32_t;

class TesmoBridgeAffinityDb : public RefCountedBase {
 public:
  struct FileData {
    bool fromNonSpatial = false;
  };

  struct ModelData {
    int64_t file = 0;
    Utf8String sourceIdentifier;
    Transform transform;
    Utf8String description;
    Utf8String jsonData;  // compact JSON text, empty when NULL
  };

  // file name, connector name, highest level of the file
  using AssignmentCallback =
      std::function<void(const KvFileName&, const Utf8String&, TesmoBridgeAffinityLevel)>;
  // file id, level, the ids of the connectors that claim the file at that level
  using DuplicateAffinityCallback =
      std::function<void(int64_t, TesmoBridgeAffinityLevel, const std::vector<int64_t>&)>;
  using FileIdCallback = std::function<void(int64_t)>;

  // A new database file with the current schema; null when the path exists or anything fails
  // (a file made on the way is deleted again).
  static RefCountedPtr<TesmoBridgeAffinityDb> Create(const KvFileName& dbFile);
  // An existing database, read-write, its schema version checked and upgraded; null on failure.
  static RefCountedPtr<TesmoBridgeAffinityDb> Open(const KvFileName& dbFile);
  // The name of the first of the seven tables that the database lacks; null when it has them
  // all (a reader of the whole database needs every one).
  const char* MissingTable() const;

  // ---- Files (names compared ignoring ASCII case)

  // Row id of the file, 0 when absent; data (when given) is filled from the row.
  int64_t FindFile(FileData* data, const KvFileName& fileName);
  int64_t FindFile(const KvFileName& fileName);
  // Inserts and saves; the new row id, 0 on failure.
  int64_t InsertFile(const KvFileName& fileName, bool fromNonSpatial);
  // An existing row keeps its FromNonSpatial.
  int64_t FindOrInsertFile(const KvFileName& fileName, bool fromNonSpatial);

  // ---- Connectors (names compared ignoring ASCII case)

  int64_t FindBridge(const Utf8String& bridgeName);
  int64_t InsertBridge(const Utf8String& bridgeName);
  int64_t FindOrInsertBridge(const Utf8String& bridgeName);
  // The name of the connector, empty when there is none.
  Utf8String GetBridgename(int64_t bridgeId);

  // ---- Models

  // The model of the file with that identifier and, when given, exactly that transform (its JSON
  // text); without a transform the first such model. 0 when absent. data (when given) gets file
  // and sourceIdentifier from the arguments and the rest from the row.
  int64_t FindModel(ModelData* data, int64_t fileId, const Utf8String& sourceIdentifier,
                    const Transform* transform);
  // SUCCESS with data filled, ERROR when there is no such model.
  KovraneStatus FindModel(ModelData& data, int64_t modelId);
  // The first model of the file with that identifier, 0 when absent; the outputs (each may be
  // null) are set only when found.
  int64_t FindModel(Utf8String* description, Utf8String* jsonData, int64_t fileId,
                    const Utf8String& sourceIdentifier);
  // Inserts and saves; the new row id, 0 on failure. A null jsonData stores NULL.
  int64_t InsertModel(int64_t fileId, const Utf8String& sourceIdentifier,
                      const Transform& transform, const Utf8String& description,
                      const Json::Value* jsonData);
  // An existing row keeps its description and JSON.
  int64_t FindOrInsertModel(int64_t fileId, const Utf8String& sourceIdentifier,
                            const Transform& transform, const Utf8String& description,
                            const Json::Value* jsonData);
  // 0 / empty when the model or its file is absent.
  int64_t GetFileThatContainsModel(int64_t modelId);
  KvFileName GetFilename(int64_t fileId);
  KvFileName GetNameOfFileThatContainsModel(int64_t modelId);

  // ---- Root models

  // The file's root model, else its first model, else 0.
  int64_t GetRootModelForFile(int64_t fileId);
  // KV_SQLITE_DONE when the file's root already is this model, KV_SQLITE_CONSTRAINT_UNIQUE when
  // it is another; otherwise the result of inserting it.
  KvSQLite::DbResult SetRootModelForFile(int64_t fileId, int64_t modelId);

  // ---- Attachments between models

  // SUCCESS with the outputs (each may be null; NULL gives empty text) set, ERROR when absent.
  KovraneStatus FindAttachment(Utf8String* name, Utf8String* jsonData, int64_t parentModelId,
                               int64_t childModelId);
  KovraneStatus InsertAttachment(int64_t parentModelId, int64_t childModelId,
                                 const Utf8String& name, const Json::Value* jsonData);
  // A recorded attachment keeps its name and JSON (a difference is logged).
  KovraneStatus FindOrInsertAttachment(int64_t parentModelId, int64_t childModelId,
                                       const Utf8String& name, const Json::Value* jsonData);
  // Calls back once per file that holds a model attached to a model of the file, in ascending
  // id order.
  void QueryAttachmentsToFile(int64_t fileId, const FileIdCallback& callback);

  // ---- Non-spatial attachments between files

  KovraneStatus FindNonSpatialFileAttachment(int64_t sourceFileId, int64_t targetFileId);
  KovraneStatus InsertNonSpatialFileAttachment(int64_t sourceFileId, int64_t targetFileId);
  KovraneStatus FindOrInsertNonSpatialFileAttachment(int64_t sourceFileId, int64_t targetFileId);

  // ---- Affinities

  // SUCCESS with the outputs (each may be null) set, ERROR when absent.
  KovraneStatus FindAffinity(TesmoBridgeAffinityLevel* level, Utf8String* jsonData, int64_t fileId,
                             int64_t bridgeId);
  KovraneStatus InsertAffinity(int64_t fileId, int64_t bridgeId, TesmoBridgeAffinityLevel level,
                               const Json::Value* jsonData);
  // A recorded affinity keeps its level and JSON (a difference is logged).
  KovraneStatus FindOrInsertAffinity(int64_t fileId, int64_t bridgeId,
                                     TesmoBridgeAffinityLevel level, const Json::Value* jsonData);
  // The JSON of the connector's affinity to the file that contains the model; empty when none.
  Utf8String GetBridgeParms(const Utf8String& bridgeName, uint64_t modelId);
  // One call per file with the connector of its highest level. These three leave out affinities
  // whose level is no integer (text, a real number, NULL), which no connector can have meant.
  void ComputeAssignments(const AssignmentCallback& callback);
  // One call per (file, level) that more than one connector claims.
  void FindDuplicateAffinities(const DuplicateAffinityCallback& callback);
  // Deletes every affinity of another connector at the same file and level as one of this
  // connector's own. Not saved here.
  void DeleteCompetingAffinities(int64_t bridgeId);

  // The wrapper's database, for the owner's own statements and for saving.
  KvSQLite::Db& GetDb() { return m_db; }

 private:
  TesmoBridgeAffinityDb() = default;
  ~TesmoBridgeAffinityDb() override;

  KvSQLite::DbResult CreateSchema();
  KvSQLite::DbResult CheckSchemaVersion();
  KvSQLite::DbResult UpgradeSchema(const KvSQLite::ProfileVersion& stored);
  KvSQLite::DbResult SaveSchemaVersion();
  // SUCCESS when the stored text and the new value hold the same JSON; else logged, ERROR.
  static KovraneStatus CheckJsonData(const Utf8String& stored, const Json::Value* newValue);
  // The cached statement for sql; empty (and logged) when it cannot be prepared.
  RefCountedPtr<KvSQLite::CachedStatement> GetStatement(const char* sql);
  // Saves after an insertion of what; the row id, or 0 (logged) when the save fails.
  int64_t SaveInsertion(const char* what, int64_t rowId);

  KvSQLite::Db m_db;
};
