// A kernel side that answers every registration and modification: the handshake that announces
// it, and confirmations that wait for its answers instead of for the send.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "kextcomm/channel_support.h"

namespace kextcomm_test {
namespace {

using e2e::hexBytes;
using kextcomm::ListenerStep;

// What the kernel side sends after the handshake's result, in the same write, and what the daemon
// makes of it.
struct FeaturesCase {
    const char* name;
    const char* afterResult;
    bool confirms;
};

void PrintTo(const FeaturesCase& row, std::ostream* out)
{
    *out << row.name;
}

class KernelFeatures : public ChannelFixture, public ::testing::WithParamInterface<FeaturesCase> {};

TEST_P(KernelFeatures, DecideWhetherConfirmationsAwaitTheKernelSide)
{
    const FeaturesCase& row = GetParam();
    std::thread peer([this, &row] {
        readAvailable(fd[1]);
        const Bytes challenge = hexBytes("04 01 00 00 00");
        send(fd[1], challenge.data(), challenge.size(), MSG_NOSIGNAL);
        readAvailable(fd[1]);
        Bytes result = hexBytes("02 01");
        const Bytes after = hexBytes(row.afterResult);
        result.insert(result.end(), after.begin(), after.end());
        send(fd[1], result.data(), result.size(), MSG_NOSIGNAL);
    });
    testing::internal::CaptureStderr();
    EXPECT_EQ(kextcomm::performHandshake(&channel), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    peer.join();
    EXPECT_EQ(channel.kernelConfirms, row.confirms);
}

// FN_KERNEL_FEATURES is function 100 (0x64), an int.
INSTANTIATE_TEST_SUITE_P(
    Announcements, KernelFeatures,
    ::testing::Values(FeaturesCase{"NoneSent", "", false},
                      FeaturesCase{"ResultsAnnounced", "44 64 00 01 00 00 00", true},
                      FeaturesCase{"ResultsAmongOthers", "44 64 00 07 00 00 00", true},
                      FeaturesCase{"OtherFeaturesOnly", "44 64 00 06 00 00 00", false},
                      FeaturesCase{"AnotherFunction", "44 08 00 01 00 00 00", false},
                      FeaturesCase{"FeaturesNotAnInt", "42 64 00 01", false}),
    [](const ::testing::TestParamInfo<FeaturesCase>& row) { return std::string(row.param.name); });

class ConfirmingKernelSide : public ChannelFixture {
protected:
    void SetUp() override
    {
        ChannelFixture::SetUp();
        channel.kernelConfirms = true;
    }

    void send(const ToKernelItem& item) { kextcomm::handleTalkerItem(&channel, item, &broken); }

    ListenerStep answer(const std::vector<Element>& elements)
    {
        Message* message = listMessage(FN_REGISTRATION_RESULT, elements);
        const ListenerStep step = kextcomm::handleKernelMessage(&channel, message);
        releaseMessage(&message);
        return step;
    }

    std::vector<KernelOutcome> outcomes()
    {
        std::vector<KernelOutcome> found;
        for (const ToClientsItem& item : drainQueue(&toClients)) {
            if (const auto* outcome = std::get_if<KernelOutcome>(&item)) {
                found.push_back(*outcome);
            } else {
                ADD_FAILURE() << "something other than an outcome";
            }
        }
        return found;
    }

    size_t awaited()
    {
        MutexGuard guard(channel.awaitingLock);
        return channel.awaiting.size();
    }

    bool broken = false;
};

OwedConfirmation owedTicket(uint64_t ticket)
{
    return OwedConfirmation{0x0000000300000007ull, ticket};
}

// Each answer settles the oldest registration or modification sent, owed or not; the client's
// confirmation says what the kernel side said, never only that the message went out.
struct ResultsCase {
    const char* name;
    std::vector<ToKernelItem> sent;
    std::vector<std::pair<int32_t, int32_t>> answers;  // id, result
    std::vector<std::pair<uint64_t, bool>> confirmed;   // ticket, in force
    const char* logLine;                                // "" when none
};

void PrintTo(const ResultsCase& row, std::ostream* out)
{
    *out << row.name;
}

class Results : public ConfirmingKernelSide, public ::testing::WithParamInterface<ResultsCase> {};

TEST_P(Results, SettleTheConfirmationsInTheOrderSent)
{
    const ResultsCase& row = GetParam();
    testing::internal::CaptureStderr();
    for (const ToKernelItem& item : row.sent) {
        send(item);
    }
    if (!row.sent.empty()) {
        readAvailable(fd[1]);
    }
    EXPECT_TRUE(outcomes().empty()) << "confirmed before the kernel side answered";
    for (const auto& [id, result] : row.answers) {
        EXPECT_EQ(answer({id, result}), ListenerStep::CONTINUE);
    }
    const std::string errors = testing::internal::GetCapturedStderr();
    const std::vector<KernelOutcome> said = outcomes();
    ASSERT_EQ(said.size(), row.confirmed.size());
    for (size_t at = 0; at < said.size(); ++at) {
        EXPECT_EQ(said[at].owed.ticket, row.confirmed[at].first);
        EXPECT_EQ(said[at].sent, row.confirmed[at].second) << "confirmation " << at;
    }
    if (*row.logLine == '\0') {
        EXPECT_EQ(errors, "");
    } else {
        EXPECT_NE(errors.find(row.logLine), std::string::npos) << errors;
    }
    EXPECT_EQ(channel.corruptBudget, kextcomm::CORRUPT_BUDGET);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, Results,
    ::testing::Values(
        ResultsCase{"InForce", {RegisterItem{2, 1, "/a", owedTicket(1)}}, {{2, 0}}, {{1, true}}, ""},
        ResultsCase{"Refused", {RegisterItem{2, 1, "a", owedTicket(1)}}, {{2, -1}}, {{1, false}},
                    "kext could not put registration 2 in place"},
        ResultsCase{"ModificationRefused", {ModifyItem{9, 3, owedTicket(4)}}, {{9, -1}}, {{4, false}},
                    "kext could not put registration 9 in place"},
        ResultsCase{"UnownedOnesTakeTheirTurn",
                    {RegisterItem{1, 1, "/a", {}}, RegisterItem{2, 1, "/b", owedTicket(1)},
                     ModifyItem{1, 5, {}}, ModifyItem{2, 5, owedTicket(2)}},
                    {{1, 0}, {2, 0}, {1, -1}, {2, -1}},
                    {{1, true}, {2, false}},
                    "kext could not put registration 1 in place"},
        ResultsCase{"AnswerForAnotherIdIsNoConfirmation", {RegisterItem{2, 1, "/a", owedTicket(1)}}, {{3, 0}},
                    {{1, false}}, "kext answered registration 3 for registration 2"},
        ResultsCase{"AnswerForNothingSent", {}, {{3, 0}}, {}, "kext answered registration 3, which was never sent"},
        ResultsCase{"WithdrawalsAndAnswersAwaitNothing",
                    {DeregisterItem{2}, AnswerItem{FN_AUTH_ALLOW, 5}, RegisterItem{4, 1, "/a", owedTicket(3)}},
                    {{4, 0}},
                    {{3, true}},
                    ""}),
    [](const ::testing::TestParamInfo<ResultsCase>& row) { return std::string(row.param.name); });

// An answer that cannot be read still answers the oldest: not in force, and counted.
TEST_F(ConfirmingKernelSide, UnreadableAnswerRefusesTheOldest)
{
    send(RegisterItem{2, 1, "/a", owedTicket(1)});
    readAvailable(fd[1]);
    testing::internal::CaptureStderr();
    EXPECT_EQ(answer({2}), ListenerStep::CONTINUE);
    testing::internal::GetCapturedStderr();
    const std::vector<KernelOutcome> said = outcomes();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_FALSE(said[0].sent);
    EXPECT_EQ(channel.corruptBudget, kextcomm::CORRUPT_BUDGET - 1);
    EXPECT_EQ(awaited(), 0u);
}

// What never went out is never awaited: it fails at once, and the next answer is not its.
TEST_F(ConfirmingKernelSide, UnsentRegistrationFailsAtOnceAndAwaitsNothing)
{
    closePeer();
    testing::internal::CaptureStderr();
    send(RegisterItem{2, 1, "/a", owedTicket(1)});
    testing::internal::GetCapturedStderr();
    const std::vector<KernelOutcome> said = outcomes();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_FALSE(said[0].sent);
    EXPECT_EQ(awaited(), 0u);
}

// A kernel side that did not announce its answers: an answer is a function it should not send,
// and confirmations go out with the send as before.
TEST_F(ChannelFixture, AnswerFromAKernelSideThatDidNotAnnounceThemIsUnknown)
{
    testing::internal::CaptureStderr();
    bool broken = false;
    kextcomm::handleTalkerItem(&channel, RegisterItem{2, 1, "/a", owedTicket(1)}, &broken);
    Message* message = listMessage(FN_REGISTRATION_RESULT, {2, -1});
    EXPECT_EQ(kextcomm::handleKernelMessage(&channel, message), ListenerStep::CONTINUE);
    releaseMessage(&message);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("kext sent unknown function: 101"), std::string::npos) << errors;
    const std::vector<ToClientsItem> items = drainQueue(&toClients);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(std::get<KernelOutcome>(items[0]).sent);
}

}  // namespace
}  // namespace kextcomm_test
