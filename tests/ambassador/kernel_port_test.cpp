// SPDX-License-Identifier: Apache-2.0
// The client service's kernel port: while the kernel channel is down every request is answered
// at once (-1 where it needs the kernel side), requests owed before the loss are answered from the
// kernel talker's outcomes, a closed or full to-kernel queue refuses and the request is answered
// -1, the stop does not wait for a queue nobody drains, and the channel's return replays every
// registration in id order with its current flags.

#include <gtest/gtest.h>

#include "ambassador_support.h"
#include "core/protocol.h"

namespace ambassador_test {
namespace {

constexpr int32_t OPEN = EVENT_KIND_OPEN;
constexpr int32_t READ = EVENT_KIND_READ;
constexpr int32_t WRITE = EVENT_KIND_WRITE;

class AKernelPort : public AmbassadorTest {
protected:
    void SetUp() override
    {
        transport = Transport::MEMORY;
        AmbassadorTest::SetUp();
    }

    // The channel is lost as a kernel thread finds it, then the owner closes it: the queue
    // closes and what is left in it is reported failed; the client talker learns the session
    // ended.
    void loseChannel()
    {
        port.markDown("end of stream from the kernel side");
        toKernel.close();
        ToKernelItem item;
        while (toKernel.tryTake(&item)) {
            passOnAsKernelTalker(item, &toClients, false);
        }
        endKernelSession(&service);
    }

    // The owner brings the channel back; the items the replay queued.
    std::string bringChannelBack()
    {
        port.countAttempt();
        toKernel.reopen();
        EXPECT_GE(resumeKernelPort(&service), 0);
        return takeKernelItems(&toKernel);
    }
};

TEST_F(AKernelPort, DownAnswersEveryRequestAtOnceAndOnce)
{
    const int c = readyClient();
    request(c, reg(OPEN, "/a"));  // event 1, registration 2
    talkersRun();
    EXPECT_EQ(confirmationsOf(c), std::vector<int32_t>{1});
    loseChannel();
    clientTalkerHandles();

    request(c, reg(READ, "/b"));               // needs the kernel side: -1
    request(c, modify(1, OPEN | WRITE));       // widens: -1, nothing changes
    request(c, reg(OPEN, "/a"));               // a duplicate needs nothing: -37
    request(c, modify(1, OPEN));               // the same flags need nothing: 0
    quietly([&] { request(c, modify(99, OPEN)); });  // unknown: 1
    // Each answered at once, in order, with nothing for the kernel side.
    EXPECT_EQ(confirmationsOf(c), (std::vector<int32_t>{-1, -1, -37, 0, 1}));
    EXPECT_EQ(takeKernelItems(&toKernel), "");
    EXPECT_EQ(registries(), "/a{2:0x1[1]} pids{self}");
    // A deregistration, which has no answer, changes the registries at once and holds nothing up.
    request(c, dereg(1));
    EXPECT_EQ(registries(), "pids{self}");
    request(c, reg(OPEN, "/c"));
    EXPECT_EQ(confirmationsOf(c), std::vector<int32_t>{-1});
    talkersRun();
    EXPECT_TRUE(messagesOf(c).empty()) << "a request answered twice";
}

// Requests whose kernel messages were still queued when the channel was lost: each is answered
// -1 from its outcome (and undone), in order with the answers queued behind it.
TEST_F(AKernelPort, OwedBeforeTheLossAreAnsweredFromTheirOutcomesInOrder)
{
    const int c = readyClient();
    request(c, reg(OPEN, "/a"));          // a 6, owed
    request(c, reg(OPEN, "/a"));          // -37, behind it
    request(c, modify(1, OPEN | READ));   // a 7, owed
    EXPECT_TRUE(messagesOf(c).empty());
    loseChannel();
    clientTalkerHandles();
    EXPECT_EQ(confirmationsOf(c), (std::vector<int32_t>{-1, -37, -1}));
    // The client was told -1: the registration is gone again, nothing is queued for a kernel
    // side that is gone.
    EXPECT_EQ(registries(), "pids{self}");
    EXPECT_EQ(takeKernelItems(&toKernel), "");
}

// The channel closes under a request (its queue refuses while the port still looked up): the
// request is answered -1 by the service itself and leaves nothing behind.
TEST_F(AKernelPort, ClosedQueueRefusesAndTheRequestIsAnsweredMinusOne)
{
    const int c = readyClient();
    request(c, reg(OPEN, "/a"));
    talkersRun();
    EXPECT_EQ(confirmationsOf(c), std::vector<int32_t>{1});
    toKernel.close();
    request(c, reg(READ, "/b"));
    request(c, modify(1, OPEN | WRITE));
    EXPECT_EQ(confirmationsOf(c), (std::vector<int32_t>{-1, -1}));
    EXPECT_EQ(registries(), "/a{2:0x1[1]} pids{self}");
    EXPECT_EQ(itemCount(&toKernel), 0u);
}

// Past the to-kernel queue's bound a request that needs the kernel side is answered -1 at once.
TEST_F(AKernelPort, FullToKernelQueueAnswersRequestsMinusOne)
{
    const int c = readyClient();
    for (size_t i = 0; i < TO_KERNEL_LIMIT; ++i) {
        const ToKernelItem answer(AnswerItem{static_cast<int8_t>(FN_AUTH_DEFAULT), static_cast<int32_t>(i)});
        EXPECT_TRUE(push(&toKernel, answer));
    }
    request(c, reg(OPEN, "/a"));
    EXPECT_EQ(confirmationsOf(c), std::vector<int32_t>{-1});
    EXPECT_EQ(registries(), "pids{self}");
    EXPECT_EQ(itemCount(&toKernel), TO_KERNEL_LIMIT);
}

// The return replays every registration in id order with the flags it has now, before any
// request that comes after it; then requests reach the kernel side again.
TEST_F(AKernelPort, ReturnReplaysEveryRegistrationInIdOrderWithItsCurrentFlags)
{
    const int first = readyClient();
    const int second = readyClient();
    request(first, reg(OPEN, "/b"));           // event 1, registration 2
    request(second, reg(OPEN, "/a"));          // event 3, registration 4
    request(second, reg(READ, "/a"));          // event 5: registration 4 widens
    talkersRun();
    EXPECT_EQ(confirmationsOf(first), std::vector<int32_t>{1});
    EXPECT_EQ(confirmationsOf(second), (std::vector<int32_t>{3, 5}));
    loseChannel();
    clientTalkerHandles();
    request(second, dereg(5));                 // registration 4 narrows while down
    EXPECT_EQ(bringChannelBack(), "6:r2 6:r4");
    EXPECT_TRUE(port.isUp());
    {
        PLockGuard guard(service.registryLock);
        EXPECT_EQ(service.registries.kernelRegistrations.at(4)->flags, OPEN);
    }
    request(first, reg(WRITE, "/c"));
    EXPECT_EQ(kernelTalkerSends(), "6:r7");
    clientTalkerHandles();
    EXPECT_EQ(confirmationsOf(first), std::vector<int32_t>{6});
}

// A loss reported during the return (the new channel is lost before its replay is done) keeps
// the port down: the owner is asked again, and requests are still answered -1.
TEST_F(AKernelPort, LossDuringTheReturnKeepsThePortDown)
{
    const int c = readyClient();
    loseChannel();
    port.countAttempt();
    toKernel.reopen();
    EXPECT_TRUE(port.markDown("end of stream from the kernel side"));
    EXPECT_EQ(resumeKernelPort(&service), -1);
    EXPECT_FALSE(port.isUp());
    request(c, reg(OPEN, "/a"));
    EXPECT_EQ(confirmationsOf(c), std::vector<int32_t>{-1});
}

// The stop while the channel is down answers what it must and does not wait for a queue that
// nobody drains.
TEST_F(AKernelPort, StopWhileDownDoesNotWaitOutADrain)
{
    ASSERT_EQ(startAmbassador(&service), 0);
    // Nobody drains it.
    EXPECT_TRUE(push(&toKernel, ToKernelItem(AnswerItem{static_cast<int8_t>(FN_AUTH_DEFAULT), 5})));
    port.markDown("end of stream from the kernel side");
    testing::internal::CaptureStderr();
    stopAmbassador(&service);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("KEXTComm failed to sending pending auth messages"), std::string::npos) << log;
}

}  // namespace
}  // namespace ambassador_test

