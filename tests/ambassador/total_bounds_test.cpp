// SPDX-License-Identifier: Apache-2.0
// The bounds in total across clients: the bytes waiting in all outboxes (a client past it goes as
// one past its own outbox bound) and the registrations of all clients (one past it is confirmed -1).

#include <string>
#include <vector>

#include "ambassador/total_bounds.h"
#include "ambassador_support.h"

namespace ambassador_test {
namespace {

class TheBytesInAll : public AmbassadorTest {
protected:
    // A socket client with an event on `path` whose peer reads nothing; reports reach it until
    // some of its bytes wait in its outbox. The registration's id. By default it asks to answer
    // the opens: a client that asks for no authorizations is not removed for reading slowly.
    int32_t stuffedClient(int* index, const std::string& path = "/a", int32_t flags = EVENT_KIND_OPEN | EVENT_HAS_AUTH_ID)
    {
        *index = readyClient();
        EXPECT_EQ(request(*index, registerEventRequest(flags, path)), KEEP_CLIENT);
        takeKernelItems(&toKernel);
        int32_t registration = 0;
        {
            PLockGuard guard(service.registryLock);
            registration = service.registries.pathIndex.at(path).back()->id;
        }
        for (int sent = 0; sent < 100000 && waitingFor(*index) == 0; ++sent) {
            report(registration);
        }
        EXPECT_NE(waitingFor(*index), 0u) << "the socket took every report";
        return registration;
    }

    void report(int32_t registration)
    {
        EventReport event;
        // The id names the receiving registration; the path only adds about 1000 bytes per
        // message, so the socket fills in fewer rounds.
        event.id = registration;
        event.flags = EVENT_KIND_OPEN | EVENT_HAS_PATH;
        event.path = std::string(1000, 'x');
        dispatch(event);
    }

    size_t waitingFor(int index)
    {
        // A removed client counts as zero bytes waiting, so a zero alone does not prove that an
        // outbox was drained.
        const ClientRecord* record = client(index);
        PLockGuard guard(service.registryLock);
        return record != nullptr ? record->outbox->waiting() : 0;
    }

    size_t total()
    {
        PLockGuard guard(service.registryLock);
        return service.totals.outboxBytes;
    }

    // Stands for what other clients' outboxes hold.
    void othersHold(size_t bytes)
    {
        PLockGuard guard(service.registryLock);
        // No outbox stands behind these bytes, so they stay in the total when a client is removed.
        service.totals.outboxBytes += bytes;
    }
};

TEST_F(TheBytesInAll, CountWhatWaitsAndNothingElse)
{
    int index = 0;
    stuffedClient(&index);
    // With one client connected, the total has to be exactly what its outbox holds.
    EXPECT_EQ(total(), waitingFor(index));
    // The peer reads everything and the listener writes the rest out.
    std::vector<std::string> taken = takeMessages(peers[static_cast<size_t>(index)]);
    EXPECT_FALSE(taken.empty());
    {
        PLockGuard guard(service.registryLock);
        handleWaitEvent(&service, WaitEvent{keys[static_cast<size_t>(index)], WAIT_WRITABLE, 1});
    }
    // One writable event moves only what the socket has room for, so reading and writing alternate
    // until the outbox is empty. The guard ends with each round, before waitingFor takes the lock
    // again.
    for (int round = 0; round < 1000 && waitingFor(index) != 0; ++round) {
        takeMessages(peers[static_cast<size_t>(index)]);
        PLockGuard guard(service.registryLock);
        handleWaitEvent(&service, WaitEvent{keys[static_cast<size_t>(index)], WAIT_WRITABLE, 1});
    }
    EXPECT_EQ(waitingFor(index), 0u);
    EXPECT_EQ(total(), 0u);
    // Bytes that wait when the client goes leave the total with it.
    int second = 0;
    stuffedClient(&second, "/b");
    EXPECT_NE(total(), 0u);
    removeClientAt(second);
    EXPECT_EQ(total(), 0u);
}

TEST_F(TheBytesInAll, PastTheBoundTheClientWhoseMessageWouldPassItIsRemovedWithTheLine)
{
    int index = 0;
    const int32_t registration = stuffedClient(&index);
    // This brings the total exactly to the limit: with 3000 bytes waiting, the others get the
    // limit minus 3000, and one more queued message passes it.
    const size_t others = OUTBOX_TOTAL_LIMIT - total();
    othersHold(others);
    testing::internal::CaptureStderr();
    report(registration);
    // The second report comes when the client is already gone; it must add neither a refusal nor a
    // log line, hence the counts of one below.
    report(registration);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(client(index), nullptr) << "a client past the bytes in all stayed";
    EXPECT_EQ(occurrences(log, "bytes wait for all clients, more than " + std::to_string(OUTBOX_TOTAL_LIMIT) +
                                   ": client pid " + std::to_string(getpid()) +
                                   " is treated as one that does not read (0 more since the last line)"),
              1u)
        << log;
    EXPECT_EQ(occurrences(log, "couldn't report event to client. removing it"), 1u) << log;
    PLockGuard guard(service.registryLock);
    EXPECT_EQ(service.totals.outboxes.refused, 1);
    // Only the others' bytes are left.
    EXPECT_EQ(service.totals.outboxBytes, others);
}

// A client that asks for no authorizations is not removed past the bound in all: the reports
// that would pass it are dropped for it and counted, and the bytes in all stay where they were.
TEST_F(TheBytesInAll, PastTheBoundAReportOnlyClientHasItsReportsDroppedAndStays)
{
    int index = 0;
    const int32_t registration = stuffedClient(&index, "/a", EVENT_KIND_OPEN);
    const size_t others = OUTBOX_TOTAL_LIMIT - total();
    othersHold(others);
    const size_t before = total();
    testing::internal::CaptureStderr();
    report(registration);
    report(registration);
    const std::string log = testing::internal::GetCapturedStderr();
    const ClientRecord* record = client(index);
    ASSERT_NE(record, nullptr) << log;
    EXPECT_EQ(occurrences(log, "reads too slowly"), 1u) << log;
    EXPECT_EQ(occurrences(log, "removing it"), 0u) << log;
    PLockGuard guard(service.registryLock);
    EXPECT_EQ(record->droppedReports, 2);
    EXPECT_EQ(service.counters.reportsDropped, 2);
    EXPECT_EQ(service.totals.outboxes.refused, 0);
    EXPECT_EQ(service.totals.outboxBytes, before);
}

TEST_F(TheBytesInAll, BelowTheBoundNobodyIsRemoved)
{
    int index = 0;
    const int32_t registration = stuffedClient(&index);
    othersHold(OUTBOX_TOTAL_LIMIT / 2);
    testing::internal::CaptureStderr();
    report(registration);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_NE(client(index), nullptr);
}

// Counts registrations instead of bytes, with clients on the in-memory transport. A null entry in
// the event map takes up room in the total like a real registration.
class TheRegistrationsInAll : public AmbassadorTest {
protected:
    void SetUp() override
    {
        AmbassadorTest::SetUp();
        transport = Transport::MEMORY;
    }

