// SPDX-License-Identifier: Apache-2.0
// The wake word: a sleep ends when the word was changed before it began, when another thread
// wakes it, and when its limit passes; a wake with nobody asleep is harmless.

#include "platform/wake_word.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace {

TEST(AWakeWord, DoesNotSleepOnAWordThatChangedAlready)
{
    WakeWord word{5};
    // Without a limit: a sleep that began here would never end.
    EXPECT_EQ(sleepOnWord(&word, 4, -1), 0);
}

TEST(AWakeWord, EndsASleepWithoutLimitWhenChangedAndWoken)
{
    WakeWord word{0};
    std::atomic<bool> asleep{false};
    std::atomic<int> result{-2};
    std::thread sleeper([&] {
        asleep = true;
        // Bounded so that a lost wake fails instead of hanging; the wake comes long before.
        int outcome = 0;
        while ((outcome = sleepOnWord(&word, 0, 30'000'000'000)) == 0 && word.load() == 0) {
        }
        result = outcome;
    });
    while (!asleep) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    word.fetch_add(1);
    EXPECT_EQ(wakeWordSleeper(&word), 0);
    sleeper.join();
    EXPECT_EQ(result, 0);
}

TEST(AWakeWord, TimesOutOnAnUnchangedWordAndWakesNobodyHarmlessly)
{
    WakeWord word{7};
    EXPECT_EQ(wakeWordSleeper(&word), 0);
    errno = 0;
    EXPECT_EQ(sleepOnWord(&word, 7, 1'000'000), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(sleepOnWord(&word, 7, 0), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
}

}  // namespace
