/*
 * Finds, inserts and links the elements that stand for repositories, external sources and the
 * synchronization configuration. The factories registered at load time make
 * PlxElements::GetElement return objects of these classes, which Get relies on for its cast. Both
 * FindOrInsert methods look for a row, insert it when none is found, and then read it back by id,
 * so the caller gets the stored element either way. Links between elements are relationship rows
 * that are read from the database at each call, not kept in the objects.
 */
#include "TesmoPlatformR02/PlxDb.h"

using KvSQLite::DbResult;
using KvSQLite::Statement;
using namespace PlxCoreClasses;

namespace {

template <typename T>
RefCountedPtr<PlxElement> Make(PlxDb& db, PlxElementId id, const Utf8String& className,
                               const PlxElementProps& props) {
  // The new element holds a counted reference to db, which keeps the database object alive as long
  // as the element.
  return RefCountedPtr<PlxElement>(new T(db, id, className, props));
}

// Registers the core classes' factories when the library loads.
const bool g_registered = [] {
  PlxElement::RegisterFactory(kRepositoryLink, &Make<RepositoryLink>);
  PlxElement::RegisterFactory(kExternalSource, &Make<ExternalSource>);
  PlxElement::RegisterFactory(kSynchronizationConfigLink, &Make<SynchronizationConfigLink>);
  return true;
}();

// The first element of the class whose text column equals text; 0 when none.
PlxElementId FindElement(PlxDb& db, const char* sql, const Utf8String& text, PlxElementId id) {
  Statement stmt;
  if (stmt.Prepare(db, sql) != KvSQLite::KV_SQLITE_OK) return 0;
  stmt.BindText(1, text, Statement::MakeCopy::Yes);
  // Only the look-up by repository has a second parameter; the look-up by URL passes 0 and leaves
  // it out.
  if (id != 0) stmt.BindInt64(2, static_cast<int64_t>(id));
  return stmt.Step() == KvSQLite::KV_SQLITE_ROW ? static_cast<PlxElementId>(stmt.GetValueInt64(0))
                                                : 0;
}

// Gives null for id 0, for a missing row and for an element of another class, since dynamic_cast
// passes null through and fails on a wrong type. The local pointer still holds the object while
// the returned one takes its own reference.
template <typename T>
RefCountedPtr<T> Get(PlxDb& db, PlxElementId id) {
  if (id == 0) return nullptr;
  RefCountedCPtr<PlxElement> element = db.Elements().GetElement(id);
  return RefCountedPtr<T>(const_cast<T*>(dynamic_cast<const T*>(element.get())));
}

}  // namespace

RefCountedPtr<RepositoryLink> RepositoryLink::FindOrInsert(PlxDb& db, const Utf8String& url) {
  PlxElementId id = FindElement(
      db,
      "SELECT XqInstanceId FROM plx_Element WHERE XqClassName='QorCore.RepositoryLink' AND Url=?",
      url, 0);
  if (id == 0) {
    PlxElementProps props;
    props.m_url = url;
    id = db.Elements().InsertElement(kRepositoryLink, props);
  }
  return Get<RepositoryLink>(db, id);
}

RefCountedCPtr<RepositoryLink> ExternalSource::GetRepository() const {
  return Get<RepositoryLink>(GetDb(), GetProps().m_repository);
}

std::vector<PlxElementId> ExternalSource::GetAttachedSources() const {
  return GetDb().GetTargets(kExternalSourceAttachment, GetElementId());
}

std::vector<PlxElementId> ExternalSource::GetAttachingSources() const {
  return GetDb().GetSources(kExternalSourceAttachment, GetElementId());
}

// This element is the source end and the attached one the target end, so GetAttachedSources reads
// targets and GetAttachingSources reads sources. Attaching the same pair again adds no row and
// still returns KV_SQLITE_OK.
DbResult ExternalSource::AddAttachment(const ExternalSource& attached) const {
  return GetDb().InsertRelationship(kExternalSourceAttachment, GetElementId(),
                                    attached.GetElementId());
}

RefCountedPtr<ExternalSource> ExternalSource::FindOrInsert(PlxDb& db,
                                                           const RepositoryLink& repository,
                                                           const Utf8String& identifier,
                                                           const Utf8String& userLabel,
                                                           const char* kind) {
  // The identifier counts only within its repository: "A" in repository 1 and "A" in repository 2
  // are two sources.
  PlxElementId id = FindElement(db,
                                "SELECT XqInstanceId FROM plx_Element WHERE "
                                "XqClassName='QorCore.ExternalSource' AND Identifier=? AND "
                                "Repository=?",
                                identifier, repository.GetElementId());
  // userLabel and kind are used for a new row only; a source that was found keeps what it has
  // stored.
  if (id == 0) {
    PlxElementProps props;
    props.m_identifier = identifier;
    props.m_userLabel = userLabel;
    props.m_kind = kind != nullptr ? kind : kKindModel;
    props.m_repository = repository.GetElementId();
    id = db.Elements().InsertElement(kExternalSource, props);
  }
  return Get<ExternalSource>(db, id);
}

bool SynchronizationConfigLink::HasSource(const ExternalSource& source) const {
  return GetDb().HasRelationship(kProcessesSources, GetElementId(), source.GetElementId());
}

DbResult SynchronizationConfigLink::AddSource(const ExternalSource& source) const {
  return GetDb().InsertRelationship(kProcessesSources, GetElementId(), source.GetElementId());
}

bool SynchronizationConfigLink::HasRootSource(const ExternalSource& source) const {
  return GetDb().HasRelationship(kSpecifiesRootSources, GetElementId(), source.GetElementId());
}

// Root sources have a relationship class of their own, so adding one here does not make HasSource
// true for it.
DbResult SynchronizationConfigLink::AddRootSource(const ExternalSource& source) const {
  return GetDb().InsertRelationship(kSpecifiesRootSources, GetElementId(), source.GetElementId());
}
