// SPDX-License-Identifier: Apache-2.0
// The kernel listener: how each message of the kernel extension is handled, which reports reach
// the clients, which are answered at once, which count as unreadable, and the thread's budget.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <thread>

#include "e2e/harness/sandbox.h"
#include "kextcomm/channel_support.h"

namespace kextcomm_test {
namespace {

using kextcomm::ListenerStep;

constexpr int32_t kOther = 4242;  // a pid that is neither the daemon nor a client
constexpr int32_t kClientPid = 5151;
constexpr int32_t kKind = EVENT_KIND_OPEN;
// Stands for the daemon's own pid (the test process's) in the tables.
constexpr int32_t kOwn = -99;

struct Passed {
    int32_t id, flags, authId, pid, uid, device, inode, mode;
    const char* path;
};

// The report that reached the to-clients queue, or nothing.
struct ReportCase {
    const char* name;
    std::vector<Element> elements;
    bool passed;
    Passed report;           // when passed
    int64_t answeredAuthId;  // the (53, id) pushed to the kernel, -1 when none
};

void PrintTo(const ReportCase& row, std::ostream* out)
{
    *out << row.name;
}

class Reports : public ChannelFixture, public ::testing::WithParamInterface<ReportCase> {
protected:
    void SetUp() override
    {
        ChannelFixture::SetUp();
        clientPids.add(kClientPid);
    }
};

TEST_P(Reports, ReachTheClientsOrAreAnsweredAtOnce)
{
    const ReportCase& row = GetParam();
    std::vector<Element> elements = row.elements;
    for (Element& element : elements) {
        if (std::holds_alternative<int32_t>(element) && std::get<int32_t>(element) == kOwn) {
            element = static_cast<int32_t>(getpid());
        }
    }
    Message* message = listMessage(FN_EVENT, elements);
    testing::internal::CaptureStderr();
    EXPECT_EQ(kextcomm::handleKernelMessage(&channel, message), ListenerStep::CONTINUE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    releaseMessage(&message);
    EXPECT_EQ(channel.corruptBudget, kextcomm::CORRUPT_BUDGET);

    const std::vector<ToKernelItem> toKernelItems = drainQueue(&toKernel);
    const std::vector<ToClientsItem> toClientItems = drainQueue(&toClients);
    if (row.answeredAuthId >= 0) {
        ASSERT_EQ(toKernelItems.size(), 1u);
        EXPECT_EQ(codeOf(toKernelItems[0]), FN_AUTH_DEFAULT);
        EXPECT_EQ(idOf(toKernelItems[0]), row.answeredAuthId);
    } else {
        EXPECT_TRUE(toKernelItems.empty());
    }
    if (!row.passed) {
        EXPECT_TRUE(toClientItems.empty());
        return;
    }
    ASSERT_EQ(toClientItems.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<EventReport>(toClientItems[0]));
    const EventReport* report = &std::get<EventReport>(toClientItems[0]);
    const Passed& want = row.report;
    EXPECT_EQ(report->id, want.id);
    EXPECT_EQ(report->flags, want.flags);
    EXPECT_EQ(report->authId, want.authId);
    EXPECT_EQ(report->pid, want.pid);
    EXPECT_EQ(report->uid, want.uid);
    EXPECT_EQ(report->device, want.device);
    EXPECT_EQ(report->inode, want.inode);
    EXPECT_EQ(report->mode, want.mode);
    EXPECT_EQ(report->path, want.path);
}

constexpr int32_t kAuth = EVENT_HAS_AUTH_ID;
constexpr int32_t kProcess = EVENT_HAS_PROCESS;
constexpr int32_t kDetails = EVENT_HAS_DETAILS;
constexpr int32_t kPath = EVENT_HAS_PATH;

INSTANTIATE_TEST_SUITE_P(
    Kinds, Reports,
    ::testing::Values(
        ReportCase{"IdAndFlagsOnly", {3, kKind}, true, {3, kKind, -1, -1, -1, -1, -1, -1, ""}, -1},
        ReportCase{"Everything",
                   {3, kKind | kAuth | kProcess | kDetails | kPath, 7, kOther, 8, 10, 11, 12, std::string("/etc/x")},
                   true,
                   {3, kKind | kAuth | kProcess | kDetails | kPath, 7, kOther, 8, 10, 11, 12, "/etc/x"},
                   -1},
        // The path comes after the details although its bit is the higher one.
        ReportCase{"DetailsThenPath",
                   {4, kDetails | kPath, 1, 2, 3, std::string("/p")},
                   true,
                   {4, kDetails | kPath, -1, -1, -1, 1, 2, 3, "/p"},
                   -1},
        ReportCase{"PathOnly", {5, kPath, std::string("")}, true, {5, kPath, -1, -1, -1, -1, -1, -1, ""}, -1},
        // Without the process bit a report always reaches the clients, whoever caused it.
        ReportCase{"NoProcessAuthorization", {6, kAuth, 9}, true, {6, kAuth, 9, -1, -1, -1, -1, -1, ""}, -1},
        ReportCase{"OwnWithAuthorization", {3, kAuth | kProcess, 7, kOwn, 0}, false, {}, 7},
        ReportCase{"OwnWithoutAuthorization", {3, kProcess, kOwn, 0}, false, {}, -1},
        // The rest of an own report is not read, whatever it holds.
        ReportCase{"OwnStopsReading", {3, kAuth | kProcess | kPath, 8, kOwn, 0}, false, {}, 8},
        ReportCase{"ClientWithAuthorization", {3, kAuth | kProcess | kDetails, 12, kClientPid, 0, 1, 2, 3}, false, {}, 12},
        ReportCase{"ClientWithoutAuthorization", {3, kProcess, kClientPid, 0}, false, {}, -1},
        ReportCase{"LongerListThanAnnounced", {3, kKind, 99, std::string("extra")}, true,
                   {3, kKind, -1, -1, -1, -1, -1, -1, ""}, -1}),
    [](const ::testing::TestParamInfo<ReportCase>& row) { return std::string(row.param.name); });

// Reports that cannot be read as their flags announce: nothing is queued, the warning is logged
// and one unit of the budget is spent, as for bytes that are no message.
struct MalformedCase {
    const char* name;
    Message* (*build)();
};

void PrintTo(const MalformedCase& row, std::ostream* out)
{
    *out << row.name;
}

class MalformedReports : public ChannelFixture, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedReports, AreDroppedAndCountedAsCorrupt)
{
    Message* message = GetParam().build();
    ASSERT_NE(message, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(kextcomm::handleKernelMessage(&channel, message), ListenerStep::CONTINUE);
    const std::string errors = testing::internal::GetCapturedStderr();
    releaseMessage(&message);
    EXPECT_NE(errors.find("[quorind] WARNING ("), std::string::npos) << errors;
    EXPECT_NE(errors.find("): KEXTComm: corrupt message?\n"), std::string::npos) << errors;
    EXPECT_EQ(channel.corruptBudget, kextcomm::CORRUPT_BUDGET - 1);
    EXPECT_EQ(itemCount(&toKernel), 0u);
    EXPECT_EQ(itemCount(&toClients), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, MalformedReports,
    ::testing::Values(
        MalformedCase{"NotAList", [] { return numberMessage(FN_EVENT, 3); }},
        MalformedCase{"NullValue",
                      [] {
                          Message* message = createMessage(TYPE_NULL, nullptr);
                          setMessageFunction(message, FN_EVENT);
                          return message;
                      }},
        MalformedCase{"FixedTypeList",
                      [] {
                          const int32_t elements[] = {3, kKind};
                          ArrayList* list = createArrayList(TYPE_INT, elements, 2);
                          Message* message = createMessage(TYPE_ARRAYLIST, list);
                          releaseArrayList(&list);
                          setMessageFunction(message, FN_EVENT);
                          return message;
                      }},
        MalformedCase{"Empty", [] { return listMessage(FN_EVENT, {}); }},
        MalformedCase{"FlagsMissing", [] { return listMessage(FN_EVENT, {3}); }},
        MalformedCase{"IdAsString", [] { return listMessage(FN_EVENT, {std::string("3"), kKind}); }},
        MalformedCase{"AuthorizationMissing", [] { return listMessage(FN_EVENT, {3, kAuth}); }},
        MalformedCase{"ProcessValueMissing", [] { return listMessage(FN_EVENT, {3, kProcess, kOther}); }},
        MalformedCase{"PidAsString", [] { return listMessage(FN_EVENT, {3, kProcess, std::string("1"), 0}); }},
        MalformedCase{"ThirdDetailMissing", [] { return listMessage(FN_EVENT, {3, kDetails, 1, 2}); }},
        MalformedCase{"PathMissing", [] { return listMessage(FN_EVENT, {3, kDetails | kPath, 1, 2, 3}); }},
        MalformedCase{"PathAsInt", [] { return listMessage(FN_EVENT, {3, kPath, 47}); }},
        MalformedCase{"DetailAsString", [] { return listMessage(FN_EVENT, {3, kDetails, 1, std::string("2"), 3}); }},
        // An own report is only recognised once its pid could be read.
        MalformedCase{"AuthorizationOfOwnReportAsString",
                      [] { return listMessage(FN_EVENT, {3, kAuth | kProcess, std::string("7"), kOther, 0}); }}),
    [](const ::testing::TestParamInfo<MalformedCase>& row) { return std::string(row.param.name); });

// A kernel extension that reads the executable when it reads the event sends it after the
// report's last element, flagged with EVENT_WANTS_EXEC_PATH; the report carries it on.
TEST_F(ChannelFixture, TakesTheExecutablePathThatFollowsTheReport)
{
    const int32_t flags = kKind | kProcess | kPath | EVENT_WANTS_EXEC_PATH;
    Message* message = listMessage(FN_EVENT, {3, flags, kOther, 8, std::string("/etc/x"), std::string("/usr/bin/cat")});
    EXPECT_EQ(kextcomm::handleKernelMessage(&channel, message), ListenerStep::CONTINUE);
    releaseMessage(&message);
    const std::vector<ToClientsItem> items = drainQueue(&toClients);
    ASSERT_EQ(items.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<EventReport>(items[0]));
    const EventReport& report = std::get<EventReport>(items[0]);
    EXPECT_EQ(report.path, "/etc/x");
    EXPECT_TRUE(report.execPathLooked);
    EXPECT_EQ(report.execPath, "/usr/bin/cat");
    EXPECT_EQ(channel.corruptBudget, kextcomm::CORRUPT_BUDGET);
}

// A heartbeat is the kernel side's word that it serves only when it announced heartbeats; from
// one that did not it is a function like any unknown one, as it always was.
TEST_F(ChannelFixture, HeartbeatIsHeardOnlyFromAKernelSideThatAnnouncedIt)
{
    for (const bool announced : {true, false}) {
        channel.kernelBeats = announced;
        channel.watch.heardAt = {};
        Message* beat = createMessage(TYPE_NULL, nullptr);
        setMessageFunction(beat, FN_KERNEL_HEARTBEAT);
        testing::internal::CaptureStderr();
        EXPECT_EQ(kextcomm::handleKernelMessage(&channel, beat), ListenerStep::CONTINUE);
        const std::string errors = testing::internal::GetCapturedStderr();
        releaseMessage(&beat);
        EXPECT_EQ(channel.watch.heardAt != std::chrono::steady_clock::time_point{}, announced);
        EXPECT_EQ(errors.find("): kext sent unknown function: 102\n") != std::string::npos, !announced) << errors;
        EXPECT_EQ(channel.corruptBudget, kextcomm::CORRUPT_BUDGET);
        EXPECT_EQ(itemCount(&toClients), 0u);
    }
}

TEST_F(ChannelFixture, OtherMessagesCostNoBudget)
{
    Message* unknown = numberMessage(5, 1);
    Message* negative = numberMessage(-300, 1);
    Message* withoutFunction = numberMessage(kNoFunction, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(kextcomm::handleKernelMessage(&channel, unknown), ListenerStep::CONTINUE);
    EXPECT_EQ(kextcomm::handleKernelMessage(&channel, negative), ListenerStep::CONTINUE);
    EXPECT_EQ(kextcomm::handleKernelMessage(&channel, withoutFunction), ListenerStep::CONTINUE);
    const std::string errors = testing::internal::GetCapturedStderr();
    for (Message** message : {&unknown, &negative, &withoutFunction}) {
        releaseMessage(message);
    }
    EXPECT_NE(errors.find("[quorind] WARNING ("), std::string::npos) << errors;
    EXPECT_NE(errors.find("): kext sent unknown function: 5\n"), std::string::npos) << errors;
    EXPECT_NE(errors.find("): kext sent unknown function: -300\n"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("corrupt"), std::string::npos) << errors;
    EXPECT_EQ(channel.corruptBudget, kextcomm::CORRUPT_BUDGET);
}

TEST_F(ChannelFixture, BudgetOfTwentyThenTheListenerLeaves)
{
    testing::internal::CaptureStderr();
    for (int i = 0; i < kextcomm::CORRUPT_BUDGET; ++i) {
        EXPECT_EQ(kextcomm::countCorruptMessage(&channel), ListenerStep::CONTINUE) << i;
    }
    // The 21st leaves and asks the stop's owner to close the channel; the listener closes nothing.
    EXPECT_FALSE(stops.isStopRequested());
    EXPECT_EQ(kextcomm::countCorruptMessage(&channel), ListenerStep::LEAVE);
    EXPECT_EQ(stops.wait(), StopRequest::CLOSE_CHANNEL);
    EXPECT_FALSE(stops.isStopRequested()) << "a spent budget closes the channel, not the daemon";
    const std::string errors = testing::internal::GetCapturedStderr();
    size_t warnings = 0;
    for (size_t at = errors.find("corrupt message?"); at != std::string::npos; at = errors.find("corrupt message?", at + 1)) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 21u);
    EXPECT_NE(errors.find("[quorind] ERROR ("), std::string::npos) << errors;
    EXPECT_NE(errors.find("): too many corrupt messages, leaving kext\n"), std::string::npos) << errors;
    EXPECT_EQ(channel.corruptBudget, 0);
}

size_t occurrences(const std::string& text, const std::string& needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

// The clients have fallen REPORT_QUEUE_LIMIT reports behind: the queue grows no further, an
// authorization is answered with the default at once (the kernel extension does not wait for
// its deadline), a notification is dropped, and one warning counts them, not one per report.
TEST_F(ChannelFixture, FullReportQueueAnswersAuthorizationsAtOnceAndDropsNotificationsWithOneWarning)
{
    for (size_t i = 0; i < kextcomm::REPORT_QUEUE_LIMIT; ++i) {
        EventReport report;
        report.id = 1;
        EXPECT_TRUE(push(&toClients, ToClientsItem(report)));
    }
    struct Offered {
        int32_t authId;  // -1 for a notification
        const char* path;
    };
    const std::vector<Offered> offered = {{71, "/a"}, {-1, "/b"}, {72, "/c"}, {-1, "/d"}, {-1, "/e"}, {73, "/f"}};
    testing::internal::CaptureStderr();
    for (const Offered& report : offered) {
        Message* message = report.authId == -1
                               ? listMessage(FN_EVENT, {3, kKind | kPath, std::string(report.path)})
                               : listMessage(FN_EVENT, {3, kKind | kAuth | kPath, report.authId, std::string(report.path)});
        EXPECT_EQ(kextcomm::handleKernelMessage(&channel, message), ListenerStep::CONTINUE) << report.path;
        releaseMessage(&message);
    }
    const std::string errors = testing::internal::GetCapturedStderr();

    EXPECT_EQ(itemCount(&toClients), kextcomm::REPORT_QUEUE_LIMIT) << "the queue grew past its bound";
    const std::vector<ToKernelItem> answers = drainQueue(&toKernel);
    ASSERT_EQ(answers.size(), 3u);
    for (size_t i = 0; i < answers.size(); ++i) {
        EXPECT_EQ(codeOf(answers[i]), FN_AUTH_DEFAULT);
        EXPECT_EQ(idOf(answers[i]), 71 + static_cast<int32_t>(i));
    }
    EXPECT_EQ(occurrences(errors, "clients fall behind"), 1u) << errors;
    EXPECT_NE(errors.find("[quorind] WARNING ("), std::string::npos) << errors;
    EXPECT_NE(errors.find("): clients fall behind: 0 reports dropped, 1 authorizations answered by default\n"), std::string::npos)
        << errors;
    EXPECT_EQ(channel.corruptBudget, kextcomm::CORRUPT_BUDGET) << "a dropped report is no unreadable message";
    // The rest of the interval is counted for the next line.
    EXPECT_EQ(channel.droppedReports, 3);
    EXPECT_EQ(channel.defaultedReports, 2);

    // Once the client talker has taken one item there is room again: the next report passes.
    ToClientsItem taken;
    ASSERT_TRUE(toClients.tryTake(&taken));
    Message* next = listMessage(FN_EVENT, {3, kKind | kAuth | kPath, 74, std::string("/g")});
    testing::internal::CaptureStderr();
    EXPECT_EQ(kextcomm::handleKernelMessage(&channel, next), ListenerStep::CONTINUE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    releaseMessage(&next);
    EXPECT_EQ(itemCount(&toClients), kextcomm::REPORT_QUEUE_LIMIT);
    EXPECT_TRUE(drainQueue(&toKernel).empty());
    const std::vector<ToClientsItem> queued = drainQueue(&toClients);
    EXPECT_EQ(reportOf(queued.back()).authId, 74);
    EXPECT_EQ(reportOf(queued.back()).path, "/g");
}

// A closed to-clients queue (the client service has ended) is no backlog: its authorizations
// are answered by default at once, without the falling-behind warning.
TEST_F(ChannelFixture, ClosedReportQueueAnswersAuthorizationsWithoutTheWarning)
{
    toClients.close();
    Message* message = listMessage(FN_EVENT, {3, kKind | kAuth, 81});
    testing::internal::CaptureStderr();
    EXPECT_EQ(kextcomm::handleKernelMessage(&channel, message), ListenerStep::CONTINUE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    releaseMessage(&message);
    const std::vector<ToKernelItem> answers = drainQueue(&toKernel);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(codeOf(answers[0]), FN_AUTH_DEFAULT);
    EXPECT_EQ(idOf(answers[0]), 81);
}

// The listener thread over the socket pair, in a sandbox so that the owner's close of the channel
// runs the recording kextunload. The test plays the stop's owner.
class ListenerThread : public ChannelFixture {
protected:
    void SetUp() override
    {
        const std::string why = sandbox.enter();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        ChannelFixture::SetUp();
        channel.open = true;
    }

    void TearDown() override
    {
        // The owner's stop, while the sandbox still stands.
        stopKEXTComm(&channel);
        ChannelFixture::TearDown();
    }

    void startListener() { channel.listener = std::thread(kextcomm::runKernelListener, &channel); }

    void send(const Bytes& bytes) const
    {
        ASSERT_EQ(::send(fd[1], bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    static bool waitUntil(const std::function<bool()>& done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    e2e::Sandbox sandbox;
};

TEST_F(ListenerThread, TwentyUnreadableMessagesWithGoodOnesBetweenAreTolerated)
{
    testing::internal::CaptureStderr();
    startListener();
    e2e::EventSpec own;
    own.id = 1;
    own.flags = EVENT_HAS_PROCESS | EVENT_HAS_AUTH_ID;
    own.pid = static_cast<int32_t>(getpid());
    for (int spent = 1; spent <= kextcomm::CORRUPT_BUDGET; ++spent) {
        send({0x09});  // a type code that does not exist
        ASSERT_TRUE(waitUntil([this, spent] { return channel.corruptBudget == kextcomm::CORRUPT_BUDGET - spent; }));
        own.authId = spent;
        send(e2e::encodeEventReport(own));
        ASSERT_TRUE(waitUntil([this] { return itemCount(&toKernel) == 1; }));
        EXPECT_EQ(idOf(pop(&toKernel)), spent);
    }
    EXPECT_FALSE(stops.isStopRequested());
    EXPECT_EQ(sandbox.countRecord("kextunload"), 0);

    send({0x09});
    // The listener leaves and asks for the channel's close, which its owner then runs: the
    // connections close and only then is the kernel extension unloaded.
    channel.listener.join();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(stops.wait(), StopRequest::CLOSE_CHANNEL);
    EXPECT_EQ(sandbox.countRecord("kextunload"), 0);
    stopKEXTComm(&channel);
    EXPECT_EQ(sandbox.record(), std::vector<std::string>{"kextunload /System/Library/Extensions/Quorin.kext"});
    EXPECT_EQ(channel.getter, nullptr);
    EXPECT_FALSE(channel.sendSocket.valid());
}

// The kernel side went away while the channel runs: that is a lost channel, reported once with
// why, not twenty-one unreadable messages.
TEST_F(ListenerThread, ClosedConnectionFailsEveryReadAtOnceUntilTheBudgetIsSpent)
{
    KernelPortState port;
    port.markUp();
    channel.links.port = &port;
    testing::internal::CaptureStderr();
    startListener();
    closePeer();
    channel.listener.join();
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors.find("corrupt message?"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("too many"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("getting data"), std::string::npos) << "an end of stream is no receive error";
    EXPECT_EQ(channel.corruptBudget, kextcomm::CORRUPT_BUDGET);
    EXPECT_FALSE(port.isUp());
    EXPECT_EQ(port.view().why, "end of stream from the kernel side");
    EXPECT_EQ(stops.wait(), StopRequest::CLOSE_CHANNEL);
    stopKEXTComm(&channel);
    EXPECT_EQ(sandbox.countRecord("kextunload"), 1);
    channel.links.port = nullptr;
}

// The kernel extension's stop request goes to the stop's owner, and the listener reads nothing
// more; the owner's stop then closes the channel and unloads once.
TEST_F(ListenerThread, StopRequestGoesToTheOwnerAndEndsTheReading)
{
    startListener();
    send(e2e::encodeValue(TYPE_NULL, nullptr, FN_KERNEL_STOP));
    channel.listener.join();
    EXPECT_TRUE(stops.isStopRequested());
    EXPECT_EQ(stops.wait(), StopRequest::STOP);
    EXPECT_EQ(sandbox.countRecord("kextunload"), 0);
    stopKEXTComm(&channel);
    EXPECT_EQ(sandbox.countRecord("kextunload"), 1);
    EXPECT_EQ(channel.corruptBudget, kextcomm::CORRUPT_BUDGET);
}

TEST_F(ListenerThread, ChannelClosedUnderItEndsTheThreadAfterOneFailedRead)
{
    testing::internal::CaptureStderr();
    startListener();
    // The owner's stop wakes the blocked receive, which counts as one unreadable message, and
    // joins the thread.
    stopKEXTComm(&channel);
    EXPECT_FALSE(channel.listener.joinable());
    const std::string errors = testing::internal::GetCapturedStderr();
    // One failed read at most: a listener that had not reached its receive yet reads nothing.
    EXPECT_GE(channel.corruptBudget, kextcomm::CORRUPT_BUDGET - 1);
    EXPECT_EQ(errors.find("too many"), std::string::npos) << errors;
    EXPECT_EQ(sandbox.countRecord("kextunload"), 1);
    stopKEXTComm(&channel);
    EXPECT_EQ(sandbox.countRecord("kextunload"), 1) << "only the first stop acts";
}

}  // namespace
}  // namespace kextcomm_test
