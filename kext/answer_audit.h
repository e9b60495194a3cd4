// SPDX-License-Identifier: Apache-2.0
/*
 * The answer audit (quorin-kext --audit): for every authorization id the stand-in asked, how many
 * answers the daemon sent for it and whether its deadline let it through, so that a test run can
 * check that every id was answered exactly once. An answer counts for its id whenever it comes,
 * also after the deadline has allowed the event (a late answer: the id then counts both as
 * answered and as allowed at the deadline); answers for ids never asked are not counted. Kept by
 * the stand-in's main loop; bounded (AUDIT_CELLS).
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct AuditFigures {
    uint64_t asked = 0;
    uint64_t answeredOnce = 0;
    uint64_t answeredMoreThanOnce = 0;
    uint64_t unanswered = 0;
    uint64_t allowedAtDeadline = 0;
};

// At most AUDIT_CELLS ids are kept one by one (8 bytes each); an id that comes to a cell an older
// one holds counts that one into `settled`, as it stands then, so a stand-in that runs for days
// keeps a bounded record and exact figures for every id answered within AUDIT_CELLS ids of it.
inline constexpr size_t AUDIT_CELLS = size_t{1} << 20;

struct AnswerAudit {
    bool enabled = false;
    struct Cell {
        int32_t id = 0;
        uint8_t state = 0;
    };
    std::vector<Cell> cells;  // indexed by id modulo AUDIT_CELLS, grown as ids come
    AuditFigures settled;     // of the ids whose cells later ones took
};

// Each does nothing unless the audit is enabled. An id asked again (after the ids wrapped
// around) starts afresh.
void auditAsked(AnswerAudit* audit, int32_t authId);
void auditAnswered(AnswerAudit* audit, int32_t authId);
void auditAllowedAtDeadline(AnswerAudit* audit, int32_t authId);
AuditFigures auditFigures(const AnswerAudit& audit);
// Logs "audit: asked N, answered once A, answered more than once D, unanswered U, allowed at
// deadline T" when the audit is enabled.
void logAnswerAudit(const AnswerAudit& audit);
