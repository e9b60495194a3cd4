// SPDX-License-Identifier: Apache-2.0
// The answer audit's counting, in process.

#include <gtest/gtest.h>

#include "kext/answer_audit.h"

namespace {

TEST(AnswerAuditing, CountsEachAskedIdOnceByItsAnswers)
{
    AnswerAudit audit;
    audit.enabled = true;
    for (int32_t id = 1; id <= 6; ++id) {
        auditAsked(&audit, id);
    }
    auditAnswered(&audit, 1);
    auditAnswered(&audit, 2);
    auditAnswered(&audit, 2);
    auditAnswered(&audit, 2);  // a third answer is still "more than once"
    auditAllowedAtDeadline(&audit, 3);
    auditAnswered(&audit, 3);  // late: answered once, and allowed at the deadline
    auditAllowedAtDeadline(&audit, 4);
    auditAnswered(&audit, 40);  // never asked
    auditAnswered(&audit, -1);
    auditAllowedAtDeadline(&audit, 41);
    const AuditFigures figures = auditFigures(audit);
    EXPECT_EQ(figures.asked, 6u);
    EXPECT_EQ(figures.answeredOnce, 2u);
    EXPECT_EQ(figures.answeredMoreThanOnce, 1u);
    EXPECT_EQ(figures.unanswered, 3u);
    EXPECT_EQ(figures.allowedAtDeadline, 2u);
}

TEST(AnswerAuditing, StartsAnIdAfreshWhenItIsAskedAgainAndCountsNothingWhenOff)
{
    AnswerAudit audit;
    audit.enabled = true;
    auditAsked(&audit, 7);
    auditAnswered(&audit, 7);
    auditAnswered(&audit, 7);
    auditAsked(&audit, 7);  // the ids wrapped around
    auditAnswered(&audit, 7);
    EXPECT_EQ(auditFigures(audit).answeredOnce, 1u);
    EXPECT_EQ(auditFigures(audit).answeredMoreThanOnce, 0u);

    AnswerAudit off;
    auditAsked(&off, 1);
    auditAnswered(&off, 1);
    EXPECT_EQ(auditFigures(off).asked, 0u);
}

// A stand-in that runs for days asks ids far past what the audit keeps one by one: its record
// stays bounded, and an id answered within AUDIT_CELLS ids of being asked still counts exactly.
TEST(AnswerAuditing, StaysBoundedAndExactPastItsCells)
{
    AnswerAudit audit;
    audit.enabled = true;
    const int32_t last = static_cast<int32_t>(AUDIT_CELLS) * 2 + 5;
    for (int32_t id = 1; id <= last; ++id) {
        auditAsked(&audit, id);
        if (id % 3 != 0) {
            auditAnswered(&audit, id);
        }
        if (id % 7 == 0) {
            auditAllowedAtDeadline(&audit, id);
        }
    }
    EXPECT_LE(audit.cells.size(), AUDIT_CELLS);
    const AuditFigures figures = auditFigures(audit);
    EXPECT_EQ(figures.asked, static_cast<uint64_t>(last));
    EXPECT_EQ(figures.unanswered, static_cast<uint64_t>(last / 3));
    EXPECT_EQ(figures.answeredOnce, static_cast<uint64_t>(last - last / 3));
    EXPECT_EQ(figures.answeredMoreThanOnce, 0u);
    EXPECT_EQ(figures.allowedAtDeadline, static_cast<uint64_t>(last / 7));
}

}  // namespace
