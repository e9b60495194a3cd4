// The kernel talker: the message it sends for each to-kernel item, byte for byte, the
// confirmation items it passes on, and failed sends.

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <thread>

#include "kextcomm/channel_support.h"

namespace kextcomm_test {
namespace {

using e2e::hexText;

// The requester key that the client service puts into an item whose change a client waits for.
constexpr uint64_t kRequester = 0x0000000300000007ull;

class KernelTalker : public ChannelFixture {
protected:
    // A 6 or 7 item as the client service queues it: the registration's values and, when
    // requested, the confirmation owed for it.
    static QueueItem registrationItem(int code, int32_t id, int32_t flags, const std::string& path, bool requested)
    {
        QueueItem item = itemOf(code, id);
        item.flags = flags;
        item.path = path;
        item.requester = requested ? kRequester : 0;
        item.confirmValue = 77;
        return item;
    }
};

TEST_F(KernelTalker, RegistrationGoesOutAsAListAndIsConfirmedToItsClient)
{
    testing::internal::CaptureStderr();
    kextcomm::handleTalkerItem(&channel, registrationItem(FN_REGISTER_EVENT, 2, 0x0800001f, "/tmp", true));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // fn 6, a mixed list of three: int 2, int 0x0800001f, string "/tmp".
    EXPECT_EQ(hexText(readAvailable(fd[1])),
              "4a 06 00 01 03 00 00 00 04 02 00 00 00 04 1f 00 00 08 08 2f 74 6d 70 00");
    const std::vector<QueueItem> confirmations = drainQueue(&toClients);
    ASSERT_EQ(confirmations.size(), 1u);
    EXPECT_EQ(confirmations[0].code, ITEM_CONFIRMATION);
    // The confirmation names the requester and carries the value the service chose.
    EXPECT_EQ(confirmations[0].requester, kRequester);
    EXPECT_EQ(confirmations[0].confirmValue, 77);
}

TEST_F(KernelTalker, ModificationCarriesIdAndFlagsOnly)
{
    kextcomm::handleTalkerItem(&channel, registrationItem(FN_MODIFY_EVENT, -3, 0x40000004, "/not/sent", true));
    EXPECT_EQ(hexText(readAvailable(fd[1])), "4a 07 00 01 02 00 00 00 04 fd ff ff ff 04 04 00 00 40");
    EXPECT_EQ(drainQueue(&toClients).size(), 1u);
}

TEST_F(KernelTalker, ChangeTheServiceMadeItselfIsNotConfirmed)
{
    for (const int code : {static_cast<int>(FN_REGISTER_EVENT), static_cast<int>(FN_MODIFY_EVENT)}) {
        kextcomm::handleTalkerItem(&channel, registrationItem(code, 5, 1, "/a", false));
        EXPECT_FALSE(readAvailable(fd[1]).empty());
        EXPECT_EQ(itemCount(&toClients), 0u) << "code " << code;
    }
}

// The item carries what it sends, so a registration that the service withdrew (and freed) after
// queueing the change still goes out as it was queued; ASan reports any use of the freed record.
TEST_F(KernelTalker, WithdrawnRegistrationStillGoesOutFromItsItem)
{
    kextcomm::handleTalkerItem(&channel, registrationItem(FN_MODIFY_EVENT, 9, 0, "/gone", false));
    EXPECT_EQ(hexText(readAvailable(fd[1])), "4a 07 00 01 02 00 00 00 04 09 00 00 00 04 00 00 00 00");
    EXPECT_EQ(itemCount(&toClients), 0u);
}

// Each item carries its own copy: two changes of one registration queued one after the other
// go out each with the flags of its own moment, and each confirms its own requester.
TEST_F(KernelTalker, SendsWhatEachItemCarriesAndConfirmsEachRequester)
{
    QueueItem first = registrationItem(FN_MODIFY_EVENT, 9, 0x3, "/gone", true);
    QueueItem second = registrationItem(FN_MODIFY_EVENT, 9, 0x7, "/gone", true);
    second.requester = kRequester + 1;
    second.confirmValue = 0;
    kextcomm::handleTalkerItem(&channel, first);
    kextcomm::handleTalkerItem(&channel, second);
    EXPECT_EQ(hexText(readAvailable(fd[1])),
              "4a 07 00 01 02 00 00 00 04 09 00 00 00 04 03 00 00 00 "
              "4a 07 00 01 02 00 00 00 04 09 00 00 00 04 07 00 00 00");
    const std::vector<QueueItem> confirmations = drainQueue(&toClients);
    ASSERT_EQ(confirmations.size(), 2u);
    EXPECT_EQ(confirmations[0].requester, kRequester);
    EXPECT_EQ(confirmations[0].confirmValue, 77);
    EXPECT_EQ(confirmations[1].requester, kRequester + 1);
    EXPECT_EQ(confirmations[1].confirmValue, 0);
}

// A confirmation that waited behind its client's registrations is passed on as it is, and sends
// nothing to the kernel extension.
TEST_F(KernelTalker, PassesAQueuedConfirmationOnUnchanged)
{
    QueueItem waiting = itemOf(ITEM_CONFIRMATION, 0);
    waiting.requester = kRequester;
    waiting.confirmValue = -37;
    kextcomm::handleTalkerItem(&channel, waiting);
    EXPECT_TRUE(readAvailable(fd[1], 50).empty());
    const std::vector<QueueItem> confirmations = drainQueue(&toClients);
    ASSERT_EQ(confirmations.size(), 1u);
    EXPECT_EQ(confirmations[0].code, ITEM_CONFIRMATION);
    EXPECT_EQ(confirmations[0].requester, kRequester);
    EXPECT_EQ(confirmations[0].confirmValue, -37);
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
    kextcomm::handleTalkerItem(&channel, itemOf(row.code, row.id));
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

TEST_F(KernelTalker, UnknownCodeIsLoggedAndDropped)
{
    for (const int code : {static_cast<int>(FN_EVENT), -5}) {
        testing::internal::CaptureStderr();
        kextcomm::handleTalkerItem(&channel, itemOf(code, 0));
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_NE(errors.find("[quorind] ERROR ("), std::string::npos) << errors;
        EXPECT_NE(errors.find("): Ambassador: unknown event: " + std::to_string(code) + "\n"), std::string::npos)
            << errors;
    }
    EXPECT_TRUE(readAvailable(fd[1], 50).empty());
    EXPECT_EQ(itemCount(&toClients), 0u);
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
// SIGPIPE; a requesting client still gets its confirmation, with -1.
TEST_P(FailedSend, IsLoggedAndReachesTheRequestingClientAsMinusOne)
{
    const FailedSendCase& row = GetParam();
    closePeer();
    const bool carriesRegistration = row.code == FN_REGISTER_EVENT || row.code == FN_MODIFY_EVENT;
    testing::internal::CaptureStderr();
    kextcomm::handleTalkerItem(&channel, carriesRegistration ? registrationItem(row.code, 2, 1, "/p", row.requested)
                                                             : itemOf(row.code, 2));
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("): sending data: Broken pipe\n"), std::string::npos) << errors;
    EXPECT_NE(errors.find(row.logLine), std::string::npos) << errors;
    const std::vector<QueueItem> confirmations = drainQueue(&toClients);
    ASSERT_EQ(confirmations.size(), row.confirmations);
    if (!confirmations.empty()) {
        EXPECT_EQ(confirmations[0].confirmValue, -1);
    }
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
    push(&toKernel, itemOf(FN_AUTH_DEFAULT, 1));
    push(&toKernel, itemOf(FN_DEREGISTER_EVENT, 2));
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
