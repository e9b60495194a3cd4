// SPDX-License-Identifier: Apache-2.0
#include "kext/answer_audit.h"

#include <cstddef>

#include "kext/standin_log.h"

namespace {

constexpr uint8_t ASKED = 0x80;
constexpr uint8_t AT_DEADLINE = 0x40;
constexpr uint8_t ANSWERS = 0x03;  // 0, 1, or 2 for "more than once"

uint8_t* cell(AnswerAudit* audit, int32_t authId)
{
    if (!audit->enabled || authId <= 0 || static_cast<size_t>(authId) >= audit->ids.size()) {
        return nullptr;
    }
    uint8_t* found = &audit->ids[static_cast<size_t>(authId)];
    return (*found & ASKED) != 0 ? found : nullptr;
}

}  // namespace

void auditAsked(AnswerAudit* audit, int32_t authId)
{
    if (!audit->enabled || authId <= 0) {
        return;
    }
    if (static_cast<size_t>(authId) >= audit->ids.size()) {
        audit->ids.resize(static_cast<size_t>(authId) + 1, 0);
    }
    audit->ids[static_cast<size_t>(authId)] = ASKED;
}

void auditAnswered(AnswerAudit* audit, int32_t authId)
{
    if (uint8_t* found = cell(audit, authId)) {
        if ((*found & ANSWERS) < 2) {
            ++*found;
        }
    }
}

void auditAllowedAtDeadline(AnswerAudit* audit, int32_t authId)
{
    if (uint8_t* found = cell(audit, authId)) {
        *found |= AT_DEADLINE;
    }
}

AuditFigures auditFigures(const AnswerAudit& audit)
{
    AuditFigures figures;
    for (const uint8_t id : audit.ids) {
        if ((id & ASKED) == 0) {
            continue;
        }
        ++figures.asked;
        switch (id & ANSWERS) {
        case 0:
            ++figures.unanswered;
            break;
        case 1:
            ++figures.answeredOnce;
            break;
        default:
            ++figures.answeredMoreThanOnce;
            break;
        }
        if (id & AT_DEADLINE) {
            ++figures.allowedAtDeadline;
        }
    }
    return figures;
}

void logAnswerAudit(const AnswerAudit& audit)
{
    if (!audit.enabled) {
        return;
    }
    const AuditFigures figures = auditFigures(audit);
    KEXT_INFO("audit: asked %llu, answered once %llu, answered more than once %llu, unanswered %llu, "
              "allowed at deadline %llu",
              static_cast<unsigned long long>(figures.asked),
              static_cast<unsigned long long>(figures.answeredOnce),
              static_cast<unsigned long long>(figures.answeredMoreThanOnce),
              static_cast<unsigned long long>(figures.unanswered),
              static_cast<unsigned long long>(figures.allowedAtDeadline));
}
