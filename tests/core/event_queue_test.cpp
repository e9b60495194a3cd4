#include "core/event_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

TEST(AnEventQueue, ReturnsAtOnceWhenItHoldsItemsEvenWithoutLimit)
{
    EventQueue queue;
    push(&queue, {6, 42});
    EXPECT_TRUE(waitNotEmpty(&queue, 0));
    EXPECT_TRUE(waitNotEmpty(&queue, 1));
    EXPECT_EQ(itemCount(&queue), 1u);
    const QueueItem item = pop(&queue);
    EXPECT_EQ(item.code, 6);
    EXPECT_EQ(item.payload, 42u);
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
        push(&queue, {51, 1});
        appended++;
    });
    producerA.join();
    std::thread producerB([&] {
        push(&queue, {52, 2});
        appended++;
    });
    producerB.join();
    consumer.join();

    EXPECT_EQ(first.code, 51);
    EXPECT_EQ(first.payload, 1u);
    EXPECT_EQ(second.code, 52);
    EXPECT_EQ(second.payload, 2u);
}

TEST(AnEventQueue, KeepsOrderUnderConcurrentProducers)
{
    EventQueue queue;
    constexpr int kPerProducer = 2000;
    auto produce = [&](int8_t code) {
        for (int i = 0; i < kPerProducer; ++i) {
            push(&queue, {code, static_cast<uint64_t>(i)});
        }
    };
    std::thread a(produce, int8_t{51});
    std::thread b(produce, int8_t{52});
    uint64_t next[2] = {0, 0};
    int taken = 0;
    while (taken < 2 * kPerProducer) {
        ASSERT_TRUE(waitNotEmpty(&queue, 5));
        const QueueItem item = pop(&queue);
        uint64_t& expected = next[item.code - 51];
        ASSERT_EQ(item.payload, expected);
        ++expected;
        ++taken;
    }
    a.join();
    b.join();
}

TEST(AnEventQueue, NeverFollowsOrFreesAPayload)
{
    // Payloads that are no valid addresses: following or freeing one would crash under the
    // sanitizers, and destroying the queue with them still queued must not touch them.
    auto* queue = new EventQueue;
    push(queue, {8, 0xdeadbeefULL});
    push(queue, {6, 1});
    const QueueItem item = pop(queue);
    EXPECT_EQ(item.payload, 0xdeadbeefULL);
    int owned = 7;
    push(queue, {10, reinterpret_cast<uint64_t>(&owned)});
    delete queue;
    EXPECT_EQ(owned, 7);
}

}  // namespace
