// The whole channel in process, against the fake kernel extension in a sandbox: its start, its
// threads, and its stop from every side, also several at once.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "ambassador/ambassador.h"
#include "core/lifecycle.h"
#include "e2e/harness/fake_kext.h"
#include "e2e/harness/sandbox.h"
#include "e2e/harness/wire.h"
#include "kextcomm/channel_support.h"

namespace kextcomm_test {
namespace {

using namespace std::chrono_literals;

const std::string kUnload = "kextunload /System/Library/Extensions/Quorin.kext";

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class Channel : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string why = sandbox.enter();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        keepRunning = true;
        kext = std::make_unique<e2e::FakeKext>(&sandbox);
    }

    void TearDown() override
    {
        reapKEXTComm();
        kext.reset();
        for (EventQueue* queue : {&toKernel, &toClients}) {
            for (const QueueItem& item : drainQueue(queue)) {
                if (queue == &toClients && item.code == FN_EVENT) {
                    delete reinterpret_cast<EventReport*>(item.payload);
                }
            }
        }
        keepRunning = true;
    }

    // The channel has been stopped completely: flags clear, threads ended, everything released,
    // main woken, and one unload after the kernel extension saw the channel close.
    void expectFullyStopped(int unloads = 1)
    {
        EXPECT_FALSE(kextCommRunning);
        EXPECT_TRUE(waitUntil([] { return !keepRunning; }));
        EXPECT_TRUE(waitUntil([] { return kextcomm::channelUsers == 0; }));
        EXPECT_FALSE(kextTalkerRunning);
        EXPECT_FALSE(kextListenerRunning);
        EXPECT_EQ(kextcomm::kextSender, nullptr);
        EXPECT_EQ(kextcomm::kextGetter, nullptr);
        EXPECT_EQ(kextcomm::sendSocket, -1);
        EXPECT_EQ(kextcomm::receiveSocket, -1);
        EXPECT_EQ(sandbox.countRecord(kUnload), unloads);
    }

    e2e::Sandbox sandbox;
    std::unique_ptr<e2e::FakeKext> kext;
    EventQueue toKernel;
    EventQueue toClients;
};

TEST_F(Channel, RunsBothThreadsUntilItsStop)
{
    ASSERT_EQ(kext->start(), "");
    ASSERT_EQ(startKEXTComm(&toKernel, &toClients), 0);
    EXPECT_TRUE(kextCommRunning);
    EXPECT_TRUE(kext->waitForHandshake());
    EXPECT_EQ(kext->connections(), 2);
    ASSERT_TRUE(waitUntil([] { return kextTalkerRunning && kextListenerRunning; }));
    EXPECT_EQ(kextcomm::ownPid, static_cast<int32_t>(getpid()));

    // The talker sends what is queued for the kernel extension.
    push(&toKernel, QueueItem{static_cast<int8_t>(FN_AUTH_DENY), 12});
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
    ASSERT_TRUE(waitNotEmpty(&toClients, 10));
    const QueueItem passed = pop(&toClients);
    ASSERT_EQ(passed.code, FN_EVENT);
    auto* report = reinterpret_cast<EventReport*>(passed.payload);
    EXPECT_EQ(report->id, 6);
    EXPECT_EQ(report->pid, 1);
    EXPECT_EQ(report->processValue, 2);
    EXPECT_EQ(report->path, "/bin/true");
    delete report;

    e2e::EventSpec own = other;
    own.flags |= EVENT_HAS_AUTH_ID;
    own.pid = static_cast<int32_t>(getpid());
    own.authId = 31;
    ASSERT_EQ(kext->sendEvent(own), 0);
    ASSERT_TRUE(kext->waitForReceipts(2));
    EXPECT_EQ(kext->receipts()[1].text, "fn=53 int 31");
    EXPECT_EQ(itemCount(&toClients), 0u);

    EXPECT_EQ(sandbox.countRecord(kUnload), 0);
    stopKEXTComm();
    expectFullyStopped();
    EXPECT_LT(sandbox.findRecord("kext: send connection closed"), sandbox.findRecord(kUnload));
    EXPECT_LT(sandbox.findRecord("kext: fn=53 int 31"), sandbox.findRecord(kUnload));

    stopKEXTComm();
    EXPECT_EQ(sandbox.countRecord(kUnload), 1) << "a second stop does nothing";
    EXPECT_TRUE(kext->faults().empty()) << testing::PrintToString(kext->faults());
}

TEST_F(Channel, StopBeforeAnyStartDoesNothing)
{
    stopKEXTComm();
    EXPECT_TRUE(keepRunning);
    EXPECT_EQ(sandbox.countRecord(kUnload), 0);
}

