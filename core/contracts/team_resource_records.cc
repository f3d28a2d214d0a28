// The records of the team server's resources: passes and messages, catch-up,
// what-else and loose ends, pages, sharing, and the harness title hook.

#include "core/contracts/harness_title_hook.h"
#include "core/contracts/page_records.h"
#include "core/contracts/pass_records.h"
#include "core/contracts/sharing_records.h"
#include "core/json/codec.h"

DRAV_JSON_INSTANTIATE(HarnessTitleHook)
DRAV_JSON_INSTANTIATE(UserSurfacesDto)
DRAV_JSON_INSTANTIATE(UserCandidatesDto)
DRAV_JSON_INSTANTIATE(UserCandidateDto)
DRAV_JSON_INSTANTIATE(StartPassBody)
DRAV_JSON_INSTANTIATE(StartPassResponseDto)
DRAV_JSON_INSTANTIATE(PassSharingGrantDto)
DRAV_JSON_INSTANTIATE(PassRefusalDto)
DRAV_JSON_INSTANTIATE(ApprovePassBody)
DRAV_JSON_INSTANTIATE(PassApprovalResponseDto)
DRAV_JSON_INSTANTIATE(PassDto)
DRAV_JSON_INSTANTIATE(PassDeliveryLaneDto)
DRAV_JSON_INSTANTIATE(CatchUpDto)
DRAV_JSON_INSTANTIATE(CatchUpPassDto)
DRAV_JSON_INSTANTIATE(ColleagueTextDto)
DRAV_JSON_INSTANTIATE(WhatElseDto)
DRAV_JSON_INSTANTIATE(WhatElseFindingDto)
DRAV_JSON_INSTANTIATE(DeclareLooseEndBody)
DRAV_JSON_INSTANTIATE(ArtefactDto)
DRAV_JSON_INSTANTIATE(ArtefactDetailDto)
DRAV_JSON_INSTANTIATE(ArtefactListDto)
DRAV_JSON_INSTANTIATE(PageSearchResponseDto)
DRAV_JSON_INSTANTIATE(PageSearchHitDto)
DRAV_JSON_INSTANTIATE(PageResponseBody)
DRAV_JSON_INSTANTIATE(ArtefactErrorDto)
DRAV_JSON_INSTANTIATE(PublishArtefactBody)
DRAV_JSON_INSTANTIATE(PublishArtefactVersionBody)
DRAV_JSON_INSTANTIATE(SharingAudienceDto)
DRAV_JSON_INSTANTIATE(SharingRelationDto)
DRAV_JSON_INSTANTIATE(SharedGrantDto)
DRAV_JSON_INSTANTIATE(SharingDto)
DRAV_JSON_INSTANTIATE(SharingGrantDto)
DRAV_JSON_INSTANTIATE(SharingCandidatesDto)
DRAV_JSON_INSTANTIATE(SharingCandidateDto)
DRAV_JSON_INSTANTIATE(SetSharingGrantBody)
DRAV_JSON_INSTANTIATE(SharingErrorDto)
