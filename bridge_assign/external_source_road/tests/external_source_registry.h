// The registry with the members the external-source tests set and read made public.
#pragma once

#include "bridge_assign/program/registry.h"

class ExternalSourceTestRegistry : public TesmoBridgeRegistry {
 public:
  using TesmoBridgeRegistry::TesmoBridgeRegistry;
  using TesmoBridgeRegistryBase::DiscloseExternalSourcesAndComputeSubsets;
  using TesmoBridgeRegistryBase::m_settings;
  using TesmoBridgeRegistryBase::m_stateDb;
  using TesmoBridgeRegistryBase::OpenOrCreateStateDb;
};
