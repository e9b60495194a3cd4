// SPDX-License-Identifier: Apache-2.0
// Client requests against the registries: each case runs requests of its clients through
// handleClientMessage and compares the answers every client received, the items queued for the
// kernel extension, the registries and the log. Every case runs twice: with clients on socket
// pairs, and in memory with recording outboxes.

#include <gtest/gtest.h>

#include <unistd.h>

#include "ambassador_support.h"
#include "core/protocol.h"

namespace ambassador_test {
namespace {

// None marks a step as a client request; the other two make it a talker step and say whether the
// kernel talker's sends work.
enum class Talk { None, Succeeds, Fails };

// One action of a case. Most rows give just the client and the message, as in {0, reg(OPEN,
// "/a")}, and the defaults then expect the client to be kept. A request that must cost the client
// its connection names REMOVE_CLIENT as third value.
struct Step {
    int client;
    MessageBuilder message;
    // What handling the message must return; runRow compares it for request steps only.
    ClientVerdict verdict = KEEP_CLIENT;
    // Instead of a request: the kernel talker sends what is queued, then the client talker
    // delivers the confirmations.
    Talk talk = Talk::None;
};

// Lets a row put a talker round between two requests, so that a case can tell a change made before
// the kernel talker has sent from one made after it.
Step talkers(Talk talk)
{
    // The client 0 and the null message are fillers: runRow looks at talk first and goes on to the
    // next step without reading them.
    return Step{0, nullptr, KEEP_CLIENT, talk};
}

// One row of the table: the clients to start with, the steps they take and the state expected at
// the end. Positions in clients, answers and removed all mean the same client, the one that
// Step::client names. The last two fields have defaults, so rows without a log text or a removal
// leave them out.
struct RequestCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    // 'R': protocol 1 and the test's pid registered; 'C': connected only.
    const char* clients;
    // Run in order against one service, so the ids in later steps, such as the 3 in modify(3,
    // READ), depend on the registrations before them.
    std::vector<Step> steps;
    // The whole list is compared, in order of arrival. A registration is answered with its event
    // id, or -1 when the send fails, and a successful modify with 0. A 1 is therefore the first
    // event's id in one row and "no such event" in another, as for modify(99, OPEN).
    std::vector<std::vector<int32_t>> answers;  // per client, after its registration's 0
    // In order, whether a talker step took them or they were still queued at the end. In "6:r2
    // 7:r2 9:2" the 6 registers, the 7 modifies and the 9 withdraws, all for registration 2.
    std::string kernelItems;                    // everything queued for the kernel extension
    // The final state as text: "/a{2:0x3[1,3]} pids{self}" means that path /a has registration 2
    // with the combined flags 0x3, held by events 1 and 3, and that the test's own pid is
    // registered.
    std::string registries;
    // An empty text means that the log is not checked, not that it must be empty.
    std::string log = "";                         // a text the log must hold
    // A client listed as true must have lost both its record and its connection; any other client
    // must still have both.
    std::vector<bool> removed = {};               // per client; absent ones stay
};

// In the registries texts OPEN shows as 0x1, READ as 0x2 and WRITE as 0x4, so OPEN | WRITE is 0x5.
constexpr int32_t OPEN = EVENT_KIND_OPEN;
constexpr int32_t READ = EVENT_KIND_READ;
constexpr int32_t WRITE = EVENT_KIND_WRITE;
// Shows as 0x40000000. An event with this bit gets a registration of its own even where the path
// has one already, while a later plain event may still join it, giving 0x40000003 for AUTH | OPEN
// and READ.
constexpr int32_t AUTH = EVENT_HAS_AUTH_ID;

// Ids come from one counter shared by events and registrations. The first event on a path takes 1
// and its new registration 2; a second client's plain event on that path takes 3 and joins
// registration 2, while an event that needs its own registration takes 3 and 4. The kernel
// extension gets a 7 only when the combined flags change: OPEN joined by READ goes from 0x1 to
// 0x3, but OPEN under an existing OPEN | READ changes nothing, so that client is answered at once.
const RequestCase REQUEST_CASES[] = {
    {"FirstRegistrationTakesIdsOneAndTwo", "R", {{0, reg(OPEN | READ, "/a")}}, {{}}, "6:r2",
     "/a{2:0x3[1]} pids{self}"},
    {"NextPathTakesThreeAndFour", "R", {{0, reg(OPEN, "/a")}, {0, reg(READ, "/b")}}, {{}}, "6:r2 6:r4",
     "/a{2:0x1[1]} /b{4:0x2[3]} pids{self}"},
    // The duplicate's answer waits behind the confirmation of the registration still queued.
    {"SameFlagsTwiceIsADuplicate", "R", {{0, reg(OPEN, "/a")}, {0, reg(OPEN, "/a")}}, {{}}, "6:r2",
     "/a{2:0x1[1]} pids{self}"},
    {"OtherFlagsOfOneClientMerge", "R", {{0, reg(OPEN, "/a")}, {0, reg(OPEN | READ, "/a")}}, {{}}, "6:r2 7:r2",
     "/a{2:0x3[1,3]} pids{self}"},
    {"AuthEventsAreNeverMerged", "R", {{0, reg(AUTH | OPEN, "/a")}, {0, reg(AUTH | OPEN, "/a")}}, {{}},
     "6:r2 6:r4", "/a{2:0x40000001[1] 4:0x40000001[3]} pids{self}"},
    {"SubsetOfAnotherClientIsConfirmedAtOnce", "RR", {{0, reg(OPEN | READ, "/a")}, {1, reg(OPEN, "/a")}},
     {{}, {3}}, "6:r2", "/a{2:0x3[1,3]} pids{self}"},
    {"NewKindBitOfAnotherClientModifies", "RR", {{0, reg(OPEN, "/a")}, {1, reg(READ, "/a")}}, {{}, {}},
     "6:r2 7:r2", "/a{2:0x3[1,3]} pids{self}"},
    {"AuthEventNextToExistingGetsItsOwnRegistration", "RR", {{0, reg(OPEN, "/a")}, {1, reg(AUTH | READ, "/a")}},
     {{}, {}}, "6:r2 6:r4", "/a{2:0x1[1] 4:0x40000002[3]} pids{self}"},
    {"PlainEventMergesIntoFirstRegistrationEvenAnAuthOne", "RR",
     {{0, reg(AUTH | OPEN, "/a")}, {1, reg(READ, "/a")}}, {{}, {}}, "6:r2 7:r2",
     "/a{2:0x40000003[1,3]} pids{self}"},
    {"PathsAreComparedWhole", "R", {{0, reg(OPEN, "/a")}, {0, reg(OPEN, "/a/")}}, {{}}, "6:r2 6:r4",
     "/a{2:0x1[1]} /a/{4:0x1[3]} pids{self}"},

    {"RegistrationIsConfirmedAfterTheKernelTalker", "R", {{0, reg(OPEN, "/a")}, talkers(Talk::Succeeds)}, {{1}},
     "6:r2", "/a{2:0x1[1]} pids{self}"},
    // The client is told -1, so nothing of the registration stays: it is withdrawn again.
    {"FailedSendToKernelConfirmsMinusOneAndUndoesTheRegistration", "R", {{0, reg(OPEN, "/a")}, talkers(Talk::Fails)},
     {{-1}}, "6:r2 9:2", "pids{self}"},
    {"MergeIsConfirmedWithTheNewEventsId", "RR",
     {{0, reg(OPEN, "/a")}, talkers(Talk::Succeeds), {1, reg(READ, "/a")}, talkers(Talk::Succeeds)}, {{1}, {3}},
     "6:r2 7:r2", "/a{2:0x3[1,3]} pids{self}"},
    {"TwoChangesBeforeTheTalkerConfirmEachRequesterOnce", "RR",
     {{0, reg(OPEN, "/a")}, {1, reg(READ, "/a")}, talkers(Talk::Succeeds)}, {{1}, {3}}, "6:r2 7:r2",
     "/a{2:0x3[1,3]} pids{self}"},

    {"ModifyWithoutMergedChangeAnswersZero", "RR",
     {{0, reg(OPEN | READ, "/a")}, {1, reg(OPEN, "/a")}, {1, modify(3, READ)}}, {{}, {3, 0}}, "6:r2",
     "/a{2:0x3[1,3]} pids{self}"},
    {"ModifyThatWidensIsQueuedAndConfirmedZeroLater", "R",
     {{0, reg(OPEN, "/a")}, talkers(Talk::Succeeds), {0, modify(1, OPEN | WRITE)}, talkers(Talk::Succeeds)},
     {{1, 0}}, "6:r2 7:r2",
     "/a{2:0x5[1]} pids{self}"},
    {"ModifyThatNarrowsIsQueued", "RR",
     {{0, reg(OPEN, "/a")}, {1, reg(READ, "/a")}, {1, modify(3, OPEN)}}, {{}, {}}, "6:r2 7:r2 7:r2",
     "/a{2:0x1[1,3]} pids{self}"},
    {"ModifyOfUnknownIdAnswersOne", "R", {{0, modify(99, OPEN)}}, {{1}}, "", "pids{self}",
     "couldn't find event: 99"},
    {"ModifyOfAnotherClientsEventAnswersOne", "RR", {{0, reg(OPEN, "/a")}, {1, modify(1, WRITE)}}, {{}, {1}},
     "6:r2", "/a{2:0x1[1]} pids{self}", "couldn't find event: 1"},
    {"ModifyOfARegistrationIdAnswersOne", "R", {{0, reg(OPEN, "/a")}, {0, modify(2, WRITE)}}, {{}}, "6:r2",
     "/a{2:0x1[1]} pids{self}"},
    {"ModifyWithMixedListIsRefused", "R", {{0, mixedListRequest(FN_MODIFY_EVENT, {1, 2}, ""), REMOVE_CLIENT}},
     {{-1}}, "", "pids{}", "bad type for modifying", {true}},
    {"ModifyWithoutListIsRefused", "R", {{0, intRequest(FN_MODIFY_EVENT, 1), REMOVE_CLIENT}}, {{-1}}, "",
     "pids{}", "bad message for modifying", {true}},
    {"ModifyWithThreeElementsIsRefused", "R", {{0, modifyEventRequest({1, 2, 3}), REMOVE_CLIENT}}, {{-1}}, "",
     "pids{}", "wrong size for modifying", {true}},
    {"ChangeBeforeTheTalkerSentTheFirstIsConfirmedAfterIt", "R",
     {{0, reg(OPEN, "/a")}, {0, modify(1, OPEN | WRITE)}, talkers(Talk::Succeeds)}, {{1, 0}}, "6:r2 7:r2",
     "/a{2:0x5[1]} pids{self}"},
    {"ModifyWithoutProtocolAnswersZero", "C", {{0, modify(1, OPEN)}}, {{0}}, "", "pids{}"},

    {"DeregisterOfTheOnlyEventWithdraws", "R", {{0, reg(OPEN, "/a")}, {0, dereg(1)}}, {{}}, "6:r2 9:2",
     "pids{self}"},
    {"DeregisterOfAContributingEventNarrows", "RR", {{0, reg(OPEN, "/a")}, {1, reg(READ, "/a")}, {1, dereg(3)}},
     {{}, {}}, "6:r2 7:r2 7:r2", "/a{2:0x1[1]} pids{self}"},
    {"DeregisterOfASubsetEventChangesNothingForTheKernel", "RR",
     {{0, reg(OPEN | READ, "/a")}, {1, reg(READ, "/a")}, {1, dereg(3)}}, {{}, {3}}, "6:r2",
     "/a{2:0x3[1]} pids{self}"},
    {"DeregisterOfUnknownIdRemoves", "R", {{0, dereg(99), REMOVE_CLIENT}}, {{}}, "", "pids{}",
     "can't deregister non-existing event: 99", {true}},
    {"DeregisterOfAnotherClientsEventRemovesTheAsker", "RR", {{0, reg(OPEN, "/a")}, {1, dereg(1), REMOVE_CLIENT}},
     {{}, {}}, "6:r2", "/a{2:0x1[1]} pids{self}", "can't deregister non-existing event: 1", {false, true}},
    {"DeregisterWithWrongTypeRemoves", "R", {{0, stringRequest(FN_DEREGISTER_EVENT, "1"), REMOVE_CLIENT}}, {{}}, "",
     "pids{}", "can't deregister event, bad type", {true}},
    {"WithoutProtocolEventRequestsAreIgnored", "C", {{0, reg(OPEN, "/a")}, {0, dereg(1)}}, {{}}, "", "pids{}"},

    {"EventDataOfOneElementIsRefused", "R", {{0, mixedListRequest(FN_REGISTER_EVENT, {1}, ""), REMOVE_CLIENT}},
     {{}}, "", "pids{}", "client sent bad event data", {true}},
    {"EventDataWithoutStringIsRefused", "R",
     {{0, mixedListRequest(FN_REGISTER_EVENT, {1, 2}, ""), REMOVE_CLIENT}}, {{}}, "", "pids{}",
     "client sent bad event data", {true}},
    {"EventDataAsIntListIsRefused", "R", {{0, intListRequest(FN_REGISTER_EVENT, {1, 2}), REMOVE_CLIENT}}, {{}}, "",
     "pids{}", "client sent bad event data", {true}},
    {"EventDataAsStringIsRefused", "R", {{0, stringRequest(FN_REGISTER_EVENT, "/a"), REMOVE_CLIENT}}, {{}}, "",
     "pids{}", "client sent bad event data", {true}},
    {"RefusedRegistrationLeavesNoPathBehind", "RR",
     {{0, reg(OPEN, "/a")}, {1, mixedListRequest(FN_REGISTER_EVENT, {1, 2, 3}, "/a"), REMOVE_CLIENT}}, {{}, {}},
     "6:r2", "/a{2:0x1[1]} pids{self}", "client sent bad event data", {false, true}},

    {"ProtocolTwoIsUnsupported", "C", {{0, protocolRequest(2), REMOVE_CLIENT}}, {{}}, "", "pids{}",
     "unsupported protocol (2). Perhaps you need to update Quorin?", {true}},
    {"ProtocolOfWrongTypeIsRefused", "C", {{0, intRequest(FN_PROTOCOL, 1), REMOVE_CLIENT}}, {{}}, "", "pids{}",
     "bad type for protocol", {true}},
    {"RegisterClientBeforeProtocolIsRefused", "C", {{0, intRequest(FN_REGISTER_CLIENT, SELF), REMOVE_CLIENT}},
     {{-1}}, "", "pids{}", "", {true}},
    {"RegisterClientWithPidZeroIsRefused", "C",
     {{0, protocolRequest(1)}, {0, intRequest(FN_REGISTER_CLIENT, 0), REMOVE_CLIENT}}, {{-1}}, "", "pids{}", "",
     {true}},
    {"RegisterClientWithNegativePidIsRefused", "C",
     {{0, protocolRequest(1)}, {0, intRequest(FN_REGISTER_CLIENT, -5), REMOVE_CLIENT}}, {{-1}}, "", "pids{}", "",
     {true}},
    {"RegisterClientWithAnotherProcesssPidIsRefused", "C",
     {{0, protocolRequest(1)}, {0, intRequest(FN_REGISTER_CLIENT, 1), REMOVE_CLIENT}}, {{-1}}, "", "pids{}",
     "client claimed pid 1 but its connection belongs to pid " + std::to_string(getpid()), {true}},
    {"RegisterClientWithWrongTypeIsRefused", "C",
     {{0, protocolRequest(1)}, {0, stringRequest(FN_REGISTER_CLIENT, "12"), REMOVE_CLIENT}}, {{-1}}, "", "pids{}",
     "registering client failed due to bad data: 8", {true}},
    {"RegisteredPidIsKeptAfterAnotherClientRefusal", "RC",
     {{1, protocolRequest(1)}, {1, intRequest(FN_REGISTER_CLIENT, 1), REMOVE_CLIENT}}, {{}, {-1}}, "",
     "pids{self}", "", {false, true}},

    {"AnswerOfAnIdNotPendingIsNotForwarded", "R", {{0, intRequest(FN_AUTH_ALLOW, 12)}}, {{}}, "", "pids{self}"},
    {"AnswerOfWrongTypeRemoves", "C", {{0, stringRequest(FN_AUTH_DENY, "12"), REMOVE_CLIENT}}, {{}}, "", "pids{}",
     "auth not right type", {true}},
    {"HandshakeResponseIsABadFunction", "R", {{0, intRequest(FN_HANDSHAKE_RESPONSE, 1), REMOVE_CLIENT}}, {{}}, "",
     "pids{}", "client sent bad function", {true}},
    {"FunctionFiveIsBad", "R", {{0, intRequest(5, 1), REMOVE_CLIENT}}, {{}}, "", "pids{}",
     "client sent bad function", {true}},
    {"EventFromAClientIsBad", "R", {{0, intRequest(FN_EVENT, 1), REMOVE_CLIENT}}, {{}}, "", "pids{}",
     "client sent bad function", {true}},
    {"NegativeFunctionIsBad", "C", {{0, intRequest(-2, 1), REMOVE_CLIENT}}, {{}}, "", "pids{}",
     "client sent bad function", {true}},
    {"FunctionAboveTheAnswersIsBad", "C", {{0, intRequest(54, 1), REMOVE_CLIENT}}, {{}}, "", "pids{}",
     "client sent bad function", {true}},
};

// Runs one row from connecting the clients to the final comparison. The in-memory suite below
// derives from it, so both transports are held to the same expectations.
class AClientRequest : public AmbassadorTest, public ::testing::WithParamInterface<RequestCase> {
protected:
    // What talker steps have taken off the kernel queue so far. Those items are gone when the
    // queue is read at the end, so without this text they would be missing from the comparison.
    std::string talked;

