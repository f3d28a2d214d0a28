// Instantiates the codec for the listing, reviewer-model and plan records
// (one translation unit keeps their compile cost in one place).

#include "core/contracts/plan_records.h"
#include "core/json/codec.h"
#include "core/wire/listing_records.h"
#include "core/wire/reviewer_model_records.h"

// Each line names one record declared in an included header. Records that sit inside others are
// listed in their own right, so RepoSessionDto, RepoSessionOwnerDto and RepoSessionRepositoryDto
// each have a line beside RepoSessionsResponse. The order need not follow the nesting:
// PlanArtifactsResponseDto comes before the PlanArtifactDto it holds. ReviewerModelResolution has
// no line because it declares no kJson table; it stays an in-process value and is turned into a
// response or report first.
DRAV_JSON_INSTANTIATE(RecapEntry)
DRAV_JSON_INSTANTIATE(RepoRecapEntry)
DRAV_JSON_INSTANTIATE(RepoSessionsResponse)
DRAV_JSON_INSTANTIATE(RepoSessionDto)
DRAV_JSON_INSTANTIATE(RepoSessionOwnerDto)
DRAV_JSON_INSTANTIATE(RepoSessionRepositoryDto)
DRAV_JSON_INSTANTIATE(CliProjectSummary)
DRAV_JSON_INSTANTIATE(CliProjectDetail)
DRAV_JSON_INSTANTIATE(CliProjectRepo)
DRAV_JSON_INSTANTIATE(CliProjectMember)
DRAV_JSON_INSTANTIATE(CliProjectJoinRequest)
DRAV_JSON_INSTANTIATE(CliProjectError)
DRAV_JSON_INSTANTIATE(PlanArtifactsResponseDto)
DRAV_JSON_INSTANTIATE(PlanArtifactDto)
DRAV_JSON_INSTANTIATE(CurationApplyResponse)
DRAV_JSON_INSTANTIATE(CurationApplyItem)

DRAV_JSON_INSTANTIATE(ReviewerModelResolveRequestV1)
DRAV_JSON_INSTANTIATE(ReviewerModelResolveResponseV1)
DRAV_JSON_INSTANTIATE(ExplicitReviewerModelResolvedV1)

DRAV_JSON_INSTANTIATE(PlanDocumentDto)
DRAV_JSON_INSTANTIATE(PlanLedgerTaskDto)
DRAV_JSON_INSTANTIATE(PlanLedgerDto)
DRAV_JSON_INSTANTIATE(SessionPlanDto)
DRAV_JSON_INSTANTIATE(MessageSendersRequest)
DRAV_JSON_INSTANTIATE(MessageSenderDto)
DRAV_JSON_INSTANTIATE(MessageSendersResponseDto)
DRAV_JSON_INSTANTIATE(ListedWakeUpDto)
DRAV_JSON_INSTANTIATE(ListWakeUpsDto)
