// The run's objects and the external-source road over them. Connectors are asked as the program
// asks them, in host processes; a test answers in its own way by overriding the calls.
#pragma once

#include "bridge_assign/external_source_road/external_sources.h"
#include "bridge_assign/hosts/affinity_hosts.h"
#include "bridge_assign/registry/room_status.h"
#include "run_under_test.h"

class ExternalSourceTestRun : public RunUnderTest {
 public:
  using RunUnderTest::RunUnderTest;
  // The road over this run's objects.
  ExternalSourceRoad Road() { return ExternalSourceRoad(m_runDb, m_settings, m_search, *this); }

  platform::Status ComputeBridgeAffinityToDocument(TesmoBridgeWithAffinity& result,
                                                   const KvFileName& library,
                                                   const KvFileName& document,
                                                   const Utf8String& documentUtf8) override {
    bridge_client::AffinityAnswer answer;
    const KovraneStatus asked =
        bridge_client::ComputeAffinityToDocument(answer, library, document, documentUtf8);
    if (asked == KovraneStatus::SUCCESS) result = {answer.connectorName, answer.affinity};
    return StatusOf(asked);
  }
  // This road asks for no disclosure into an affinity database.
  int DiscloseFilesAndAffinities(const KvFileName&, const KvFileName&, const KvFileName&,
                                 const KvFileName&, const WString&) override {
    return -1;
  }
  int DiscloseExternalSources(const KvFileName& graphDb, const KvFileName& library,
                              const KvFileName& assetsDir, const KvFileName& masterFile,
                              const WString& connectorName) override {
    return ExternalSourceRoad::DiscloseExternalSourcesInHost(
        graphDb, library, assetsDir, masterFile, connectorName, m_settings.m_loggingConfigFile);
  }
};
