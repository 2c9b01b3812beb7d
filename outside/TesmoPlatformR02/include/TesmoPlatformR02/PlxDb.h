// Element databases of the platform: SQLite files whose elements (one row of "plx_Element" each)
// and relationships (one row of "plx_Relationship" each) belong to classes named
// "Schema.Class". Every class has a view of that name over its own and its derived classes'
// rows, so queries of the platform's language (KvSQLiteXqR02) run on a class as written:
//   element views:      XqInstanceId, XqClassName, Identifier, UserLabel, Kind, Repository,
//                       Root, Url, JsonProperties
//   relationship views: XqInstanceId, XqClassName, SourceXqInstanceId, TargetXqInstanceId
//
// A database opens only while the platform is initialised (Platform.h). Writes run in the
// database's write transaction and are kept by Db::SaveChanges. A PlxDb, its elements and its
// statements are used by one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include <kovrane/base/file_name.h>
#include <kovrane/base/refcounted.h>
#include <kovrane/base/strings.h>
#include "KvSQLiteR02/KvSQLite.h"
#include "KvSQLiteXqR02/XqSql.h"
#include "TesmoPlatformR02/Platform.h"

using PlxElementId = uint64_t;

class PlxDb;
class PlxElement;

// The stored fields of an element; which of them a class uses is the class's business.
struct PlxElementProps {
  Utf8String m_identifier;
  Utf8String m_userLabel;
  Utf8String m_kind;
  PlxElementId m_repository = 0;
  PlxElementId m_root = 0;
  Utf8String m_url;
  Utf8String m_jsonProperties;
};

// Makes the object for a stored element of one class.
using PlxElementFactory = RefCountedPtr<PlxElement> (*)(PlxDb& db, PlxElementId id,
                                                        const Utf8String& className,
                                                        const PlxElementProps& props);

// One element as it was read or inserted. It does not follow later changes of its row.
class PlxElement : public RefCountedBase {
 public:
  PlxElementId GetElementId() const { return m_id; }
  const Utf8String& GetClassName() const { return m_className; }
  const PlxElementProps& GetProps() const { return m_props; }
  PlxDb& GetDb() const { return *m_db; }

  // Registers the factory of a class (process-wide); classes without one read as PlxElement.
  static void RegisterFactory(const char* className, PlxElementFactory factory);

 public:
  PlxElement(PlxDb& db, PlxElementId id, const Utf8String& className, const PlxElementProps& props);

 protected:
  ~PlxElement() override;

 private:
  friend class PlxElements;
  RefCountedPtr<PlxDb> m_db;
  PlxElementId m_id;
  Utf8String m_className;
  PlxElementProps m_props;
};

// The element table of a database.
class PlxElements {
 public:
  explicit PlxElements(PlxDb& db) : m_db(db) {}
  // The element with that id; null when there is none.
  RefCountedCPtr<PlxElement> GetElement(PlxElementId id) const;
  // Inserts an element of the class; its id, or 0 when the insert failed.
  PlxElementId InsertElement(const char* className, const PlxElementProps& props);
  // Replaces the stored JSON properties. KV_SQLITE_OK or the error.
  KvSQLite::DbResult UpdateJsonProperties(PlxElementId id, const Utf8String& json);
  // Deletes the element and every relationship it takes part in. KV_SQLITE_OK or the error.
  KvSQLite::DbResult DeleteElement(PlxElementId id);

 private:
  PlxDb& m_db;
};

class PlxDb : public RefCountedBase, public KvSQLite::Db {
 public:
  // A new database file at the path (Windows form) with the platform's tables and the core
  // classes, saved. Null, with the failing result in status, when the platform is not
  // initialised (KV_SQLITE_MISUSE) or the file cannot be made (it must not exist).
  static RefCountedPtr<PlxDb> CreatePlxDb(KvSQLite::DbResult& status, const KvFileName& path);
  // Opens an existing database of the platform. Null, with the failing result in status, when
  // the platform is not initialised (KV_SQLITE_MISUSE), the file cannot be opened or is no
  // database of the platform (KV_SQLITE_NOTADB).
  static RefCountedPtr<PlxDb> OpenPlxDb(KvSQLite::DbResult& status, const KvFileName& path,
                                        bool readonly);
  // Closes a database whose making failed part-way and deletes its file, so that it is never
  // opened later as a complete one.
  void CloseAndDeleteFile();

