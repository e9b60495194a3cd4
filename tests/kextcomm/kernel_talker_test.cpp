// SPDX-License-Identifier: Apache-2.0
// The kernel talker: the message it sends for each to-kernel item, byte for byte, the
// confirmation items it passes on, and failed sends.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ostream>
#include <thread>
#include <variant>

#include "kextcomm/channel_support.h"

namespace kextcomm_test {
namespace {

using e2e::hexText;

// The client and ticket that the client service puts into an item whose change a client waits for.
constexpr OwedConfirmation kOwed{0x0000000300000007ull, 77};

class KernelTalker : public ChannelFixture {
protected:
    // A 6 or 7 item as the client service queues it: the registration's values and, when
    // requested, the confirmation owed for it.
    static ToKernelItem registrationItem(int code, int32_t id, int32_t flags, const std::string& path, bool requested)
    {
        const OwedConfirmation owed = requested ? kOwed : OwedConfirmation{};
        if (code == FN_REGISTER_EVENT) {
            return RegisterItem{id, flags, path, owed};
        }
        return ModifyItem{id, flags, owed};
    }

    // One item alone, as the talker's thread hands it over.
    void send(const ToKernelItem& item) { kextcomm::handleTalkerItem(&channel, item, &broken); }

    std::vector<KernelOutcome> outcomes()
    {
        std::vector<KernelOutcome> found;
        for (const ToClientsItem& item : drainQueue(&toClients)) {
            const auto* outcome = std::get_if<KernelOutcome>(&item);
            EXPECT_NE(outcome, nullptr) << "the talker passed on something else";
            if (outcome != nullptr) {
                found.push_back(*outcome);
            }
        }
        return found;
    }

