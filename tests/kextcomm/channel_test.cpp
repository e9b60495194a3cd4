// SPDX-License-Identifier: Apache-2.0
// The whole channel in process, against the fake kernel extension in a sandbox: its start, its
// threads, and its stop, with the test as the stop's owner; stop requests and interrupts from
// several threads at once.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "ambassador/ambassador.h"
#include "core/client_pids.h"
#include "core/stop_requests.h"
#include "e2e/harness/fake_kext.h"
#include "e2e/harness/sandbox.h"
#include "e2e/harness/wire.h"
#include "kextcomm/channel_support.h"

namespace kextcomm_test {
namespace {

using namespace std::chrono_literals;

const std::string kUnload = "kextunload /System/Library/Extensions/Quorin.kext";

class Channel : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string why = sandbox.enter();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        kext = std::make_unique<e2e::FakeKext>(&sandbox);
        fresh();
    }

    void TearDown() override
    {
        if (channel != nullptr) {
            stopKEXTComm(channel.get());
        }
        kext.reset();
    }

    // A new channel with new queues, as a new daemon would have.
    void fresh()
    {
        if (channel != nullptr) {
            stopKEXTComm(channel.get());
        }
        channel.reset();
        toKernel = std::make_unique<ToKernelQueue>();
        toClients = std::make_unique<ToClientsQueue>();
        stops = std::make_unique<StopRequests>();
        channel = std::make_unique<KEXTComm>(KEXTLinks{toKernel.get(), toClients.get(), &clientPids, stops.get()});
    }

    // The channel has been stopped completely: threads joined, connections closed, the codec
    // released, and one unload after the kernel extension saw the channel close.
    void expectFullyStopped(int unloads = 1)
    {
        EXPECT_FALSE(channel->open);
        EXPECT_FALSE(channel->talker.joinable());
        EXPECT_FALSE(channel->listener.joinable());
        EXPECT_EQ(channel->sender, nullptr);
        EXPECT_EQ(channel->getter, nullptr);
        EXPECT_FALSE(channel->sendSocket.valid());
        EXPECT_FALSE(channel->receiveSocket.valid());
        EXPECT_EQ(sandbox.countRecord(kUnload), unloads);
    }

    e2e::Sandbox sandbox;
    std::unique_ptr<e2e::FakeKext> kext;
    std::unique_ptr<ToKernelQueue> toKernel;
    std::unique_ptr<ToClientsQueue> toClients;
    ClientPidSet clientPids;
    std::unique_ptr<StopRequests> stops;
    std::unique_ptr<KEXTComm> channel;
};

TEST_F(Channel, RunsBothThreadsUntilItsStop)
{
    ASSERT_EQ(kext->start(), "");
    ASSERT_EQ(startKEXTComm(channel.get()), 0);
    EXPECT_TRUE(channel->open);
    EXPECT_TRUE(kext->waitForHandshake());
    EXPECT_EQ(kext->connections(), 2);
    EXPECT_TRUE(channel->talker.joinable() && channel->listener.joinable());
    EXPECT_EQ(channel->ownPid, static_cast<int32_t>(getpid()));

    // The talker sends what is queued for the kernel extension.
    EXPECT_TRUE(push(toKernel.get(), itemOf(FN_AUTH_DENY, 12)));
    ASSERT_TRUE(kext->waitForReceipts(1));
    EXPECT_EQ(kext->receipts()[0].text, "fn=52 int 12");
    EXPECT_EQ(e2e::hexText(kext->receipts()[0].raw), "44 34 00 0c 00 00 00");

    // The listener reads from the receive connection: a report of another process reaches the
    // clients' queue, one of the daemon's own is answered.
    e2e::EventSpec other;
    other.id = 6;
    other.flags = EVENT_KIND_EXEC | EVENT_HAS_PROCESS | EVENT_HAS_PATH;
    other.pid = 1;
    other.processValue = 2;
    other.path = "/bin/true";
    ASSERT_EQ(kext->sendEvent(other), 0);
    ASSERT_TRUE(waitNotEmpty(toClients.get(), 10));
    const ToClientsItem passed = pop(toClients.get());
    ASSERT_TRUE(std::holds_alternative<EventReport>(passed));
    EXPECT_EQ(reportOf(passed).id, 6);
    EXPECT_EQ(reportOf(passed).pid, 1);
    EXPECT_EQ(reportOf(passed).uid, 2);
    EXPECT_EQ(reportOf(passed).path, "/bin/true");

    e2e::EventSpec own = other;
    own.flags |= EVENT_HAS_AUTH_ID;
    own.pid = static_cast<int32_t>(getpid());
    own.authId = 31;
    ASSERT_EQ(kext->sendEvent(own), 0);
    ASSERT_TRUE(kext->waitForReceipts(2));
    EXPECT_EQ(kext->receipts()[1].text, "fn=53 int 31");
    EXPECT_EQ(itemCount(toClients.get()), 0u);

    EXPECT_EQ(sandbox.countRecord(kUnload), 0);
    stopKEXTComm(channel.get());
    expectFullyStopped();
    // Both connections are closed before the unload runs.
    EXPECT_LT(sandbox.findRecord("kext: send connection closed"), sandbox.findRecord(kUnload));
    EXPECT_LT(sandbox.findRecord("kext: receive connection closed"), sandbox.findRecord(kUnload));
    EXPECT_LT(sandbox.findRecord("kext: fn=53 int 31"), sandbox.findRecord(kUnload));

    stopKEXTComm(channel.get());
    EXPECT_EQ(sandbox.countRecord(kUnload), 1) << "a second stop does nothing";
    EXPECT_TRUE(kext->faults().empty()) << testing::PrintToString(kext->faults());
}

