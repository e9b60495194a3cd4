// SPDX-License-Identifier: Apache-2.0
// What clients owe: the bound on one client's debts, the reports that wait past it and reach it in
// order as its debts fall, the bound in total that never answers for a client, the end of a debt
// when another client answers or the deadline passes, and the removal of a silent client only.

#include <algorithm>
#include <map>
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
        const KernelRegistration* made = service.registries.pathIndex.at(path).back();
        const int32_t registration = made->id;
        eventOf[registration] = made->events.back()->id;
        return registration;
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

    // Asks the client CLIENT_DEBT_LIMIT authorizations (ids 1...) and takes what it was sent.
    void fillBound(int client, int32_t registration)
    {
        for (int32_t id = 1; id <= static_cast<int32_t>(CLIENT_DEBT_LIMIT); ++id) {
            ask({registration}, id);
        }
        EXPECT_EQ(takeKernelItems(&toKernel), "") << "answered before the bound was reached";
        EXPECT_EQ(messagesOf(client).size(), 2 * CLIENT_DEBT_LIMIT);
        EXPECT_EQ(owed(client), CLIENT_DEBT_LIMIT);
    }

    static EventReport gatedReport(int32_t registration, int32_t authId)
    {
        EventReport report;
        report.id = registration;
        report.flags = GATED;
        report.authId = authId;
        return report;
    }

    // The texts of a gated report and of a notification as the client of `registration` (whose
    // event has the same id) receives them.
    std::string openReport(int32_t registration, int32_t authId)
    {
        return "[" + std::to_string(eventOf[registration]) + ", " + hexFlags(GATED) + ", " + std::to_string(authId) +
               "]";
    }
    std::string notification(int32_t registration) { return openReport(registration, -1); }

    // The event id of each client event watch() made, by its registration.
    std::map<int32_t, int32_t> eventOf;

    size_t owed(int client)
    {
        PLockGuard guard(service.registryLock);
        return owedAuthorizations(&service, clients[static_cast<size_t>(client)]);
    }
};