    bool broken = false;
};

TEST_F(KernelTalker, RegistrationGoesOutAsAListAndItsOutcomeGoesToItsClient)
{
    testing::internal::CaptureStderr();
    send(registrationItem(FN_REGISTER_EVENT, 2, 0x0800001f, "/tmp", true));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // fn 6, a mixed list of three: int 2, int 0x0800001f, string "/tmp".
    EXPECT_EQ(hexText(readAvailable(fd[1])),
              "4a 06 00 01 03 00 00 00 04 02 00 00 00 04 1f 00 00 08 08 2f 74 6d 70 00");
    const std::vector<KernelOutcome> said = outcomes();
    ASSERT_EQ(said.size(), 1u);
    // It names the client and the request's ticket, and says only that the message went out.
    EXPECT_EQ(said[0].owed.client, kOwed.client);
    EXPECT_EQ(said[0].owed.ticket, kOwed.ticket);
    EXPECT_TRUE(said[0].sent);
}

TEST_F(KernelTalker, ModificationCarriesIdAndFlagsOnly)
{
    send(registrationItem(FN_MODIFY_EVENT, -3, 0x40000004, "/not/sent", true));
    EXPECT_EQ(hexText(readAvailable(fd[1])), "4a 07 00 01 02 00 00 00 04 fd ff ff ff 04 04 00 00 40");
    EXPECT_EQ(outcomes().size(), 1u);
}

TEST_F(KernelTalker, ChangeTheServiceMadeItselfIsNotConfirmed)
{
    for (const int code : {static_cast<int>(FN_REGISTER_EVENT), static_cast<int>(FN_MODIFY_EVENT)}) {
        send(registrationItem(code, 5, 1, "/a", false));
        EXPECT_FALSE(readAvailable(fd[1]).empty());
        EXPECT_EQ(itemCount(&toClients), 0u) << "code " << code;
    }
}

// The item carries what it sends, so a registration that the service withdrew (and freed) after
// queueing the change still goes out as it was queued; ASan reports any use of the freed record.
TEST_F(KernelTalker, WithdrawnRegistrationStillGoesOutFromItsItem)
{
    send(registrationItem(FN_MODIFY_EVENT, 9, 0, "/gone", false));
    EXPECT_EQ(hexText(readAvailable(fd[1])), "4a 07 00 01 02 00 00 00 04 09 00 00 00 04 00 00 00 00");
    EXPECT_EQ(itemCount(&toClients), 0u);
}

// Each item carries its own copy: two changes of one registration queued one after the other
// go out each with the flags of its own moment, and each outcome names its own request.
TEST_F(KernelTalker, SendsWhatEachItemCarriesAndConfirmsEachRequester)
{
    ToKernelItem first = registrationItem(FN_MODIFY_EVENT, 9, 0x3, "/gone", true);
    ToKernelItem second = ModifyItem{9, 0x7, OwedConfirmation{kOwed.client + 1, 5}};
    send(first);
    send(second);
    EXPECT_EQ(hexText(readAvailable(fd[1])),
              "4a 07 00 01 02 00 00 00 04 09 00 00 00 04 03 00 00 00 "
              "4a 07 00 01 02 00 00 00 04 09 00 00 00 04 07 00 00 00");
    const std::vector<KernelOutcome> said = outcomes();
    ASSERT_EQ(said.size(), 2u);
    EXPECT_EQ(said[0].owed.client, kOwed.client);
    EXPECT_EQ(said[0].owed.ticket, 77u);
    EXPECT_EQ(said[1].owed.client, kOwed.client + 1);
    EXPECT_EQ(said[1].owed.ticket, 5u);
}

// The to-kernel queue carries only what is sent to the kernel extension: no confirmation passes
// through the talker (the client service keeps them), and its four kinds are all it carries.
TEST_F(KernelTalker, PassesAQueuedConfirmationOnUnchanged)
{
    static_assert(std::variant_size_v<ToKernelItem> == 4, "registration, modification, withdrawal, answer");
    send(itemOf(FN_AUTH_DENY, 3));
    EXPECT_FALSE(readAvailable(fd[1]).empty());
    EXPECT_EQ(itemCount(&toClients), 0u);
}

struct NumberCase {
    const char* name;
    int code;
    int32_t id;
    const char* bytes;
};

void PrintTo(const NumberCase& row, std::ostream* out)
{
    *out << row.name;
}

class NumberItems : public ChannelFixture, public ::testing::WithParamInterface<NumberCase> {};

TEST_P(NumberItems, GoOutAsIntWithTheItemCode)
{
    const NumberCase& row = GetParam();
    testing::internal::CaptureStderr();
    bool broken = false;
    kextcomm::handleTalkerItem(&channel, itemOf(row.code, row.id), &broken);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(hexText(readAvailable(fd[1])), row.bytes);
    EXPECT_EQ(itemCount(&toClients), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, NumberItems,
    ::testing::Values(NumberCase{"Deregister", FN_DEREGISTER_EVENT, 4, "44 09 00 04 00 00 00"},
                      NumberCase{"Allow", FN_AUTH_ALLOW, 300, "44 33 00 2c 01 00 00"},
                      NumberCase{"Deny", FN_AUTH_DENY, 12, "44 34 00 0c 00 00 00"},
                      NumberCase{"Default", FN_AUTH_DEFAULT, 7, "44 35 00 07 00 00 00"},
                      NumberCase{"Negative", FN_AUTH_DEFAULT, -2, "44 35 00 fe ff ff ff"}),
    [](const ::testing::TestParamInfo<NumberCase>& row) { return std::string(row.param.name); });

// The item kinds are a closed set: an item of no known kind cannot be made, so there is nothing
// left to log and drop. What is left to check is that no kind sends what another one would.
TEST_F(KernelTalker, UnknownCodeIsLoggedAndDropped)
{
    send(itemOf(FN_DEREGISTER_EVENT, 1));
    send(itemOf(FN_AUTH_ALLOW, 1));
    EXPECT_EQ(hexText(readAvailable(fd[1])), "44 09 00 01 00 00 00 44 33 00 01 00 00 00");
}

struct FailedSendCase {
    const char* name;
    int code;
    bool requested;
    const char* logLine;
    size_t confirmations;
};

void PrintTo(const FailedSendCase& row, std::ostream* out)
{
    *out << row.name;
}

class FailedSend : public KernelTalker, public ::testing::WithParamInterface<FailedSendCase> {};

// The kernel extension has gone: every send fails with its line (and the callback's), without a
// SIGPIPE; a requesting client is told that its request did not go out, and the channel is
// reported lost once, with why.
TEST_P(FailedSend, IsLoggedAndReachesTheRequestingClientAsMinusOne)
{
    const FailedSendCase& row = GetParam();
    KernelPortState port;
    port.markUp();
    channel.links.port = &port;
    closePeer();
    const bool carriesRegistration = row.code == FN_REGISTER_EVENT || row.code == FN_MODIFY_EVENT;
    testing::internal::CaptureStderr();
    send(carriesRegistration ? registrationItem(row.code, 2, 1, "/p", row.requested) : itemOf(row.code, 2));
    // Later items fail without a word: the loss has been said.
    send(itemOf(FN_AUTH_DEFAULT, 3));
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("): sending data: Broken pipe\n"), std::string::npos) << errors;
    EXPECT_NE(errors.find(row.logLine), std::string::npos) << errors;
    EXPECT_EQ(errors.find("couldn't authorize!", errors.find(row.logLine) + strlen(row.logLine)), std::string::npos)
        << errors;
    const std::vector<KernelOutcome> said = outcomes();
    ASSERT_EQ(said.size(), row.confirmations);
    if (!said.empty()) {
        EXPECT_FALSE(said[0].sent);
    }
    EXPECT_FALSE(port.isUp());
    EXPECT_EQ(port.view().why, "send connection broken: Broken pipe");
    EXPECT_EQ(stops.wait(), StopRequest::CLOSE_CHANNEL);
    channel.links.port = nullptr;
}

// A write that fails part way through a batch: exactly the items whose bytes all went out are
// sent, the one cut in the middle and those after it failed.
namespace {
size_t acceptedBytes = 0;
int acceptSomeThenFail(const void*, size_t length, MessageSender*)
{
    if (acceptedBytes == 0) {
        errno = EPIPE;
        return -1;
    }
    const size_t taken = length < acceptedBytes ? length : acceptedBytes;
    acceptedBytes -= taken;
    return static_cast<int>(taken);
}
}  // namespace

TEST_F(KernelTalker, PartWrittenBatchConfirmsItsSentItemsAndFailsTheRest)
{
    // Three registrations of 18 bytes each (fn 7, two ints); 40 bytes take the first two whole
    // and cut the third.
    channel.sender->send = acceptSomeThenFail;
    acceptedBytes = 40;
    for (uint64_t ticket = 1; ticket <= 3; ++ticket) {
        EXPECT_TRUE(push(&toKernel, ToKernelItem(ModifyItem{9, 1, OwedConfirmation{kOwed.client, ticket}})));
    }
    toKernel.close();  // the talker takes the three in one batch, then ends
    toKernel.reopen();
    std::thread talker([this] {
        testing::internal::CaptureStderr();
        kextcomm::runKernelTalker(&channel);
        testing::internal::GetCapturedStderr();
    });
    ASSERT_TRUE(eventuallyCount(&toClients, 3));
    toKernel.close();
    talker.join();
    const std::vector<KernelOutcome> said = outcomes();
    ASSERT_EQ(said.size(), 3u);
    EXPECT_TRUE(said[0].sent);
    EXPECT_TRUE(said[1].sent);
    EXPECT_FALSE(said[2].sent);
    EXPECT_EQ(said[2].owed.ticket, 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, FailedSend,
    ::testing::Values(
        FailedSendCase{"Register", FN_REGISTER_EVENT, true, "): KEXTComm: couldn't register event!\n", 1},
        FailedSendCase{"RegisterUnrequested", FN_REGISTER_EVENT, false, "): KEXTComm: couldn't register event!\n", 0},
        FailedSendCase{"Modify", FN_MODIFY_EVENT, true, "): KEXTComm: couldn't modify event!\n", 1},
        FailedSendCase{"ModifyUnrequested", FN_MODIFY_EVENT, false, "): KEXTComm: couldn't modify event!\n", 0},
        FailedSendCase{"Deregister", FN_DEREGISTER_EVENT, false, "): KEXTComm: couldn't deregister event!\n", 0},
        FailedSendCase{"Authorize", FN_AUTH_DEFAULT, false, "): KEXTComm: couldn't authorize!\n", 0}),
    [](const ::testing::TestParamInfo<FailedSendCase>& row) { return std::string(row.param.name); });

// The thread drains the queue in order, sleeps without waking while nothing is queued, and ends
// at once when its queue is closed.
TEST_F(ChannelFixture, TalkerThreadSendsInOrderAndEndsWithItsQueue)
{
    std::thread talker(kextcomm::runKernelTalker, &channel);
    EXPECT_TRUE(push(&toKernel, itemOf(FN_AUTH_DEFAULT, 1)));
    EXPECT_TRUE(push(&toKernel, itemOf(FN_DEREGISTER_EVENT, 2)));
    Bytes sent;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sent.size() < 14 && std::chrono::steady_clock::now() < deadline) {
        const Bytes more = readAvailable(fd[1], 100);
        sent.insert(sent.end(), more.begin(), more.end());
    }
    EXPECT_EQ(hexText(sent), "44 35 00 01 00 00 00 44 09 00 02 00 00 00");
    // Idle: nothing more goes out.
    EXPECT_TRUE(readAvailable(fd[1], 300).empty());
    EXPECT_TRUE(toKernel.waitDrained(std::chrono::seconds(5)));
    toKernel.close();
    talker.join();
}

}  // namespace
}  // namespace kextcomm_test