  PlxElements& Elements() { return m_elements; }
  const PlxElements& Elements() const { return m_elements; }

  // A statement for a query of the platform's language; null when it cannot be prepared.
  RefCountedPtr<CachedXqSqlStatement> GetPreparedXqSqlStatement(const char* xqSql,
                                                                bool logErrors) const;

  // Adds a class (element or relationship) derived from `baseClass` (null: none) and rebuilds
  // the views of it and its bases. Adding a class that exists changes nothing. KV_SQLITE_OK or
  // the error.
  KvSQLite::DbResult ImportClass(const char* className, const char* baseClass, bool relationship);
  bool HasClass(const char* className) const;

  // Relationships: an instance of the class from source to target, each pair once.
  KvSQLite::DbResult InsertRelationship(const char* className, PlxElementId source,
                                        PlxElementId target);
  bool HasRelationship(const char* className, PlxElementId source, PlxElementId target) const;
  // The targets related to source (or the sources related to target), by ascending id.
  std::vector<PlxElementId> GetTargets(const char* className, PlxElementId source) const;
  std::vector<PlxElementId> GetSources(const char* className, PlxElementId target) const;

  // The ids of the elements of the class and its derived classes, ascending.
  std::vector<PlxElementId> GetElementIds(const char* className) const;

 private:
  PlxDb();
  ~PlxDb() override;
  KvSQLite::DbResult RebuildView(const Utf8String& className);
  PlxElements m_elements;
};

// Core classes of the platform.
namespace PlxCoreClasses {
inline constexpr const char* kRepositoryLink = "QorCore.RepositoryLink";
inline constexpr const char* kExternalSource = "QorCore.ExternalSource";
inline constexpr const char* kSynchronizationConfigLink = "QorCore.SynchronizationConfigLink";
// Relationships.
inline constexpr const char* kSpecifiesRootSources =
    "QorCore.SynchronizationConfigSpecifiesRootSources";
inline constexpr const char* kProcessesSources = "QorCore.SynchronizationConfigProcessesSources";
inline constexpr const char* kExternalSourceAttachment = "QorCore.ExternalSourceAttachment";
}  // namespace PlxCoreClasses

// A link to a repository: a file, by its URL (the file's path in Windows form, UTF-8).
class RepositoryLink : public PlxElement {
 public:
  const Utf8String& GetUrl() const { return GetProps().m_url; }
  // The link with that URL (compared exactly), inserted when there is none. Null on failure.
  static RefCountedPtr<RepositoryLink> FindOrInsert(PlxDb& db, const Utf8String& url);

 public:
  using PlxElement::PlxElement;
};

// A source of external data: a model or a sheet of a repository. Sources attach other sources
// (references), as a graph.
class ExternalSource : public PlxElement {
 public:
  static constexpr const char* kKindModel = "Model";
  static constexpr const char* kKindSheet = "Sheet";

  // The source's repository; null when it has none.
  RefCountedCPtr<RepositoryLink> GetRepository() const;
  const Utf8String& GetIdentifier() const { return GetProps().m_identifier; }
  const Utf8String& GetUserLabel() const { return GetProps().m_userLabel; }
  bool IsSheet() const { return GetProps().m_kind == kKindSheet; }

  // The sources this one attaches, by ascending id.
  std::vector<PlxElementId> GetAttachedSources() const;
  // The sources that attach this one, by ascending id.
  std::vector<PlxElementId> GetAttachingSources() const;
  KvSQLite::DbResult AddAttachment(const ExternalSource& attached) const;

  // The source of the repository with that identifier, inserted (with the label and kind) when
  // there is none. Null on failure.
  static RefCountedPtr<ExternalSource> FindOrInsert(PlxDb& db, const RepositoryLink& repository,
                                                    const Utf8String& identifier,
                                                    const Utf8String& userLabel, const char* kind);

 public:
  using PlxElement::PlxElement;
};

// The synchronization configuration of a database: its root sources and the sources it
// processes.
class SynchronizationConfigLink : public PlxElement {
 public:
  bool HasSource(const ExternalSource& source) const;
  KvSQLite::DbResult AddSource(const ExternalSource& source) const;
  bool HasRootSource(const ExternalSource& source) const;
  KvSQLite::DbResult AddRootSource(const ExternalSource& source) const;

 public:
  using PlxElement::PlxElement;
};
