// SPDX-License-Identifier: Apache-2.0
#include "kext/answer_audit.h"

#include <algorithm>
#include <cstddef>

#include "kext/standin_log.h"

namespace {

// Keeps one byte of state per asked id in a table of cells and turns those bytes into totals on
// request. auditAsked claims the cell at the id modulo AUDIT_CELLS, first adding what another id
// left there to `settled`. The two recording functions reach a cell only through cell(), which
// refuses an id that does not hold it. auditFigures adds the live cells to a copy of `settled`, so
// no record is counted twice.
constexpr uint8_t ASKED = 0x80;
constexpr uint8_t AT_DEADLINE = 0x40;
constexpr uint8_t ANSWERS = 0x03;  // 0, 1, or 2 for "more than once"

AnswerAudit::Cell* cell(AnswerAudit* audit, int32_t authId)
{
    if (!audit->enabled || authId <= 0) {
        return nullptr;
    }
    const size_t index = static_cast<size_t>(authId) % AUDIT_CELLS;
    if (index >= audit->cells.size()) {
        return nullptr;
    }
    AnswerAudit::Cell* found = &audit->cells[index];
    return found->id == authId && (found->state & ASKED) != 0 ? found : nullptr;
}

void count(AuditFigures* figures, uint8_t state)
{
    if ((state & ASKED) == 0) {
        return;
    }
    ++figures->asked;
    switch (state & ANSWERS) {
    case 0:
        ++figures->unanswered;
        break;
    case 1:
        ++figures->answeredOnce;
        break;
    default:
        ++figures->answeredMoreThanOnce;
        break;
    }
    // Outside the switch, because this figure overlaps the others: state 0xC1 counts as answered
    // once and as allowed at the deadline.
    if (state & AT_DEADLINE) {
        ++figures->allowedAtDeadline;
    }
}

}  // namespace

void auditAsked(AnswerAudit* audit, int32_t authId)
{
    if (!audit->enabled || authId <= 0) {
        return;
    }
    const size_t index = static_cast<size_t>(authId) % AUDIT_CELLS;
    if (index >= audit->cells.size()) {
        // Doubling keeps a short run small: id 1 on an empty table makes 2 cells, id 2 then makes
        // 4. The index is below AUDIT_CELLS, so the cap still leaves room for it.
        audit->cells.resize(std::min(AUDIT_CELLS, std::max(index + 1, audit->cells.size() * 2)));
    }
    AnswerAudit::Cell& found = audit->cells[index];
    // The same id again (the ids wrapped around) starts afresh; another one's record is kept.
    if (found.id != authId) {
        count(&audit->settled, found.state);
    }
    found.id = authId;
    found.state = ASKED;
}

void auditAnswered(AnswerAudit* audit, int32_t authId)
{
    if (AnswerAudit::Cell* found = cell(audit, authId)) {
        // Stopping at 2 keeps the count inside its two bits: 0x80 becomes 0x81, then 0x82, and
        // stays there.
        if ((found->state & ANSWERS) < 2) {
            ++found->state;
        }
    }
}

void auditAllowedAtDeadline(AnswerAudit* audit, int32_t authId)
{
    if (AnswerAudit::Cell* found = cell(audit, authId)) {
        found->state |= AT_DEADLINE;
    }
}

AuditFigures auditFigures(const AnswerAudit& audit)
{
    AuditFigures figures = audit.settled;
    for (const AnswerAudit::Cell& id : audit.cells) {
        count(&figures, id.state);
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