TEST_F(Channel, FailedStartHasStoppedEverything)
{
    e2e::KextScript denying;
    denying.resultByte = 0;
    ASSERT_EQ(kext->start(denying), "");
    testing::internal::CaptureStderr();
    EXPECT_EQ(startKEXTComm(&toKernel, &toClients), -1);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("handshake denied\n"), std::string::npos) << errors;
    expectFullyStopped();
    // The receive socket was never connected and no thread ever ran.
    EXPECT_EQ(kext->connections(), 1);
    EXPECT_FALSE(kextcomm::kextTalkerThread.started);
    EXPECT_FALSE(kextcomm::kextListenerThread.started);
}

TEST_F(Channel, KernelExtensionThatIsNotLoadedFailsTheLookup)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(startKEXTComm(&toKernel, &toClients), -1);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("): ioctl couldn't get ID for kernel control: No such file or directory\n"),
              std::string::npos)
        << errors;
    expectFullyStopped();
}

// A stop while the start waits for the challenge wakes the start, which then fails with its step's
// line; the channel is stopped once.
TEST_F(Channel, StopDuringAHangingHandshakeEndsTheStart)
{
    e2e::KextScript hanging;
    hanging.ending = e2e::KextScript::Ending::HangBeforeChallenge;
    ASSERT_EQ(kext->start(hanging), "");
    testing::internal::CaptureStderr();
    int started = 0;
    std::thread starter([this, &started] { started = startKEXTComm(&toKernel, &toClients); });
    ASSERT_TRUE(kext->waitForHandshakeEnd());
    stopKEXTComm();
    starter.join();
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(started, -1);
    EXPECT_NE(errors.find("handshake get challenge\n"), std::string::npos) << errors;
    expectFullyStopped();
}

TEST_F(Channel, StopRequestWithoutClientServiceLeavesTheRestToTheNextStop)
{
    ASSERT_EQ(kext->start(), "");
    ASSERT_EQ(startKEXTComm(&toKernel, &toClients), 0);
    ASSERT_EQ(kext->sendStop(), 0);
    // The listener closes the channel itself and ends; nobody joins it or wakes main yet.
    ASSERT_TRUE(waitUntil([] { return !kextCommRunning && !kextListenerRunning && !kextTalkerRunning; }));
    EXPECT_TRUE(waitUntil([this] { return sandbox.countRecord(kUnload) == 1; }));
    EXPECT_TRUE(keepRunning);
    EXPECT_TRUE(kextcomm::kextListenerThread.started);
    EXPECT_FALSE(kextcomm::kextListenerThread.joinClaimed);
    // A later stop finishes it: joins, wakes main, and does not unload again.
    stopKEXTComm();
    expectFullyStopped();
    EXPECT_TRUE(kextcomm::kextListenerThread.joinClaimed);
}

// Stops from several threads at once, together with the kernel extension's own stop request or
// its going away: every call returns, the channel is closed and unloaded once, and the threads
// are joined. Repeated to meet different interleavings.
TEST_F(Channel, ConcurrentStopsNeitherDeadlockNorRepeat)
{
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        kext = std::make_unique<e2e::FakeKext>(&sandbox);
        ASSERT_EQ(kext->start(), "");
        keepRunning = true;
        ASSERT_EQ(startKEXTComm(&toKernel, &toClients), 0);
        push(&toKernel, QueueItem{static_cast<int8_t>(FN_AUTH_DEFAULT), static_cast<uint64_t>(round)});
        const int unloadsBefore = sandbox.countRecord(kUnload);

        std::vector<std::thread> stoppers;
        for (int i = 0; i < 3; ++i) {
            stoppers.emplace_back([round, i] {
                std::this_thread::sleep_for(std::chrono::microseconds((round * 7 + i * 13) % 40 * 50));
                stopKEXTComm();
            });
        }
        if (round % 3 == 0) {
            kext->sendStop();
        } else if (round % 3 == 1) {
            kext->closeReceive();
        }
        for (std::thread& stopper : stoppers) {
            stopper.join();
        }
        reapKEXTComm();
        expectFullyStopped(unloadsBefore + 1);
        kext.reset();
    }
}

// The kernel extension's stop request with the client service running: the listener waits inside
// stopAmbassador for the client listener, whose end stops the channel without waiting for the
// listener in turn; main's reap joins the listener afterwards.
TEST_F(Channel, StopRequestWithClientServiceDoesNotDeadlock)
{
    ASSERT_EQ(kext->start(), "");
    ASSERT_EQ(startKEXTComm(&toKernel, &toClients), 0);
    ASSERT_EQ(startAmbassador(&toKernel, &toClients), 0);
    ASSERT_TRUE(e2e::Sandbox::clientSocketExists());
    ASSERT_EQ(kext->sendStop(), 0);
    EXPECT_TRUE(waitUntil([] { return !keepRunning; }, 20s));
    joinAmbassadorThreads();
    reapKEXTComm();
    expectFullyStopped();
    EXPECT_FALSE(e2e::Sandbox::clientSocketExists());
    EXPECT_FALSE(kextcomm::listenerAwaitsClients);
    discardQueuedItems(&toKernel, &toClients);
}

}  // namespace
}  // namespace kextcomm_test
