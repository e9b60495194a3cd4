// SPDX-License-Identifier: Apache-2.0
// What clients owe: the bound on one client's debts, and the end of a debt when another client
// answers or the deadline passes.

#include <string>
#include <vector>

#include "ambassador/client_debts.h"
#include "ambassador_support.h"

namespace ambassador_test {
namespace {

constexpr int32_t GATED = EVENT_KIND_OPEN | EVENT_HAS_AUTH_ID;

class ClientDebts : public AmbassadorTest {
protected:
    void SetUp() override
    {
        AmbassadorTest::SetUp();
        transport = Transport::MEMORY;
    }

    // A ready client with a gated event on `path`; the id of the kernel registration for it (each
    // gated event has one of its own).
    int32_t watch(int client, const std::string& path)
    {
        EXPECT_EQ(request(client, registerEventRequest(GATED, path)), KEEP_CLIENT);
        takeKernelItems(&toKernel);
        messagesOf(client);
        PLockGuard guard(service.registryLock);
        return service.registries.pathIndex.at(path).back()->id;
    }

    // One event that reaches the registrations: a report per registration with the same
    // authorization id, then a report of another event (a notification), after which every
    // report of this one has come.
    void ask(const std::vector<int32_t>& registrations, int32_t authId)
    {
        for (const int32_t registration : registrations) {
            EventReport report;
            report.id = registration;
            report.flags = GATED;
            report.authId = authId;
            dispatch(report);
        }
        EventReport next;
        next.id = registrations.front();
        next.flags = EVENT_KIND_OPEN;
        dispatch(next);
    }

