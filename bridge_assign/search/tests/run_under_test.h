// The room's objects of one run as the program's registry class puts them together: the run's
// database, its settings (as before a run sets them: no progress interval) and the search over
// them, which asks connectors through the test's own ConnectorCalls. The road tests add their
// road over the same objects.
#pragma once

#include "bridge_assign/hosts/connector_calls.h"
#include "bridge_assign/registry/run_db.h"
#include "bridge_assign/registry/run_settings.h"
#include "bridge_assign/search/search_run.h"

class RunUnderTest : public ConnectorCalls {
 public:
  RunUnderTest(const KvFileName& stagingDir, const KvFileName& dbPath)
      : m_runDb(dbPath), m_stateDb(m_runDb.Connection()), m_stagingDir(stagingDir) {
    m_settings.m_progressIntervalMs = 0;
  }
  virtual ~RunUnderTest() = default;
  KvSQLite::DbResult OpenOrCreateStateDb() { return m_runDb.OpenOrCreateStateDb(); }
  uint32_t FailedWrites() const { return m_runDb.FailedWrites(); }

  RunDb m_runDb;
  KvSQLite::Db& m_stateDb;  // m_runDb's connection
  KvFileName m_stagingDir;
  RunSettings m_settings;
  SearchRun m_search{m_runDb, m_settings, m_stagingDir, *this};
};