    // Stands for `count` registrations of other clients (ids no request names), taken out again
    // before the test ends.
    void othersHold(size_t count)
    {
        PLockGuard guard(service.registryLock);
        for (size_t i = 0; i < count; ++i) {
            service.registries.clientEvents.emplace(static_cast<int32_t>(1000000000 + i), nullptr);
        }
    }

    void othersLetGo()
    {
        PLockGuard guard(service.registryLock);
        for (auto at = service.registries.clientEvents.begin(); at != service.registries.clientEvents.end();) {
            // Null marks a placeholder, so the real registrations stay. Erasing yields the next
            // iterator, which keeps the walk valid.
            at = at->second == nullptr ? service.registries.clientEvents.erase(at) : std::next(at);
        }
    }

    void TearDown() override
    {
        // A test may have called this already; a second call finds no null entry and changes
        // nothing.
        othersLetGo();
        AmbassadorTest::TearDown();
    }
};

TEST_F(TheRegistrationsInAll, PastTheBoundAreConfirmedMinusOneWithARateLimitedLine)
{
    const int c = readyClient();
    // One place is left: the limit minus one placeholders plus "/last" make exactly the limit,
    // which is still allowed.
    othersHold(REGISTRATIONS_TOTAL_LIMIT - 1);
    EXPECT_EQ(request(c, registerEventRequest(EVENT_KIND_OPEN, "/last")), KEEP_CLIENT);
    talkersRun();
    const std::vector<int32_t> last = confirmationsOf(c);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_GT(last[0], 0) << "the last registration the total has room for was refused";

    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(request(c, registerEventRequest(EVENT_KIND_OPEN, "/past/" + std::to_string(i))), KEEP_CLIENT);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    // No talker has run since these requests: a refusal is confirmed directly, while an accepted
    // registration is confirmed after talkersRun.
    EXPECT_EQ(confirmationsOf(c), (std::vector<int32_t>{-1, -1, -1}));
    EXPECT_EQ(takeKernelItems(&toKernel), "") << "a refused registration reached the kernel queue";
    EXPECT_EQ(occurrences(log, "all clients hold " + std::to_string(REGISTRATIONS_TOTAL_LIMIT) +
                                   " registrations, the most they may in all: refused one of client pid " +
                                   std::to_string(getpid()) + " (0 more since the last line)"),
              1u)
        << log;
    EXPECT_EQ(occurrences(log, "\n"), 1u) << "the line is not rate-limited: " << log;
    ASSERT_NE(client(c), nullptr) << "the client was removed";
    {
        PLockGuard guard(service.registryLock);
        // Each refusal is counted, even though only the first of the three was logged.
        EXPECT_EQ(service.totals.registrations.refused, 3);
    }
    // Room again once others let go.
    othersLetGo();
    EXPECT_EQ(request(c, registerEventRequest(EVENT_KIND_OPEN, "/past/0")), KEEP_CLIENT);
    talkersRun();
    const std::vector<int32_t> after = confirmationsOf(c);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_GT(after[0], 0);
}

}  // namespace
}  // namespace ambassador_test