TEST_F(ClientDebts, PastItsBoundAClientsAuthorizationsWaitAndAreAskedInOrderAsItsDebtsFall)
{
    const int slow = readyClient();
    const int32_t registration = watch(slow, "/a");
    fillBound(slow, registration);
    testing::internal::CaptureStderr();
    for (int32_t id = 1000; id < 1010; ++id) {
        ask({registration}, id);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(takeKernelItems(&toKernel), "") << "an authorization past the bound was answered for the client";
    EXPECT_EQ(messagesOf(slow), std::vector<std::string>{}) << "sent an id past the bound, or a report ahead of it";
    EXPECT_EQ(occurrences(log, "owes 256 authorizations: its new ones wait until it answers"), 1u) << log;
    {
        PLockGuard guard(service.registryLock);
        EXPECT_EQ(service.debts.pastBound, 10);
        EXPECT_EQ(service.openAuthorizations.size(), CLIENT_DEBT_LIMIT + 10);
    }
    // Each answer frees one debt: the oldest waiting ask goes out with the report behind it, up to
    // the next ask. The answers to them decide as any other.
    const auto sentFor = [&](int32_t from, int32_t to) {
        std::vector<std::string> texts;
        for (int32_t id = from; id <= to; ++id) {
            texts.push_back(openReport(registration, id));
            texts.push_back(notification(registration));
        }
        return texts;
    };
    for (int32_t id = 1; id <= 5; ++id) {
        EXPECT_EQ(request(slow, intRequest(FN_AUTH_DENY, id)), KEEP_CLIENT);
    }
    EXPECT_EQ(messagesOf(slow), sentFor(1000, 1004));
    for (int32_t id = 1000; id < 1005; ++id) {
        EXPECT_EQ(request(slow, intRequest(FN_AUTH_ALLOW, id)), KEEP_CLIENT);
    }
    EXPECT_EQ(messagesOf(slow), sentFor(1005, 1009));
    for (int32_t id = 1005; id < 1010; ++id) {
        EXPECT_EQ(request(slow, intRequest(FN_AUTH_DENY, id)), KEEP_CLIENT);
    }
    EXPECT_EQ(messagesOf(slow), std::vector<std::string>{});
    EXPECT_EQ(takeKernelItems(&toKernel),
              "52:1 52:2 52:3 52:4 52:5 51:1000 51:1001 51:1002 51:1003 51:1004 52:1005 52:1006 52:1007 52:1008 52:1009");
    EXPECT_EQ(owed(slow), CLIENT_DEBT_LIMIT - 5);
    PLockGuard guard(service.registryLock);
    EXPECT_EQ(waitingFor(&service, clients[static_cast<size_t>(slow)]), 0u);
    EXPECT_EQ(service.totals.waitingDeliveries, 0u);
    EXPECT_EQ(service.totals.waitingBytes, 0u);
}

// A waiting report whose authorization was decided before its client's turn goes out with
// nothing to answer: another client answered it, or its deadline passed.
TEST_F(ClientDebts, AWaitingReportDecidedMeanwhileGoesOutWithNoIdToAnswer)
{
    const int slow = readyClient();
    const int fast = readyClient();
    const int32_t own = watch(slow, "/a");
    fillBound(slow, own);
    const int32_t slowShared = watch(slow, "/b");
    const int32_t fastShared = watch(fast, "/b");
    withoutStderr([&] {
        ask({slowShared, fastShared}, 500);
        ask({own}, 501);
    });
    EXPECT_EQ(messagesOf(slow), std::vector<std::string>{});
    EXPECT_EQ(request(fast, intRequest(FN_AUTH_ALLOW, 500)), KEEP_CLIENT);
    EXPECT_EQ(takeKernelItems(&toKernel), "51:500");
    {
        PLockGuard guard(service.registryLock);
        endOverdueAuthorizations(&service, nowMs() + AUTHORIZATION_DEADLINE_MS);
    }
    // The deadline freed all its debts: everything waiting goes out, in order, none with an id.
    request(slow, intRequest(FN_AUTH_DENY, 1));
    EXPECT_EQ(messagesOf(slow), (std::vector<std::string>{openReport(slowShared, -1), notification(slowShared),
                                                           openReport(own, -1), notification(own)}));
    // Answers to them have nothing to say.
    request(slow, intRequest(FN_AUTH_DENY, 500));
    request(slow, intRequest(FN_AUTH_DENY, 501));
    EXPECT_EQ(takeKernelItems(&toKernel), "");
}

// Past the bound in total an authorization is asked of nobody more and answered by nobody: the
// kernel side's deadline decides it. No bound turns into an answer.
TEST_F(ClientDebts, PastTheBoundInTotalAnAuthorizationIsLeftToTheKernelSidesDeadline)
{
    const int slow = readyClient();
    const int32_t registration = watch(slow, "/a");
    fillBound(slow, registration);
    // Reports of one event each (no notification between), until the total is full.
    withoutStderr([&] {
        for (int32_t id = 1; id <= static_cast<int32_t>(WAITING_TOTAL_LIMIT); ++id) {
            dispatch(gatedReport(registration, 10000 + id));
        }
    });
    {
        PLockGuard guard(service.registryLock);
        EXPECT_EQ(service.totals.waitingDeliveries, WAITING_TOTAL_LIMIT);
    }
    testing::internal::CaptureStderr();
    dispatch(gatedReport(registration, 90001));
    dispatch(gatedReport(registration, 90002));
    EventReport note;
    note.id = registration;
    note.flags = EVENT_KIND_OPEN;
    dispatch(note);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(takeKernelItems(&toKernel), "") << "the bound in total answered an authorization";
    // The notification goes out ahead of the waiting reports: nothing is lost.
    EXPECT_EQ(messagesOf(slow), std::vector<std::string>{notification(registration)});
    EXPECT_EQ(occurrences(log, "wait for their clients, the most they may in all"), 1u) << log;
    PLockGuard guard(service.registryLock);
    EXPECT_EQ(service.totals.waiting.refused, 3);
    EXPECT_EQ(service.openAuthorizations.count(90001) + service.openAuthorizations.count(90002), 0u);
}

// A client removed with reports waiting: each authorization only it was to be asked is answered
// by default, one another client owes is left to that client.
TEST_F(ClientDebts, ARemovedClientsWaitingAuthorizationsGoToTheDefaultOrToAnotherClient)
{
    const int slow = readyClient();
    const int fast = readyClient();
    const int32_t own = watch(slow, "/a");
    fillBound(slow, own);
    const int32_t slowShared = watch(slow, "/b");
    const int32_t fastShared = watch(fast, "/b");
    withoutStderr([&] {
        ask({own}, 600);
        ask({slowShared, fastShared}, 601);
    });
    takeKernelItems(&toKernel);
    removeClientAt(slow);
    const std::string sent = takeKernelItems(&toKernel);
    EXPECT_NE(sent.find("53:600"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("53:601"), std::string::npos) << sent;
    request(fast, intRequest(FN_AUTH_DENY, 601));
    EXPECT_EQ(takeKernelItems(&toKernel), "52:601");
    PLockGuard guard(service.registryLock);
    EXPECT_TRUE(service.debts.waiting.empty());
    EXPECT_EQ(service.totals.waitingDeliveries, 0u);
    EXPECT_EQ(service.totals.waitingBytes, 0u);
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
        // What is asked next is asked after the answer (a bounded wait for the clock's next
        // millisecond): only a deadline with no answer since its ask is a sign of silence.
        const int64_t answeredAt = nowMs();
        for (int spins = 0; nowMs() <= answeredAt && spins < 1000000; ++spins) {
        }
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

// A client at its bound with reports waiting behind it, all of whose deadlines pass: one that
// answered anything since they were asked is slow, not silent, and stays (it is then asked what
// waited, with nothing left to answer); one that answered nothing is removed.
struct LongLineCase {
    const char* name;
    bool answersOne;
    bool removed;
};

class ALongLine : public ClientDebts, public testing::WithParamInterface<LongLineCase> {};

TEST_P(ALongLine, KeepsAClientThatAnswersAndRemovesOneThatDoesNot)
{
    const LongLineCase& row = GetParam();
    const int slow = readyClient();
    const int32_t registration = watch(slow, "/a");
    fillBound(slow, registration);
    withoutStderr([&] {
        for (int32_t id = 1000; id < 1100; ++id) {
            ask({registration}, id);
        }
    });
    const int64_t asked = nowMs();
    for (int spins = 0; nowMs() <= asked && spins < 1000000; ++spins) {
    }
    if (row.answersOne) {
        EXPECT_EQ(request(slow, intRequest(FN_AUTH_DENY, 1)), KEEP_CLIENT);
        EXPECT_EQ(messagesOf(slow), (std::vector<std::string>{openReport(registration, 1000), notification(registration)}));
    }
    testing::internal::CaptureStderr();
    {
        PLockGuard guard(service.registryLock);
        removeNeglectfulClients(&service, nowMs() + AUTHORIZATION_DEADLINE_MS);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string sent = takeKernelItems(&toKernel);
    if (row.removed) {
        EXPECT_EQ(client(slow), nullptr);
        EXPECT_EQ(occurrences(log, "removing it!"), 1u) << log;
        // The deadline decided everything: no default goes out, only the withdrawal.
        EXPECT_EQ(sent, "9:" + std::to_string(registration));
        return;
    }
    ASSERT_NE(client(slow), nullptr) << log;
    EXPECT_EQ(log, "");
    EXPECT_EQ(sent, "52:1");
    // Its debts fell with the deadline: the rest of the line goes out, decided.
    const std::vector<std::string> messages = messagesOf(slow);
    EXPECT_EQ(messages.size(), 2u * 99);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), notification(registration)),
              static_cast<std::ptrdiff_t>(messages.size()));
    PLockGuard guard(service.registryLock);
    EXPECT_EQ(clients[static_cast<size_t>(slow)]->missedDeadlines, 0);
    EXPECT_EQ(service.totals.waitingDeliveries, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, ALongLine,
                         testing::Values(LongLineCase{"AnsweringSlowly", true, false},
                                         LongLineCase{"Silent", false, true}),
                         [](const testing::TestParamInfo<LongLineCase>& row) { return std::string(row.param.name); });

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
    // 100 only it owed: the default, ahead of the withdrawals; 101 is the other client's to answer.
    EXPECT_EQ(takeKernelItems(&toKernel), "53:100 9:" + std::to_string(own) + " 9:" + std::to_string(slowShared));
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

TEST_F(ClientDebts, TheEndOfAKernelSessionLeavesNoWaitingAskOrDeadlineForTheNext)
{
    const int slow = readyClient();
    const int32_t registration = watch(slow, "/a");
    for (int32_t id = 1; id <= static_cast<int32_t>(CLIENT_DEBT_LIMIT); ++id) {
        ask({registration}, id);
    }
    // Past its bound: 5000 waits in the daemon for the client.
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
    // The next kernel side's first report: the old 5000 is no id of it, and it is not sent.
    messagesOf(slow);
    EventReport next;
    next.id = registration;
    next.flags = EVENT_KIND_OPEN;
    dispatch(next);
    EXPECT_EQ(takeKernelItems(&toKernel), "");
    EXPECT_EQ(messagesOf(slow), std::vector<std::string>{notification(registration)});
    PLockGuard guard(service.registryLock);
    EXPECT_TRUE(service.debts.waiting.empty());
    EXPECT_EQ(service.totals.waitingDeliveries, 0u);
}

}  // namespace
}  // namespace ambassador_test
