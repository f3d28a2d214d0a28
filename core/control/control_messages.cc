// The JSON codec of every control-socket message of this folder.

#include "core/contracts/agent_lifecycle_records.h"
#include "core/control/fence_messages.h"
#include "core/control/handoff_messages.h"
#include "core/control/hello_messages.h"
#include "core/control/input_messages.h"
#include "core/control/recording_messages.h"
#include "core/control/rename_messages.h"
#include "core/control/settings_messages.h"
#include "core/control/status_messages.h"
#include "core/control/steering_messages.h"
#include "core/json/codec.h"

// Each line names one message type, and the types must be complete here, which is why every
// message header is included above. For the hello, input, fence and handoff types, member names
// and their order come from the kJson table inside the struct, so a renamed or added member is
// changed there and this list stays as it is. The consent messages are listed in
// consent_messages.cc and the decision log records in decision_records.cc, so neither group
// appears here.
DRAV_JSON_INSTANTIATE(ClientHelloDto)
DRAV_JSON_INSTANTIATE(HelloReplyDto)
DRAV_JSON_INSTANTIATE(DaemonInfoDto)
DRAV_JSON_INSTANTIATE(DaemonStatusDto)
DRAV_JSON_INSTANTIATE(AgentStatusDto)
DRAV_JSON_INSTANTIATE(PendingLaunchDto)
DRAV_JSON_INSTANTIATE(ExperimentalFeatureStatusDto)
DRAV_JSON_INSTANTIATE(UsageLimitNoticeDto)
DRAV_JSON_INSTANTIATE(DaemonSettingsPutDto)
DRAV_JSON_INSTANTIATE(DaemonSettingsAckDto)
DRAV_JSON_INSTANTIATE(ShutdownRequestDto)
DRAV_JSON_INSTANTIATE(AdmissionFenceAcquireDto)
DRAV_JSON_INSTANTIATE(AdmissionFenceAckDto)
DRAV_JSON_INSTANTIATE(HandoffProbeRequestDto)
DRAV_JSON_INSTANTIATE(HandoffProbeReplyDto)
DRAV_JSON_INSTANTIATE(HandoffOutcomeReplyDto)
DRAV_JSON_INSTANTIATE(ResumeProbeRequestDto)
DRAV_JSON_INSTANTIATE(ResumeProbeReplyDto)
DRAV_JSON_INSTANTIATE(SendTextDto)
DRAV_JSON_INSTANTIATE(SendTextWithAttachmentsDto)
DRAV_JSON_INSTANTIATE(SendTextAckDto)
DRAV_JSON_INSTANTIATE(SessionRenameDto)
DRAV_JSON_INSTANTIATE(SessionRenameAckDto)
DRAV_JSON_INSTANTIATE(RecordSourceDto)
DRAV_JSON_INSTANTIATE(RecordTerminalSourceDto)
DRAV_JSON_INSTANTIATE(DisableSessionAckDto)
DRAV_JSON_INSTANTIATE(SteeringSetAckDto)
