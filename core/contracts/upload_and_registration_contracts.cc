// Instantiates the codec for the transcript upload, canonical batch and
// daemon registration families (one translation unit keeps their compile
// cost in one place).

#include "core/contracts/canonical_batch_records.h"
#include "core/contracts/daemon_registration_records.h"
#include "core/contracts/harness_inventory_record.h"
#include "core/contracts/transcript_upload_records.h"
#include "core/json/codec.h"

// Generates the JSON codec code for each record listed, so the work is done at compile time and
// nothing here runs by itself. The groups follow the included record headers: transcript upload,
// canonical batch, then harness inventory and daemon registration. A template instantiated for a
// record is not thereby instantiated for a vector or optional of it, which is why
// std::vector<drav::ErrorEntry> and the std::optional forms have lines beside their element types.
// Each macro call passes one type, and a type with a bare comma in its template arguments would be
// split by the preprocessor.
DRAV_JSON_INSTANTIATE(RepositoryPayload)
DRAV_JSON_INSTANTIATE(ObservedCommit)
DRAV_JSON_INSTANTIATE(TranscriptBatch)
DRAV_JSON_INSTANTIATE(TranscriptBatchAck)
DRAV_JSON_INSTANTIATE(ErrorEntry)
DRAV_JSON_INSTANTIATE(std::vector<drav::ErrorEntry>)
DRAV_JSON_INSTANTIATE(SessionTitlePayload)
DRAV_JSON_INSTANTIATE(WhatsDonePayload)

DRAV_JSON_INSTANTIATE(CanonicalTranscriptBatch)
DRAV_JSON_INSTANTIATE(CanonicalBatchLine)
DRAV_JSON_INSTANTIATE(CanonicalBatchEvent)
DRAV_JSON_INSTANTIATE(CanonicalBatchAttachment)
DRAV_JSON_INSTANTIATE(CanonicalBatchStamp)
DRAV_JSON_INSTANTIATE(CanonicalBatchTitle)
DRAV_JSON_INSTANTIATE(CanonicalBatchCaptureLoss)
DRAV_JSON_INSTANTIATE(CanonicalCapabilities)
DRAV_JSON_INSTANTIATE(CanonicalSendResult)

DRAV_JSON_INSTANTIATE(HarnessInventory)
DRAV_JSON_INSTANTIATE(LiveAgentInfo)
DRAV_JSON_INSTANTIATE(QuarantinedAgentInfo)
DRAV_JSON_INSTANTIATE(ResolvedStartupCandidate)
DRAV_JSON_INSTANTIATE(UnresolvedStartupCandidate)
DRAV_JSON_INSTANTIATE(StartupDiscovery)
DRAV_JSON_INSTANTIATE(std::optional<drav::StartupDiscovery>)
DRAV_JSON_INSTANTIATE(ResumingAgentClaim)
DRAV_JSON_INSTANTIATE(AgentLiveness)
DRAV_JSON_INSTANTIATE(std::optional<drav::AgentLiveness>)
DRAV_JSON_INSTANTIATE(DaemonConnect)
DRAV_JSON_INSTANTIATE(DaemonStatusReport)
DRAV_JSON_INSTANTIATE(StatusReportRequest)
DRAV_JSON_INSTANTIATE(DaemonCapabilitiesUpdate)
DRAV_JSON_INSTANTIATE(DaemonCapabilitiesUpdateResponse)
DRAV_JSON_INSTANTIATE(std::optional<drav::DaemonCapabilitiesUpdateResponse>)