    size_t owed(int client)
    {
        PLockGuard guard(service.registryLock);
        return owedAuthorizations(&service, clients[static_cast<size_t>(client)]);
    }
};

TEST_F(ClientDebts, PastItsBoundAClientsNewAuthorizationsAreAnsweredByDefaultAtOnce)
{
    const int slow = readyClient();
    const int32_t registration = watch(slow, "/a");
    for (int32_t id = 1; id <= static_cast<int32_t>(CLIENT_DEBT_LIMIT); ++id) {
        ask({registration}, id);
    }
    EXPECT_EQ(takeKernelItems(&toKernel), "") << "answered before the bound was reached";
    EXPECT_EQ(owed(slow), CLIENT_DEBT_LIMIT);
    testing::internal::CaptureStderr();
    std::string expected;
    for (int32_t id = 1000; id < 1010; ++id) {
        ask({registration}, id);
        expected += expected.empty() ? "53:" : " 53:";
        expected += std::to_string(id);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(takeKernelItems(&toKernel), expected);
    EXPECT_EQ(owed(slow), CLIENT_DEBT_LIMIT);
    // The client still gets its reports (each ask and the notification after it); its answers to
    // these count for nothing.
    EXPECT_EQ(messagesOf(slow).size(), 2 * (CLIENT_DEBT_LIMIT + 10));
    request(slow, intRequest(FN_AUTH_DENY, 1005));
    EXPECT_EQ(takeKernelItems(&toKernel), "");
    EXPECT_EQ(occurrences(log, "owes 256 authorizations"), 1u) << log;
    PLockGuard guard(service.registryLock);
    EXPECT_EQ(service.debts.pastBound, 10);
}

TEST_F(ClientDebts, AClientPastItsBoundLeavesTheAnswerToAnotherThatOwesIt)
{
    const int slow = readyClient();
    const int fast = readyClient();
    const int32_t own = watch(slow, "/a");
    for (int32_t id = 1; id <= static_cast<int32_t>(CLIENT_DEBT_LIMIT); ++id) {
        ask({own}, id);
    }
    const int32_t slowShared = watch(slow, "/b");
    const int32_t fastShared = watch(fast, "/b");
    // Whichever registration's report comes first, the client that owes the answer gives it.
    withoutStderr([&] {
        ask({slowShared, fastShared}, 500);
        ask({fastShared, slowShared}, 501);
    });
    EXPECT_EQ(takeKernelItems(&toKernel), "") << "answered by default although the other client owes it";
    request(fast, intRequest(FN_AUTH_DENY, 500));
    request(fast, intRequest(FN_AUTH_DENY, 501));
    EXPECT_EQ(takeKernelItems(&toKernel), "52:500 52:501");
}

TEST_F(ClientDebts, EndWhenAnotherClientAnswersSoTheyNeverFillTheBound)
{
    const int slow = readyClient();
    const int fast = readyClient();
    const int32_t slowOwn = watch(slow, "/a");
    const int32_t fastOwn = watch(fast, "/a");
    for (int32_t id = 1; id <= static_cast<int32_t>(CLIENT_DEBT_LIMIT) * 3; ++id) {
        ask({slowOwn, fastOwn}, id);
        request(fast, intRequest(FN_AUTH_ALLOW, id));
    }
    takeKernelItems(&toKernel);
    EXPECT_EQ(owed(slow), 0u) << "ids another client answered stay owed";
    EXPECT_EQ(owed(fast), 0u);
    {
        PLockGuard guard(service.registryLock);
        EXPECT_EQ(service.debts.pastBound, 0);
        EXPECT_TRUE(service.openAuthorizations.empty());
    }
    // A late answer of the slow one has nothing left to say.
    request(slow, intRequest(FN_AUTH_DENY, 7));
    EXPECT_EQ(takeKernelItems(&toKernel), "");
}

TEST_F(ClientDebts, EndAtTheDeadlineWithoutAnyAnswerOrDefault)
{
    const int slow = readyClient();
    const int32_t registration = watch(slow, "/a");
    const int64_t asked = nowMs();
    ask({registration}, 9);
    ask({registration}, 10);
    {
        PLockGuard guard(service.registryLock);
        endOverdueAuthorizations(&service, asked - 1 + AUTHORIZATION_DEADLINE_MS - 1);
        EXPECT_EQ(service.openAuthorizations.size(), 2u) << "ended before the deadline";
        endOverdueAuthorizations(&service, nowMs() + AUTHORIZATION_DEADLINE_MS);
        EXPECT_TRUE(service.openAuthorizations.empty());
        EXPECT_EQ(service.debts.expired, 2);
    }
    EXPECT_EQ(owed(slow), 0u);
    // The kernel side decided them: neither a late answer nor the client's removal answers them
    // (the removal only withdraws the registration).
    request(slow, intRequest(FN_AUTH_DENY, 9));
    removeClientAt(slow);
    EXPECT_EQ(takeKernelItems(&toKernel), "9:" + std::to_string(registration));
}

// A client that lets its debts pass the deadline again and again is removed; an answer in time
// starts its count again, and ids another client answered are no deadline it missed.
struct MissedCase {
    const char* name;
    int missedFirst;     // owed ids that pass their deadline unanswered first
    bool answersBetween; // then an answer in time
    int missedThen;      // then more owed ids that pass their deadline
    bool removed;
};

class MissedDeadlines : public ClientDebts, public testing::WithParamInterface<MissedCase> {
protected:
    // Asks `count` new ids of the client's registration and lets their deadline pass.
    void missDeadlines(int32_t registration, int count)
    {
        for (int i = 0; i < count; ++i) {
            ask({registration}, nextId++);
        }
        PLockGuard guard(service.registryLock);
        removeNeglectfulClients(&service, nowMs() + AUTHORIZATION_DEADLINE_MS);
    }

    int32_t nextId = 1;
};

TEST_P(MissedDeadlines, RemoveAClientOnlyPastTheLimitInARow)
{
    const MissedCase& row = GetParam();
    const int slow = readyClient();
    const int32_t registration = watch(slow, "/a");
    testing::internal::CaptureStderr();
    missDeadlines(registration, row.missedFirst);
    if (row.answersBetween) {
        const int32_t answered = nextId++;
        ask({registration}, answered);
        EXPECT_EQ(request(slow, intRequest(FN_AUTH_DENY, answered)), KEEP_CLIENT);
    }
    if (client(slow) != nullptr) {
        missDeadlines(registration, row.missedThen);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string sent = takeKernelItems(&toKernel);
    const ClientRecord* left = client(slow);
    PLockGuard guard(service.registryLock);
    if (row.removed) {
        EXPECT_EQ(left, nullptr) << log;
        EXPECT_EQ(occurrences(log, "authorizations in a row pass their deadline unanswered. removing it!"), 1u) << log;
        EXPECT_EQ(service.debts.removedClients, 1);
        // Its registration is withdrawn; no default goes out for what the deadline decided.
        EXPECT_EQ(sent, (row.answersBetween ? "52:" + std::to_string(row.missedFirst + 1) + " " : std::string()) +
                            "9:" + std::to_string(registration));
    } else {
        EXPECT_NE(left, nullptr);
        EXPECT_EQ(log, "");
        EXPECT_EQ(service.debts.removedClients, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, MissedDeadlines,
    testing::Values(MissedCase{"TheLimitInARow", CLIENT_MISSED_DEADLINES_LIMIT, false, 0, true},
                    MissedCase{"OneLessThanTheLimit", CLIENT_MISSED_DEADLINES_LIMIT - 1, false, 0, false},
                    MissedCase{"TheLimitInTwoRounds", CLIENT_MISSED_DEADLINES_LIMIT - 1, false, 1, true},
                    MissedCase{"AnAnswerInTimeBetween", CLIENT_MISSED_DEADLINES_LIMIT - 1, true,
                               CLIENT_MISSED_DEADLINES_LIMIT - 1, false},
                    MissedCase{"AnAnswerThenTheLimit", 3, true, CLIENT_MISSED_DEADLINES_LIMIT, true}),
    [](const testing::TestParamInfo<MissedCase>& row) { return std::string(row.param.name); });

TEST_F(ClientDebts, ARemovedNeglectfulClientLeavesWhatItStillOwesToTheDefaultOrToAnotherClient)
{
    const int slow = readyClient();
    const int fast = readyClient();
    const int32_t own = watch(slow, "/a");
    const int32_t slowShared = watch(slow, "/b");
    const int32_t fastShared = watch(fast, "/b");
    for (int32_t id = 1; id <= CLIENT_MISSED_DEADLINES_LIMIT; ++id) {
        ask({own}, id);
    }
    int64_t missedBy = 0;
    {
        PLockGuard guard(service.registryLock);
        missedBy = service.debts.deadlines.back().first;
    }
    // Asked later than the missed ones (a bounded wait for the clock's next millisecond).
    for (int spins = 0; nowMs() + AUTHORIZATION_DEADLINE_MS <= missedBy && spins < 1000000; ++spins) {
    }
    ask({own}, 100);
    ask({slowShared, fastShared}, 101);
    withoutStderr([&] {
        PLockGuard guard(service.registryLock);
        removeNeglectfulClients(&service, missedBy);
    });
    EXPECT_EQ(client(slow), nullptr);
    // 100 only it owed: the default; 101 is the other client's to answer.
    EXPECT_EQ(takeKernelItems(&toKernel), "9:" + std::to_string(own) + " 9:" + std::to_string(slowShared) + " 53:100");
    request(fast, intRequest(FN_AUTH_DENY, 101));
    EXPECT_EQ(takeKernelItems(&toKernel), "52:101");
}

TEST_F(ClientDebts, AClientWhoseDebtsAnotherClientAnswersMissesNoDeadline)
{
    const int slow = readyClient();
    const int fast = readyClient();
    const int32_t slowOwn = watch(slow, "/a");
    const int32_t fastOwn = watch(fast, "/a");
    for (int32_t id = 1; id <= CLIENT_MISSED_DEADLINES_LIMIT * 2; ++id) {
        ask({slowOwn, fastOwn}, id);
        request(fast, intRequest(FN_AUTH_ALLOW, id));
    }
    {
        PLockGuard guard(service.registryLock);
        removeNeglectfulClients(&service, nowMs() + AUTHORIZATION_DEADLINE_MS);
    }
    const ClientRecord* kept = client(slow);
    ASSERT_NE(kept, nullptr);
    PLockGuard guard(service.registryLock);
    EXPECT_EQ(kept->missedDeadlines, 0);
}

TEST_F(ClientDebts, TheNextDeadlineIsThatOfTheOldestOpenAuthorization)
{
    const int slow = readyClient();
    const int32_t registration = watch(slow, "/a");
    {
        PLockGuard guard(service.registryLock);
        EXPECT_EQ(nextAuthorizationDeadline(&service), -1);
    }
    ask({registration}, 1);
    ask({registration}, 2);
    int64_t second = 0;
    {
        PLockGuard guard(service.registryLock);
        second = service.debts.deadlines.back().first;
    }
    request(slow, intRequest(FN_AUTH_ALLOW, 1));
    PLockGuard guard(service.registryLock);
    EXPECT_EQ(nextAuthorizationDeadline(&service), second);
    removeNeglectfulClients(&service, second);
    EXPECT_EQ(nextAuthorizationDeadline(&service), -1);
}

TEST_F(ClientDebts, TheEndOfAKernelSessionLeavesNoDueDefaultOrDeadlineForTheNext)
{
    const int slow = readyClient();
    const int32_t registration = watch(slow, "/a");
    for (int32_t id = 1; id <= static_cast<int32_t>(CLIENT_DEBT_LIMIT); ++id) {
        ask({registration}, id);
    }
    // Past its bound, and no later report yet: 5000 waits for its default.
    EventReport report;
    report.id = registration;
    report.flags = GATED;
    report.authId = 5000;
    withoutStderr([&] { dispatch(report); });
    {
        PLockGuard guard(service.registryLock);
        handleClientItem(&service, ToClientsItem(SessionEnded{}));
        EXPECT_EQ(nextAuthorizationDeadline(&service), -1);
    }
    // The next kernel side's first report: the old 5000 is no id of it.
    EventReport next;
    next.id = registration;
    next.flags = EVENT_KIND_OPEN;
    dispatch(next);
    EXPECT_EQ(takeKernelItems(&toKernel), "");
}

}  // namespace
}  // namespace ambassador_test