namespace ambassador_test {
namespace {

// A report of a kernel session that has ended, still queued when the channel came back: its
// authorization is not asked of clients (an answer could only reach the new kernel side) and not
// answered by default either; the new session's reports are asked as usual.
TEST_F(AKernelPort, AuthorizationOfAnEndedSessionIsNotAskedAfterTheReturn)
{
    const int c = readyClient();
    request(c, reg(OPEN | EVENT_HAS_AUTH_ID, "/a"));  // event 1, registration 2
    talkersRun();
    EXPECT_EQ(confirmationsOf(c), std::vector<int32_t>{1});
    EventReport old;
    old.id = 2;
    old.flags = OPEN | EVENT_HAS_AUTH_ID;
    old.authId = 40;
    old.session = port.session();
    loseChannel();
    EXPECT_EQ(bringChannelBack(), "6:r2");
    dispatch(old);
    EXPECT_TRUE(messagesOf(c).empty());
    EXPECT_EQ(takeKernelItems(&toKernel), "");
    EventReport fresh = old;
    fresh.authId = 41;
    fresh.session = port.session();
    dispatch(fresh);
    EXPECT_EQ(messagesOf(c).size(), 1u);
    request(c, intRequest(FN_AUTH_DENY, 41));
    EXPECT_EQ(takeKernelItems(&toKernel), "52:41");
}

}  // namespace
}  // namespace ambassador_test

namespace ambassador_test {
namespace {

// Two changes of one event still owed when the channel is lost: both fail, and the event's flags
// go back to what they were before the first, not to what the first had made them.
TEST_F(AKernelPort, TwoFailedChangesOfOneEventLeaveItsFlagsAsBeforeTheFirst)
{
    const int c = readyClient();
    request(c, reg(OPEN, "/a"));  // event 1, registration 2
    talkersRun();
    EXPECT_EQ(confirmationsOf(c), std::vector<int32_t>{1});
    request(c, modify(1, OPEN | READ));
    request(c, modify(1, OPEN | READ | WRITE));
    loseChannel();
    clientTalkerHandles();
    EXPECT_EQ(confirmationsOf(c), (std::vector<int32_t>{-1, -1}));
    EXPECT_EQ(registries(), "/a{2:0x1[1]} pids{self}");
}

}  // namespace
}  // namespace ambassador_test