TEST_F(Channel, StopBeforeAnyStartDoesNothing)
{
    stopKEXTComm(channel.get());
    EXPECT_EQ(sandbox.countRecord(kUnload), 0);
}

TEST_F(Channel, FailedStartHasStoppedEverything)
{
    e2e::KextScript denying;
    denying.resultByte = 0;
    ASSERT_EQ(kext->start(denying), "");
    testing::internal::CaptureStderr();
    EXPECT_EQ(startKEXTComm(channel.get()), -1);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("handshake denied\n"), std::string::npos) << errors;
    expectFullyStopped();
    // The receive socket was never connected and no thread ever ran.
    EXPECT_EQ(kext->connections(), 1);
}

TEST_F(Channel, KernelExtensionThatIsNotLoadedFailsTheLookup)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(startKEXTComm(channel.get()), -1);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("): ioctl couldn't get ID for kernel control: No such file or directory\n"),
              std::string::npos)
        << errors;
    expectFullyStopped();
}

// An interrupt (a stop signal) while the start waits for the challenge wakes the start, which then
// fails with its step's line; the channel is stopped once.
TEST_F(Channel, StopDuringAHangingHandshakeEndsTheStart)
{
    e2e::KextScript hanging;
    hanging.ending = e2e::KextScript::Ending::HangBeforeChallenge;
    ASSERT_EQ(kext->start(hanging), "");
    testing::internal::CaptureStderr();
    int started = 0;
    std::thread starter([this, &started] { started = startKEXTComm(channel.get()); });
    ASSERT_TRUE(kext->waitForHandshakeEnd());
    interruptKEXTComm(channel.get());
    starter.join();
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(started, -1);
    EXPECT_NE(errors.find("handshake get challenge\n"), std::string::npos) << errors;
    expectFullyStopped();
}

// Without any interrupt, a kernel side that takes the connection and never sends the challenge
// fails the start once the step limit has passed: the receive gives up with EAGAIN.
TEST_F(Channel, KernelSideThatSaysNothingFailsTheStartAtTheStepLimit)
{
    e2e::KextScript hanging;
    hanging.ending = e2e::KextScript::Ending::HangBeforeChallenge;
    ASSERT_EQ(kext->start(hanging), "");
    testing::internal::CaptureStderr();
    const auto began = std::chrono::steady_clock::now();
    const int started = startKEXTComm(channel.get());
    const auto took = std::chrono::steady_clock::now() - began;
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(started, -1);
    EXPECT_GE(took, std::chrono::milliseconds(kextcomm::HANDSHAKE_STEP_LIMIT_MS - 100)) << "it waited for the step";
    EXPECT_NE(errors.find("getting data: Resource temporarily unavailable\n"), std::string::npos) << errors;
    EXPECT_NE(errors.find("handshake get challenge\n"), std::string::npos) << errors;
    expectFullyStopped();
}

// An interrupt that lands after the start has succeeded (a stop signal between the channel's
// start and the end of the daemon's start) leaves the working sockets alone: the listener reads
// on and spends nothing of its budget, and the owner's stop is the orderly one.
TEST_F(Channel, InterruptAfterASuccessfulStartTouchesNothing)
{
    ASSERT_EQ(kext->start(), "");
    ASSERT_EQ(startKEXTComm(channel.get()), 0);
    testing::internal::CaptureStderr();
    interruptKEXTComm(channel.get());
    // Still served: an authorization from another process reaches the clients' queue.
    e2e::EventSpec report;
    report.id = 3;
    report.flags = EVENT_KIND_OPEN | EVENT_HAS_AUTH_ID;
    report.authId = 77;
    ASSERT_EQ(kext->sendEvent(report), 0);
    EXPECT_TRUE(waitNotEmpty(toClients.get(), 10));
    EXPECT_TRUE(push(toKernel.get(), itemOf(FN_AUTH_DENY, 77)));
    EXPECT_TRUE(kext->waitForReceipts(1));
    stopKEXTComm(channel.get());
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors.find("too many corrupt messages"), std::string::npos) << errors;
    // The one warning of the orderly stop's end of stream, no more.
    size_t warnings = 0;
    for (size_t at = errors.find("corrupt message?"); at != std::string::npos; at = errors.find("corrupt message?", at + 1)) {
        ++warnings;
    }
    EXPECT_LE(warnings, 1u) << errors;
    EXPECT_EQ(stops->isStopRequested(), false);
    expectFullyStopped();
}

