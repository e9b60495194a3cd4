#include "core/event_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

QueueItem itemOf(int8_t code, int32_t id)
{
    QueueItem item;
    item.code = code;
    item.id = id;
    return item;
}

TEST(AnEventQueue, ReturnsAtOnceWhenItHoldsItemsEvenWithoutLimit)
{
    EventQueue queue;
    push(&queue, itemOf(6, 42));
    EXPECT_TRUE(waitNotEmpty(&queue, 0));
    EXPECT_TRUE(waitNotEmpty(&queue, 1));
    EXPECT_EQ(itemCount(&queue), 1u);
    const QueueItem item = pop(&queue);
    EXPECT_EQ(item.code, 6);
    EXPECT_EQ(item.id, 42);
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

    EXPECT_EQ(first.code, 51);
    EXPECT_EQ(first.id, 1);
    EXPECT_EQ(second.code, 52);
    EXPECT_EQ(second.id, 2);
}

TEST(AnEventQueue, KeepsOrderUnderConcurrentProducers)
{
    EventQueue queue;
    constexpr int kPerProducer = 2000;
    auto produce = [&](int8_t code) {
        for (int i = 0; i < kPerProducer; ++i) {
            QueueItem item;
            item.code = code;
            item.id = i;
            push(&queue, std::move(item));
        }
    };
    std::thread a(produce, int8_t{51});
    std::thread b(produce, int8_t{52});
    int32_t next[2] = {0, 0};
    int taken = 0;
    while (taken < 2 * kPerProducer) {
        ASSERT_TRUE(waitNotEmpty(&queue, 5));
        const QueueItem item = pop(&queue);
        int32_t& expected = next[item.code - 51];
        ASSERT_EQ(item.id, expected);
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
    QueueItem registration = itemOf(6, 3);
    registration.path = path;
    push(queue, std::move(registration));
    QueueItem report = itemOf(8, 5);
    report.report.path = std::string(300, 'x');
    push(queue, std::move(report));
    path.assign("changed");
    const QueueItem item = pop(queue);
    EXPECT_EQ(item.path, "/watched/file");
    delete queue;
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
