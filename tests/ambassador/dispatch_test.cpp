// SPDX-License-Identifier: Apache-2.0
// Dispatch of event reports: each case registers client events, dispatches one report as the
// client talker would, and compares what every client received, the authorization ids recorded
// as pending and what went to the kernel extension. The table runs with clients on socket pairs
// and in memory.

#include <gtest/gtest.h>

#include <climits>
#include <unistd.h>

#include "ambassador_support.h"
#include "core/protocol.h"

namespace ambassador_test {
namespace {

constexpr int32_t OPEN = EVENT_KIND_OPEN;
constexpr int32_t READ = EVENT_KIND_READ;
constexpr int32_t WRITE = EVENT_KIND_WRITE;
constexpr int32_t AUTH = EVENT_HAS_AUTH_ID;
constexpr int32_t PROCESS = EVENT_HAS_PROCESS;
constexpr int32_t DETAILS = EVENT_HAS_DETAILS;
constexpr int32_t PATH = EVENT_HAS_PATH;
constexpr int32_t SCOPE = EVENT_PATH_SCOPE;
constexpr int32_t EXEC = EVENT_WANTS_EXEC_PATH;
constexpr int32_t RENAME = EVENT_KIND_RENAME;
constexpr int32_t NEW_PATH = EVENT_HAS_NEW_PATH;
// A pid that no process has (above every pid_max Linux allows).
constexpr int32_t NO_PROCESS = 0x7ffffff0;

struct Registration {
    int client;
    MessageBuilder request;
};

// A report as the kernel listener builds it: fields whose bit is clear keep -1.
EventReport report(int32_t id, int32_t flags, int32_t authId = -1, int32_t pid = -1, const std::string& path = "")
{
    EventReport r;
    r.id = id;
    r.flags = flags;
    r.authId = authId;
    if ((flags & PROCESS) != 0) {
        r.pid = pid;
        r.uid = 7;
    }
    if ((flags & DETAILS) != 0) {
        r.device = 11;
        r.inode = 12;
        r.mode = 13;
    }
    r.path = path;
    return r;
}

// The same report with a rename's new name.
EventReport renamed(EventReport r, const std::string& newPath)
{
    r.newPath = newPath;
    return r;
}

// The same report with the executable path the kernel listener looked up (maybe none).
EventReport withExecPath(EventReport r, const std::string& execPath)
{
    r.execPathLooked = true;
    r.execPath = execPath;
    return r;
}

struct DispatchCase {
    const char* name;
    int clients;
    std::vector<Registration> registrations;
    EventReport report;
    std::vector<std::vector<std::string>> received;  // per client
    std::vector<std::vector<int32_t>> pending;       // per client
    std::string kernelItems;                         // after the registrations' own items
    std::string log = "";
};

const DispatchCase DISPATCH_CASES[] = {
    {"KindsPickTheClientsAndEachGetsItsOwnTerms", 3,
     {{0, reg(OPEN | PATH, "/a")}, {1, reg(READ | PROCESS, "/a")}, {2, reg(WRITE, "/a")}},
     report(2, OPEN | READ | PATH | PROCESS, -1, 42, "/a"),
     {{"[1, 0x8000001, \"/a\"]"}, {"[3, 0x10000002, 42, 7]"}, {}}, {{}, {}, {}}, ""},
    {"OnlyThePathBitGivesThreeElements", 1, {{0, reg(OPEN | PATH, "/a")}},
     report(2, OPEN | PATH | PROCESS | DETAILS, -1, 42, "/a"), {{"[1, 0x8000001, \"/a\"]"}}, {{}}, ""},
    {"EveryElementInItsOrder", 1, {{0, reg(AUTH | PROCESS | DETAILS | PATH | OPEN, "/a")}},
     report(2, AUTH | PROCESS | DETAILS | PATH | OPEN, 9, 42, "/a/f"),
     {{"[1, 0x5c000001, 9, 42, 7, 11, 12, 13, \"/a/f\"]"}}, {{9}}, ""},
    {"OtherBitsOfBothWordsAreCleared", 1, {{0, reg(static_cast<int32_t>(0x80f0fc01u), "/a")}},
     report(2, static_cast<int32_t>(0x80fffc01u)),
     {{"[1, 0x1]"}}, {{}}, ""},
    {"NoCommonKindNoReport", 1, {{0, reg(OPEN | PATH, "/a")}}, report(2, READ | PATH, -1, -1, "/a"), {{}}, {{}},
     ""},

    {"ScopeOnlyInTheReportNeedsTheExactPath", 1, {{0, reg(OPEN, "/a")}}, report(2, OPEN | SCOPE | PATH, -1, -1, "/a/b"),
     {{}}, {{}}, ""},
    {"ScopeOnlyInTheReportWithTheExactPath", 1, {{0, reg(OPEN, "/a")}}, report(2, OPEN | SCOPE | PATH, -1, -1, "/a"),
     {{"[1, 0x1]"}}, {{}}, ""},
    {"ScopeOnlyInTheEventNeedsTheExactPath", 1, {{0, reg(OPEN | SCOPE, "/a")}}, report(2, OPEN | PATH, -1, -1, "/a/b"),
     {{}}, {{}}, ""},
    {"ScopeInBothComparesNoPath", 1, {{0, reg(OPEN | SCOPE, "/a")}}, report(2, OPEN | SCOPE | PATH, -1, -1, "/a/b"),
     {{"[1, 0x20000001]"}}, {{}}, ""},
    {"ScopeInNeitherComparesNoPath", 1, {{0, reg(OPEN, "/a")}}, report(2, OPEN | PATH, -1, -1, "/elsewhere"),
     {{"[1, 0x1]"}}, {{}}, ""},
    // A rename reaches the registration of either name; its new name follows the path, and goes
    // only to a client that asked for it.
    {"RenameReachesTheExactPathByItsNewName", 1, {{0, reg(RENAME | PATH | NEW_PATH, "/a")}},
     renamed(report(2, RENAME | SCOPE | PATH | NEW_PATH, -1, -1, "/x/old"), "/a"),
     {{"[1, 0x9000080, \"/x/old\", \"/a\"]"}}, {{}}, ""},
    {"RenameReachesTheExactPathByItsOldName", 1, {{0, reg(RENAME | PATH, "/a")}},
     renamed(report(2, RENAME | SCOPE | PATH | NEW_PATH, -1, -1, "/a"), "/x/new"),
     {{"[1, 0x8000080, \"/a\"]"}}, {{}}, ""},
    {"RenameOfAnotherPathDoesNotReachTheExactPath", 1, {{0, reg(RENAME | PATH, "/a")}},
     renamed(report(2, RENAME | SCOPE | PATH | NEW_PATH, -1, -1, "/a/b"), "/a/c"), {{}}, {{}}, ""},
    {"NewPathBeforeTheExecutablePath", 1, {{0, reg(RENAME | PATH | NEW_PATH | PROCESS | EXEC, "/a")}},
     withExecPath(renamed(report(2, RENAME | PATH | NEW_PATH | PROCESS, -1, NO_PROCESS, "/a"), "/b"), "/bin/mv"),
     {{"[1, 0x1b000080, 2147483632, 7, \"/a\", \"/b\", \"/bin/mv\"]"}}, {{}}, ""},

    {"AuthIdIsRecordedPendingForTheClient", 2, {{0, reg(AUTH | OPEN, "/a")}, {1, reg(OPEN, "/a")}},
     report(2, AUTH | OPEN, 9), {{"[1, 0x40000001, 9]"}, {"c:3", "[3, 0x1]"}}, {{9}, {}}, ""},
    {"TwoMatchingEventsOfOneClientGiveTwoReports", 1,
     {{0, reg(AUTH | OPEN, "/a")}, {0, reg(READ, "/a")}, {0, modifyEventRequest({3, AUTH | READ})}},
     // The modification's 0 waits behind the confirmations of the two queued registrations.
     report(2, AUTH | OPEN | READ, 9), {{"[1, 0x40000001, 9]", "[3, 0x40000002, 9]"}}, {{9, 9}}, ""},
    {"AuthIdThatNobodyIsAskedForIsAnsweredByTheDaemon", 1, {{0, reg(AUTH | OPEN, "/a")}},
     report(2, AUTH | READ, 9), {{}}, {{}}, "53:9"},
    {"AuthIdOfAClientThatDidNotAskIsAnsweredByTheDaemon", 2, {{0, reg(OPEN, "/a")}, {1, reg(READ, "/a")}},
     report(2, AUTH | OPEN | READ, 9), {{"[1, 0x1]"}, {"[3, 0x2]"}}, {{}, {}}, "53:9"},
    {"AuthIdAskedForButNotCarriedIsMinusOneAndNotPending", 1, {{0, reg(AUTH | OPEN, "/a")}}, report(2, OPEN),
     {{"[1, 0x40000001, -1]"}}, {{}}, ""},
    {"ElementsNotCarriedAreMinusOne", 1, {{0, reg(PROCESS | DETAILS | PATH | OPEN, "/a")}}, report(2, OPEN),
     {{"[1, 0x1c000001, -1, -1, -1, -1, -1, \"\"]"}}, {{}}, ""},
    {"MissingRegistrationIsWarnedAndAnswered", 1, {{0, reg(AUTH | OPEN, "/a")}}, report(77, AUTH | OPEN, 9), {{}},
     {{}}, "53:9", "couldn't find event 77, perhaps it was just removed?"},
    {"MissingRegistrationWithoutAuthIsOnlyWarned", 1, {{0, reg(OPEN, "/a")}}, report(77, OPEN), {{}}, {{}}, "",
     "couldn't find event 77, perhaps it was just removed?"},
    {"AClientEventIdIsNoRegistration", 1, {{0, reg(OPEN, "/a")}}, report(1, OPEN), {{}}, {{}}, "",
     "couldn't find event 1"},

    {"ExecPathOfALiveProcess", 1, {{0, reg(EXEC | OPEN, "/a")}}, report(2, OPEN | PROCESS, -1, getpid()),
     {{"[1, 0x2000001, \"<self>\"]"}}, {{}}, ""},
    {"ExecPathThatCannotBeFoundIsEmpty", 1, {{0, reg(EXEC | PROCESS | OPEN, "/a")}},
     report(2, OPEN | PROCESS, -1, NO_PROCESS), {{"[1, 0x12000001, 2147483632, 7, \"\"]"}}, {{}}, "",
     "couldn't get execPath for pid(2147483632) eventID(1)"},
    {"ExecPathWithoutAPidIsEmptyAndNotLookedUp", 1, {{0, reg(EXEC | OPEN, "/a")}}, report(2, OPEN),
     {{"[1, 0x2000001, \"\"]"}}, {{}}, ""},
    // No process has the pid: only the path the listener looked up can be what the clients get.
    {"ExecPathTheListenerLookedUpGoesToEveryClient", 2, {{0, reg(EXEC | OPEN, "/a")}, {1, reg(EXEC | OPEN, "/a")}},
     withExecPath(report(2, OPEN | PROCESS, -1, NO_PROCESS), "/usr/bin/sent"),
     {{"[1, 0x2000001, \"/usr/bin/sent\"]"}, {"c:3", "[3, 0x2000001, \"/usr/bin/sent\"]"}}, {{}, {}}, ""},
    {"ExecPathTheListenerFoundNoneIsEmptyForEveryClient", 2,
     {{0, reg(EXEC | OPEN, "/a")}, {1, reg(EXEC | OPEN, "/a")}},
     withExecPath(report(2, OPEN | PROCESS, -1, getpid()), ""),
     {{"[1, 0x2000001, \"\"]"}, {"c:3", "[3, 0x2000001, \"\"]"}}, {{}, {}}, "",
     "couldn't get execPath for pid("},
    {"SixClientsOfOneRegistrationEachGetTheReport", 6,
     {{0, reg(OPEN, "/a")}, {1, reg(OPEN, "/a")}, {2, reg(OPEN, "/a")}, {3, reg(OPEN, "/a")}, {4, reg(OPEN, "/a")},
      {5, reg(OPEN, "/a")}},
     report(2, OPEN),
     {{"[1, 0x1]"}, {"c:3", "[3, 0x1]"}, {"c:4", "[4, 0x1]"}, {"c:5", "[5, 0x1]"}, {"c:6", "[6, 0x1]"},
      {"c:7", "[7, 0x1]"}},
     {{}, {}, {}, {}, {}, {}}, ""},
};

std::string selfExecutable()
{
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

class AReportDispatch : public AmbassadorTest, public ::testing::WithParamInterface<DispatchCase> {
protected:
    void runRow(const DispatchCase& row)
    {
        for (int i = 0; i < row.clients; ++i) {
            readyClient();
        }
        for (const Registration& registration : row.registrations) {
            request(registration.client, registration.request);
        }
        takeKernelItems(&toKernel);

        testing::internal::CaptureStderr();
        dispatch(row.report);
        const std::string log = testing::internal::GetCapturedStderr();

        const std::string self = selfExecutable();
        for (size_t i = 0; i < clients.size(); ++i) {
            std::vector<std::string> expected = row.received[i];
            for (std::string& text : expected) {
                const size_t at = text.find("<self>");
                if (at != std::string::npos) {
                    text.replace(at, 6, self);
                }
            }
            EXPECT_EQ(messagesOf(static_cast<int>(i)), expected) << "client " << i;
            PLockGuard guard(service.registryLock);
            EXPECT_EQ(clients[i]->pendingAuthIds, row.pending[i]) << "client " << i;
        }
        EXPECT_EQ(takeKernelItems(&toKernel), row.kernelItems);
        if (!row.log.empty()) {
            EXPECT_NE(log.find(row.log), std::string::npos) << log;
        }
    }
};

TEST_P(AReportDispatch, ReachesTheMatchingClientsInTheirTerms)
{
    runRow(GetParam());
}

class AReportDispatchInMemory : public AReportDispatch {
protected:
    void SetUp() override
    {
        transport = Transport::MEMORY;
        AReportDispatch::SetUp();
    }
};

TEST_P(AReportDispatchInMemory, ReachesTheMatchingClientsInTheirTerms)
{
    runRow(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, AReportDispatch, ::testing::ValuesIn(DISPATCH_CASES),
                         [](const ::testing::TestParamInfo<DispatchCase>& row) { return row.param.name; });
INSTANTIATE_TEST_SUITE_P(Cases, AReportDispatchInMemory, ::testing::ValuesIn(DISPATCH_CASES),
                         [](const ::testing::TestParamInfo<DispatchCase>& row) { return row.param.name; });

class ADispatchWalk : public AReportDispatch {};

TEST_F(ADispatchWalk, GoesOnAfterRemovingAClientWhoseSendFails)
{
    // Three clients on one registration; the second's connection is gone.
    const int first = readyClient();
    const int broken = readyClient();
    const int last = readyClient();
    request(first, reg(AUTH | OPEN, "/a"));                       // 1, registration 2
    request(broken, reg(OPEN, "/a"));                             // 3, merged
    request(broken, modifyEventRequest({3, AUTH | OPEN}));        // merged flags unchanged: 0
    request(last, reg(OPEN, "/a"));                               // 4
    takeKernelItems(&toKernel);
    EXPECT_EQ(messagesOf(broken), (std::vector<std::string>{"c:3", "c:0"}));
    EXPECT_EQ(messagesOf(last), (std::vector<std::string>{"c:4"}));
    {
        PLockGuard guard(service.registryLock);
        // Two authorizations it owes, as if two earlier reports had asked it alone.
        clients[static_cast<size_t>(broken)]->pendingAuthIds = {5, 6};
        ++service.openAuthorizations[5];
        ++service.openAuthorizations[6];
    }
    breakConnection(broken);

    testing::internal::CaptureStderr();
    dispatch(report(2, AUTH | OPEN, 9));
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(messagesOf(first), (std::vector<std::string>{"[1, 0x40000001, 9]"}));
    EXPECT_EQ(messagesOf(last), (std::vector<std::string>{"[4, 0x1]"}));
    EXPECT_EQ(client(broken), nullptr);
    // Its pending answers in order; this report's it does not answer, since the first client was
    // asked too and still owes it. Its event leaves the registration as is.
    EXPECT_EQ(takeKernelItems(&toKernel), "53:5 53:6");
    EXPECT_EQ(registries(), "/a{2:0x40000001[1,4]} pids{self}");
    // A connection that has ended is no fault: the client goes without an error line.
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

TEST_F(ADispatchWalk, SurvivesTheRemovalOfTheRegistrationsLastClient)
{
    const int only = readyClient();
    request(only, reg(AUTH | OPEN, "/a"));
    request(only, reg(OPEN, "/a"));
    takeKernelItems(&toKernel);
    messagesOf(only);
    breakConnection(only);

    testing::internal::CaptureStderr();
    dispatch(report(2, AUTH | OPEN, 9));
    testing::internal::GetCapturedStderr();

    // The first send fails and the removal withdraws the registration in the middle of the walk.
    EXPECT_EQ(client(only), nullptr);
    // Its first event's removal narrows, its second withdraws; the walk chose its deliveries
    // before the first send, so it never reads the freed records. The default answer goes ahead.
    EXPECT_EQ(takeKernelItems(&toKernel), "53:9 7:r2 9:2");
    EXPECT_EQ(registries(), "pids{}");
    PLockGuard guard(service.registryLock);
    EXPECT_TRUE(service.registries.kernelRegistrations.empty());
}

TEST_F(ADispatchWalk, SkipsAClientWithoutProtocolAndAnswersForIt)
{
    const int c = readyClient();
    request(c, reg(AUTH | OPEN, "/a"));
    takeKernelItems(&toKernel);
    {
        PLockGuard guard(service.registryLock);
        clients[static_cast<size_t>(c)]->protocol = 0;
    }
    dispatch(report(2, AUTH | OPEN, 9));
    EXPECT_TRUE(messagesOf(c).empty());
    EXPECT_EQ(takeKernelItems(&toKernel), "53:9");
}

TEST_F(AReportDispatch, AnswerOfAPendingIdIsForwardedOnce)
{
    const int c = readyClient();
    request(c, reg(AUTH | OPEN, "/a"));
    takeKernelItems(&toKernel);
    dispatch(report(2, AUTH | OPEN, 9));
    dispatch(report(2, AUTH | OPEN, 10));
    messagesOf(c);
    request(c, intRequest(FN_AUTH_DENY, 10));
    request(c, intRequest(FN_AUTH_DENY, 10));
    request(c, intRequest(FN_AUTH_ALLOW, 9));
    EXPECT_EQ(takeKernelItems(&toKernel), "52:10 51:9");
    PLockGuard guard(service.registryLock);
    EXPECT_TRUE(clients[static_cast<size_t>(c)]->pendingAuthIds.empty());
}

TEST_F(AReportDispatch, AnswerOfAnotherClientsPendingIdIsNotForwarded)
{
    const int asked = readyClient();
    const int other = readyClient();
    request(asked, reg(AUTH | OPEN, "/a"));
    takeKernelItems(&toKernel);
    dispatch(report(2, AUTH | OPEN, 9));
    request(other, intRequest(FN_AUTH_ALLOW, 9));
    EXPECT_EQ(takeKernelItems(&toKernel), "");
    request(asked, intRequest(FN_AUTH_DEFAULT, 9));
    EXPECT_EQ(takeKernelItems(&toKernel), "53:9");
}

TEST_F(AReportDispatch, ConfirmationToAFailedClientRemovesIt)
{
    const int c = readyClient();
    request(c, reg(OPEN, "/a"));
    breakConnection(c);
    kernelTalkerSends();
    testing::internal::CaptureStderr();
    clientTalkerHandles();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(client(c), nullptr);
    // Its connection has ended, which is no fault: removed without an error line.
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    EXPECT_EQ(takeKernelItems(&toKernel), "9:2");
    EXPECT_EQ(registries(), "pids{}");
}

// The end of a kernel session voids every authorization asked before it: no client owes it any
// more, a late answer to it goes nowhere, and nothing is answered by default for it (the kernel
// side that asked is gone).
TEST_F(AReportDispatch, SessionEndVoidsTheAuthorizationsAskedBeforeIt)
{
    const int c = readyClient();
    request(c, registerEventRequest(EVENT_KIND_OPEN | EVENT_HAS_AUTH_ID, "/a"));
    talkersRun();
    EXPECT_EQ(confirmationsOf(c), std::vector<int32_t>{1});
    EventReport report;
    report.id = 2;
    report.flags = EVENT_KIND_OPEN | EVENT_HAS_AUTH_ID;
    report.authId = 9;
    dispatch(report);
    EXPECT_EQ(messagesOf(c).size(), 1u);
    ClientRecord* record = client(c);
    ASSERT_NE(record, nullptr);
    {
        PLockGuard guard(service.registryLock);
        EXPECT_EQ(service.openAuthorizations.size(), 1u);
        EXPECT_EQ(record->pendingAuthIds.size(), 1u);
        handleClientItem(&service, ToClientsItem(SessionEnded{}));
        EXPECT_TRUE(service.openAuthorizations.empty());
        EXPECT_TRUE(record->pendingAuthIds.empty());
    }
    request(c, intRequest(FN_AUTH_DENY, 9));
    removeClientAt(c);
    EXPECT_EQ(takeKernelItems(&toKernel), "9:2");
}

}  // namespace
}  // namespace ambassador_test