// An interrupt that comes before the start has begun is not lost: the start fails at its first
// step, and the next start after the stop is a fresh one.
TEST_F(Channel, InterruptBeforeTheStartFailsItAndIsForgottenByTheStop)
{
    ASSERT_EQ(kext->start(), "");
    interruptKEXTComm(channel.get());
    testing::internal::CaptureStderr();
    EXPECT_EQ(startKEXTComm(channel.get()), -1);
    testing::internal::GetCapturedStderr();
    expectFullyStopped();
    kext = std::make_unique<e2e::FakeKext>(&sandbox);
    ASSERT_EQ(kext->start(), "");
    EXPECT_EQ(startKEXTComm(channel.get()), 0);
    stopKEXTComm(channel.get());
    expectFullyStopped(2);
}

// The kernel extension's stop request reaches the owner; the listener reads no more and nothing
// is unloaded until the owner's stop, which unloads once.
TEST_F(Channel, StopRequestWithoutClientServiceLeavesTheCloseToTheOwner)
{
    ASSERT_EQ(kext->start(), "");
    ASSERT_EQ(startKEXTComm(channel.get()), 0);
    ASSERT_EQ(kext->sendStop(), 0);
    EXPECT_EQ(stops->wait(), StopRequest::STOP);
    EXPECT_EQ(sandbox.countRecord(kUnload), 0);
    stopKEXTComm(channel.get());
    expectFullyStopped();
}

// Stop requests and interrupts from several threads at once, together with the kernel
// extension's own stop request or its going away, while the owner stops: every call returns, the
// channel is closed and unloaded once, and the threads are joined. Repeated to meet different
// interleavings.
TEST_F(Channel, ConcurrentStopsNeitherDeadlockNorRepeat)
{
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        kext = std::make_unique<e2e::FakeKext>(&sandbox);
        ASSERT_EQ(kext->start(), "");
        fresh();
        ASSERT_EQ(startKEXTComm(channel.get()), 0);
        EXPECT_TRUE(push(toKernel.get(), itemOf(FN_AUTH_DEFAULT, round)));
        const int unloadsBefore = sandbox.countRecord(kUnload);

        std::vector<std::thread> askers;
        for (int i = 0; i < 3; ++i) {
            askers.emplace_back([this, round, i] {
                std::this_thread::sleep_for(std::chrono::microseconds((round * 7 + i * 13) % 40 * 50));
                stops->requestStop();
                interruptKEXTComm(channel.get());
            });
        }
        if (round % 3 == 0) {
            kext->sendStop();
        } else if (round % 3 == 1) {
            kext->closeReceive();
        }
        // The owner's loop: a spent budget (the extension went away) closes the channel first.
        while (stops->wait() == StopRequest::CLOSE_CHANNEL) {
            stopKEXTComm(channel.get());
        }
        stopKEXTComm(channel.get());
        for (std::thread& asker : askers) {
            asker.join();
        }
        expectFullyStopped(unloadsBefore + 1);
        kext.reset();
    }
}

// The kernel extension's stop request with the client service running: the owner stops the
// service (which removes its socket) and then the channel; no thread waits for another.
TEST_F(Channel, StopRequestWithClientServiceDoesNotDeadlock)
{
    ASSERT_EQ(kext->start(), "");
    ASSERT_EQ(startKEXTComm(channel.get()), 0);
    Ambassador service(AmbassadorLinks{toKernel.get(), toClients.get(), &clientPids, stops.get()});
    ASSERT_EQ(startAmbassador(&service), 0);
    ASSERT_TRUE(e2e::Sandbox::clientSocketExists());
    ASSERT_EQ(kext->sendStop(), 0);
    EXPECT_EQ(stops->wait(), StopRequest::STOP);
    stopAmbassador(&service);
    stopKEXTComm(channel.get());
    expectFullyStopped();
    EXPECT_FALSE(e2e::Sandbox::clientSocketExists());
}

}  // namespace
}  // namespace kextcomm_test
