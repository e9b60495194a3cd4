// SPDX-License-Identifier: Apache-2.0
#include "core/event_queue.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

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
    EXPECT_TRUE(push(&queue, itemOf(6, 42)));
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
        EXPECT_TRUE(push(&queue, itemOf(51, 1)));
        appended++;
    });
    producerA.join();
    std::thread producerB([&] {
        EXPECT_TRUE(push(&queue, itemOf(52, 2)));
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
            EXPECT_TRUE(push(&queue, itemOf(code, i)));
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
    EXPECT_TRUE(push(queue, QueueItem(std::move(registration))));
    auto* reports = new ToClientsQueue;
    EventReport report;
    report.path = std::string(300, 'x');
    EXPECT_TRUE(push(reports, ToClientsItem(report)));
    path.assign("changed");
    const QueueItem item = pop(queue);
    EXPECT_EQ(std::get<RegisterItem>(item).path, "/watched/file");
    delete queue;
    delete reports;
}

TEST(AnEventQueue, CountsItsConsumerBusyUntilItComesBackAndWakesItOnClose)
{
    EventQueue queue;
    EXPECT_TRUE(push(&queue, itemOf(53, 7)));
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

namespace {

// Runs `body` on a thread of its own and waits at most `limit` for it: false when it did not end
// in time (a lost wake-up). The thread is then left to itself, so whatever it uses must be
// leaked rather than freed.
bool endsWithin(std::function<void()> body, std::chrono::seconds limit)
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread runner([body = std::move(body), done] {
        body();
        *done = true;
    });
    const auto deadline = Clock::now() + limit;
    while (!*done && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!*done) {
        runner.detach();
        return false;
    }
    runner.join();
    return true;
}

// The consumer sleeps between items here far more often than not: each producer waits for its
// item to be taken before it pushes the next, so nearly every push is a hand-off to a sleeping
// consumer, from several producers at once. A wake-up lost anywhere leaves the consumer asleep
// for good (take has no time limit).
TEST(AnEventQueue, WakesItsSleepingConsumerForEveryHandOffFromManyProducers)
{
    constexpr int kProducers = 4;
    constexpr int kRounds = 1500;
    auto* queue = new EventQueue;
    auto taken = std::make_shared<std::array<std::atomic<int32_t>, kProducers>>();
    auto outOfOrder = std::make_shared<std::atomic<int>>(0);
    std::thread consumer([queue, taken, outOfOrder] {
        QueueItem item;
        while (queue->take(&item)) {
            std::atomic<int32_t>& next = (*taken)[codeOf(item) - 51];
            if (idOf(item) != next) {
                ++*outOfOrder;
            }
            next = idOf(item) + 1;
        }
    });
    const bool delivered = endsWithin(
        [queue, taken] {
            std::vector<std::thread> producers;
            for (int p = 0; p < kProducers; ++p) {
                producers.emplace_back([queue, taken, p] {
                    for (int32_t i = 0; i < kRounds; ++i) {
                        EXPECT_TRUE(push(queue, itemOf(static_cast<int8_t>(51 + p), i)));
                        while ((*taken)[p] <= i) {
                            std::this_thread::yield();
                        }
                    }
                });
            }
            for (std::thread& producer : producers) {
                producer.join();
            }
        },
        std::chrono::seconds(60));
    if (!delivered) {
        // Left asleep with the queue it sleeps on.
        consumer.detach();
        FAIL() << "a hand-off was lost: the consumer sleeps with items queued";
    }
    queue->close();
    consumer.join();
    EXPECT_EQ(*outOfOrder, 0);
    for (int p = 0; p < kProducers; ++p) {
        EXPECT_EQ((*taken)[p], kRounds);
    }
    delete queue;
}

// A close that races the consumer going to sleep, or a push, or both, always ends the consumer:
// its take returns false once it has taken what came before the close, never sleeps on.
TEST(AnEventQueue, EndsItsConsumerWhateverACloseRacesWith)
{
    struct Case {
        const char* name;
        int pushesBeforeClose;
        bool racingProducer;
    };
    const Case cases[] = {
        {"a consumer going to sleep", 0, false},
        {"a consumer finishing items", 3, false},
        {"a producer pushing at the same moment", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int attempt = 0; attempt < 300; ++attempt) {
            auto* queue = new EventQueue;
            auto refused = std::make_shared<std::atomic<bool>>(false);
            auto ended = std::make_shared<std::atomic<bool>>(false);
            std::thread consumer([queue, ended] {
                QueueItem item;
                while (queue->take(&item)) {
                }
                *ended = true;
            });
            std::thread producer;
            if (c.racingProducer) {
                producer = std::thread([queue, refused] {
                    for (int32_t i = 0; i < 1000 && !*refused; ++i) {
                        *refused = !push(queue, itemOf(52, i));
                    }
                });
            }
            for (int i = 0; i < c.pushesBeforeClose; ++i) {
                EXPECT_TRUE(push(queue, itemOf(51, i)));
            }
            // Odd attempts give the consumer time to fall asleep first; even ones close at once.
            if (attempt % 2 == 1) {
                std::this_thread::yield();
            }
            queue->close();
            if (producer.joinable()) {
                producer.join();
            }
            const auto deadline = Clock::now() + std::chrono::seconds(20);
            while (!*ended && Clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            if (!*ended) {
                // Left asleep with the queue it sleeps on.
                consumer.detach();
                FAIL() << "attempt " << attempt << ": the consumer slept through the close";
            }
            consumer.join();
            // The owner takes what the consumer left; a push after the close stays with its producer.
            EXPECT_FALSE(push(queue, itemOf(53, 0)));
            QueueItem left;
            while (queue->tryTake(&left)) {
                EXPECT_NE(codeOf(left), 53);
            }
            delete queue;
        }
    }
}

// A timed wait ends at a push or a close long before its limit; a close ends it with false.
TEST(AnEventQueue, EndsATimedWaitAtAPushOrACloseBeforeItsLimit)
{
    for (const bool closing : {false, true}) {
        SCOPED_TRACE(closing ? "close" : "push");
        EventQueue queue;
        std::atomic<bool> waiting{false};
        std::atomic<int> result{-1};
        std::thread consumer([&] {
            waiting = true;
            // The limit only keeps a lost wake-up from hanging the test.
            result = waitNotEmpty(&queue, 60) ? 1 : 0;
        });
        while (!waiting) {
            std::this_thread::yield();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (closing) {
            queue.close();
        } else {
            EXPECT_TRUE(push(&queue, itemOf(51, 1)));
        }
        consumer.join();
        EXPECT_EQ(result, closing ? 0 : 1);
    }
}

// A signal that interrupts the consumer's sleep is no item: take keeps waiting until one comes.
TEST(AnEventQueue, KeepsItsConsumerWaitingThroughSignals)
{
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: the sleep returns with EINTR.
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    EventQueue queue;
    std::atomic<bool> started{false};
    std::atomic<bool> returned{false};
    QueueItem item;
    bool got = false;
    std::thread consumer([&] {
        started = true;
        got = queue.take(&item);
        returned = true;
    });
    while (!started) {
        std::this_thread::yield();
    }
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        pthread_kill(consumer.native_handle(), SIGUSR1);
    }
    EXPECT_FALSE(returned);
    EXPECT_TRUE(push(&queue, itemOf(51, 9)));
    consumer.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(idOf(item), 9);
    sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace

namespace {

// Items pushed ahead overtake the ones pushed normally, keep their order among themselves, and
// wake a sleeping consumer like any other push.
TEST(AnEventQueue, TakesWhatWasPushedAheadFirstInItsOwnOrder)
{
    EventQueue queue;
    for (int32_t id = 1; id <= 3; ++id) {
        EXPECT_TRUE(push(&queue, QueueItem(DeregisterItem{id})));
    }
    ASSERT_TRUE(queue.pushAhead(itemOf(6, 10)));
    EXPECT_TRUE(push(&queue, QueueItem(DeregisterItem{4})));
    ASSERT_TRUE(queue.pushAhead(itemOf(7, 11)));

    std::vector<std::string> taken;
    QueueItem item;
    ASSERT_TRUE(queue.take(&item));
    do {
        if (const auto* answer = std::get_if<AnswerItem>(&item)) {
            taken.push_back("answer " + std::to_string(answer->authId));
        } else {
            taken.push_back("withdrawal " + std::to_string(std::get<DeregisterItem>(item).id));
        }
    } while (queue.takeNext(&item));
    EXPECT_EQ(taken, (std::vector<std::string>{"answer 10", "answer 11", "withdrawal 1", "withdrawal 2",
                                               "withdrawal 3", "withdrawal 4"}));

    // Emptied, the queue takes an item pushed ahead first again, and wakes its consumer for it.
    EXPECT_TRUE(push(&queue, QueueItem(DeregisterItem{5})));
    ASSERT_TRUE(queue.pushAhead(itemOf(6, 12)));
    ASSERT_TRUE(queue.tryTake(&item));
    EXPECT_EQ(idOf(item), 12);
    ASSERT_TRUE(queue.tryTake(&item));
    EXPECT_EQ(std::get<DeregisterItem>(item).id, 5);

    std::thread consumer([&] {
        QueueItem woken;
        EXPECT_TRUE(queue.take(&woken));
        EXPECT_EQ(idOf(woken), 13);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(queue.pushAhead(itemOf(6, 13)));
    consumer.join();

    queue.close();
    EXPECT_FALSE(queue.pushAhead(itemOf(6, 14)));
}

}  // namespace

// pop never makes up an item: a closed queue with nothing in it ends the process, whether the
// assert sees it first or, in a build without asserts, the pop finds that nothing can come.
TEST(AnEventQueueDeathTest, EndsTheProcessRatherThanPopADefaultItem)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            EventQueue queue;
            queue.close();
            (void)pop(&queue);
        },
        "");
}

// The one-consumer rule is held by an assert: a second thread that waits in the queue while the
// consumer sleeps there would leave one of them unwoken.
TEST(AnEventQueueDeathTest, StopsASecondConsumerWaitingBesideTheFirst)
{
#ifdef NDEBUG
    GTEST_SKIP() << "asserts are compiled out";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            // Nothing is ever pushed: whichever of the two comes second finds the other inside.
            // Without the assert both would sleep for good; the alarm ends that child otherwise.
            alarm(10);
            EventQueue queue;
            std::thread first([&queue] { (void)queue.waitNotEmpty(0); });
            QueueItem item;
            (void)queue.take(&item);
            first.join();
        },
        "one consumer");
}