    void talk(Talk how)
    {
        // The items the kernel talker takes are reported with the ones still queued.
        const std::string text = kernelTalkerSends(how == Talk::Succeeds);
        // The space goes in only between two non-empty texts, so a round that sends nothing leaves
        // no stray blank to break the comparison.
        talked += (talked.empty() || text.empty() ? "" : " ") + text;
        // Has to come second: the confirmations it delivers are the ones the kernel talker has
        // just passed on.
        clientTalkerHandles();
    }

    // Uses expectations that do not stop the test, so one failing row reports all its differences
    // together.
    void runRow(const RequestCase& row)
    {
        // The clients connect in the order of the letters, which gives each the index that the
        // steps and answers use.
        for (const char* kind = row.clients; *kind != '\0'; ++kind) {
            if (*kind == 'R') {
                readyClient();
            } else {
                connectClient();
            }
        }

        // Starts after the clients are connected, so a log text can be matched only by what the
        // steps write.
        testing::internal::CaptureStderr();
        for (size_t i = 0; i < row.steps.size(); ++i) {
            const Step& step = row.steps[i];
            // Must be tested before the request below, since a talker step has no message to send.
            if (step.talk != Talk::None) {
                talk(step.talk);
                continue;
            }
            EXPECT_EQ(request(step.client, step.message), step.verdict) << "step " << i;
        }
        const std::string log = testing::internal::GetCapturedStderr();

        // Goes over the clients that exist, not over the row's lists, so a client the row says
        // nothing about is still checked: no answers, and not removed.
        for (size_t i = 0; i < clients.size(); ++i) {
            const int index = static_cast<int>(i);
            const std::vector<int32_t> expected = i < row.answers.size() ? row.answers[i] : std::vector<int32_t>{};
            EXPECT_EQ(confirmationsOf(index), expected) << "answers of client " << i;
            const bool removed = i < row.removed.size() && row.removed[i];
            EXPECT_EQ(client(index) == nullptr, removed) << "client " << i;
            EXPECT_EQ(connectionClosed(index), removed) << "connection of client " << i;
        }
        // Items still queued are newer than those the talker steps took, so they are appended
        // behind them.
        std::string items = takeKernelItems(&toKernel);
        items = talked + (talked.empty() || items.empty() ? "" : " ") + items;
        EXPECT_EQ(items, row.kernelItems);
        EXPECT_EQ(registries(), row.registries);
        if (!row.log.empty()) {
            EXPECT_NE(log.find(row.log), std::string::npos) << log;
        }
    }
};

TEST_P(AClientRequest, AnswersQueuesAndRegistersAsExpected)
{
    runRow(GetParam());
}

// A suite of its own, because a parameterized test belongs to the fixture class it names; the test
// and its instantiation are therefore repeated for it below.
class AClientRequestInMemory : public AClientRequest {
protected:
    void SetUp() override
    {
        // Set before the base set-up and before runRow connects its first client, so every client
        // of the row uses it.
        transport = Transport::MEMORY;
        AClientRequest::SetUp();
    }
};

TEST_P(AClientRequestInMemory, AnswersQueuesAndRegistersAsExpected)
{
    runRow(GetParam());
}

// The lambda puts the row's name in place of the index, giving names like
// Cases/AClientRequest.AnswersQueuesAndRegistersAsExpected/PathsAreComparedWhole.
INSTANTIATE_TEST_SUITE_P(Cases, AClientRequest, ::testing::ValuesIn(REQUEST_CASES),
                         [](const ::testing::TestParamInfo<RequestCase>& row) { return row.param.name; });
// The prefix Cases can be used twice because the suite names differ. A row added to the table runs
// in both suites without further changes.
INSTANTIATE_TEST_SUITE_P(Cases, AClientRequestInMemory, ::testing::ValuesIn(REQUEST_CASES),
                         [](const ::testing::TestParamInfo<RequestCase>& row) { return row.param.name; });

}  // namespace
}  // namespace ambassador_test
