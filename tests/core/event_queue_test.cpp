#include "core/event_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <variant>

namespace {

using Clock = std::chrono::steady_clock;

// The tests' items: answers, whose function and id tell them apart.
using QueueItem = ToKernelItem;
using EventQueue = ToKernelQueue;

QueueItem itemOf(int8_t code, int32_t id)
{
    return AnswerItem{code, id};
}

int8_t codeOf(const QueueItem& item)
{
    return std::get<AnswerItem>(item).function;
}

int32_t idOf(const QueueItem& item)
{
    return std::get<AnswerItem>(item).authId;
}

TEST(AnEventQueue, ReturnsAtOnceWhenItHoldsItemsEvenWithoutLimit)
{
    EventQueue queue;
    push(&queue, itemOf(6, 42));
    EXPECT_TRUE(waitNotEmpty(&queue, 0));
    EXPECT_TRUE(waitNotEmpty(&queue, 1));
    EXPECT_EQ(itemCount(&queue), 1u);
    const QueueItem item = pop(&queue);
    EXPECT_EQ(codeOf(item), 6);
    EXPECT_EQ(idOf(item), 42);
    EXPECT_EQ(itemCount(&queue), 0u);
}

TEST(AnEventQueue, TimesOutAfterAboutItsLimitWhenNobodyAppends)
{
    EventQueue queue;
    const auto start = Clock::now();
    EXPECT_FALSE(waitNotEmpty(&queue, 1));
    const auto waited = Clock::now() - start;
    // The wait must have happened at all; its upper bound only keeps a broken wait from passing.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::seconds(10));
}

TEST(AnEventQueue, WakesItsConsumerForTwoProducersAndKeepsTheirOrder)
{
    EventQueue queue;
    std::atomic<bool> consumerWaiting{false};
    QueueItem first{};
    QueueItem second{};
    std::thread consumer([&] {
        consumerWaiting = true;
        // Without a limit: only the producers' signal can end this wait.
        ASSERT_TRUE(waitNotEmpty(&queue, 0));
        first = pop(&queue);
        while (itemCount(&queue) == 0) {
            std::this_thread::yield();
        }
        second = pop(&queue);
    });
    while (!consumerWaiting) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    std::atomic<int> appended{0};
    std::thread producerA([&] {
        push(&queue, itemOf(51, 1));
        appended++;
    });
    producerA.join();
    std::thread producerB([&] {
        push(&queue, itemOf(52, 2));
        appended++;
    });
    producerB.join();
    consumer.join();

    EXPECT_EQ(codeOf(first), 51);
    EXPECT_EQ(idOf(first), 1);
    EXPECT_EQ(codeOf(second), 52);
    EXPECT_EQ(idOf(second), 2);
}

TEST(AnEventQueue, KeepsOrderUnderConcurrentProducers)
{
    EventQueue queue;
    constexpr int kPerProducer = 2000;
    auto produce = [&](int8_t code) {
        for (int i = 0; i < kPerProducer; ++i) {
            push(&queue, itemOf(code, i));
        }
    };
    std::thread a(produce, int8_t{51});
    std::thread b(produce, int8_t{52});
    int32_t next[2] = {0, 0};
    int taken = 0;
    while (taken < 2 * kPerProducer) {
        ASSERT_TRUE(waitNotEmpty(&queue, 5));
        const QueueItem item = pop(&queue);
        int32_t& expected = next[codeOf(item) - 51];
        ASSERT_EQ(idOf(item), expected);
        ++expected;
        ++taken;
    }
    a.join();
    b.join();
}

TEST(AnEventQueue, CarriesCopiesThatOutliveTheirSource)
{
    // An item is a value: what the producer had may change or go once the item is queued, and
    // destroying the queue with items still queued frees what they carry (ASan checks both).
    auto* queue = new EventQueue;
    std::string path = "/watched/file";
    RegisterItem registration;
    registration.id = 3;
    registration.path = path;
    push(queue, QueueItem(std::move(registration)));
    auto* reports = new ToClientsQueue;
    EventReport report;
    report.path = std::string(300, 'x');
    push(reports, ToClientsItem(report));
    path.assign("changed");
    const QueueItem item = pop(queue);
    EXPECT_EQ(std::get<RegisterItem>(item).path, "/watched/file");
    delete queue;
    delete reports;
}

TEST(AnEventQueue, CountsItsConsumerBusyUntilItComesBackAndWakesItOnClose)
{
    EventQueue queue;
    push(&queue, itemOf(53, 7));
    EXPECT_FALSE(queue.waitDrained(std::chrono::milliseconds(0)));
    std::atomic<bool> handled{false};
    std::atomic<bool> release{false};
    std::thread consumer([&] {
        QueueItem item;
        while (queue.take(&item)) {
            while (!release) {
                std::this_thread::yield();
            }
            handled = true;
        }
    });
    // Taken but not yet handled: not drained although the queue is empty.
    while (itemCount(&queue) != 0) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(queue.waitDrained(std::chrono::milliseconds(50)));
    release = true;
    EXPECT_TRUE(queue.waitDrained(std::chrono::seconds(10)));
    EXPECT_TRUE(handled);
    queue.close();
    consumer.join();
    EXPECT_TRUE(queue.waitDrained(std::chrono::milliseconds(0)));
}

}  // namespace

namespace {

// A closed queue refuses every push and leaves the item with its producer, which answers for it;
// what was queued before the close stays for the owner, and reopen takes items again.
TEST(AnEventQueue, RefusesPushesOnceClosedAndLeavesTheItemWithItsProducer)
{
    EventQueue queue;
    ASSERT_TRUE(push(&queue, itemOf(51, 1)));
    queue.close();
    RegisterItem registration;
    registration.id = 4;
    registration.path = std::string(100, 'p');
    registration.owed = OwedConfirmation{7, 1};
    QueueItem refused(std::move(registration));
    EXPECT_FALSE(queue.push(std::move(refused)));
    EXPECT_FALSE(queue.pushBounded(itemOf(52, 2), 100));
    // Untouched: the producer still has everything it needs to answer.
    ASSERT_NE(owedBy(refused), nullptr);
    EXPECT_EQ(owedBy(refused)->ticket, 1u);
    EXPECT_EQ(std::get<RegisterItem>(refused).path, std::string(100, 'p'));
    EXPECT_EQ(itemCount(&queue), 1u);
    // The closed queue is drained at once: nothing more can go out.
    EXPECT_TRUE(queue.waitDrained(std::chrono::milliseconds(0)));
    QueueItem left;
    EXPECT_FALSE(queue.take(&left));
    EXPECT_TRUE(queue.tryTake(&left));
    EXPECT_EQ(idOf(left), 1);
    queue.reopen();
    EXPECT_TRUE(push(&queue, itemOf(53, 3)));
    EXPECT_TRUE(queue.take(&left));
    EXPECT_EQ(idOf(left), 3);
}

TEST(AnEventQueue, RefusesPastItsBoundWithoutTakingTheItem)
{
    EventQueue queue;
    EXPECT_TRUE(queue.pushBounded(itemOf(51, 1), 2));
    EXPECT_TRUE(queue.pushBounded(itemOf(51, 2), 2));
    QueueItem third = itemOf(51, 3);
    EXPECT_FALSE(queue.pushBounded(std::move(third), 2));
    EXPECT_EQ(idOf(third), 3);
    EXPECT_EQ(itemCount(&queue), 2u);
}

}  // namespace
