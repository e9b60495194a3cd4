// The kernel talker: the message it sends for each to-kernel item, byte for byte, the
// confirmation items it passes on, and failed sends.

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <thread>

#include "ambassador/registries.h"
#include "kextcomm/channel_support.h"

namespace kextcomm_test {
namespace {

using e2e::hexText;

class KernelTalker : public ChannelFixture {
protected:
    void TearDown() override
    {
        registryLock.lock();
        for (KernelRegistration* registration : registrations) {
            while (registration->queuedItems > 0) {
                dropRegistration(registration);
            }
            delete registration;
        }
        registryLock.unlock();
        ChannelFixture::TearDown();
    }

    // A registration held by one queue item, as the client service queues it.
    KernelRegistration* heldRegistration(int32_t id, int32_t flags, const std::string& path, bool requested)
    {
        auto* registration = new KernelRegistration;
        registration->id = id;
        registration->flags = flags;
        registration->path = path;
        registration->requestingClient = requested ? &requester : nullptr;
        registration->confirmValue = 77;
        registryLock.lock();
        holdRegistration(registration);
        registryLock.unlock();
        registrations.push_back(registration);
        return registration;
    }

    static QueueItem item(int code, const KernelRegistration* registration)
    {
        return QueueItem{static_cast<int8_t>(code), reinterpret_cast<uint64_t>(registration)};
    }

    ClientRecord requester;
    std::vector<KernelRegistration*> registrations;
};

TEST_F(KernelTalker, RegistrationGoesOutAsAListAndIsConfirmedToItsClient)
{
    KernelRegistration* registration = heldRegistration(2, 0x0800001f, "/tmp", true);
    testing::internal::CaptureStderr();
    kextcomm::handleTalkerItem(item(FN_REGISTER_EVENT, registration));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // fn 6, a mixed list of three: int 2, int 0x0800001f, string "/tmp".
    EXPECT_EQ(hexText(readAvailable(fd[1])),
              "4a 06 00 01 03 00 00 00 04 02 00 00 00 04 1f 00 00 08 08 2f 74 6d 70 00");
    const std::vector<QueueItem> confirmations = drainQueue(&toClients);
    ASSERT_EQ(confirmations.size(), 1u);
    EXPECT_EQ(confirmations[0].code, ITEM_CONFIRMATION);
    EXPECT_EQ(confirmations[0].payload, reinterpret_cast<uint64_t>(registration));
    // The hold passed on to the confirmation item; the value the service set is untouched.
    EXPECT_EQ(registration->queuedItems, 1);
    EXPECT_EQ(registration->confirmValue, 77);
}

TEST_F(KernelTalker, ModificationCarriesIdAndFlagsOnly)
{
    KernelRegistration* registration = heldRegistration(-3, 0x40000004, "/not/sent", true);
    kextcomm::handleTalkerItem(item(FN_MODIFY_EVENT, registration));
    EXPECT_EQ(hexText(readAvailable(fd[1])), "4a 07 00 01 02 00 00 00 04 fd ff ff ff 04 04 00 00 40");
    EXPECT_EQ(drainQueue(&toClients).size(), 1u);
}

TEST_F(KernelTalker, ChangeTheServiceMadeItselfIsNotConfirmed)
{
    for (const int code : {static_cast<int>(FN_REGISTER_EVENT), static_cast<int>(FN_MODIFY_EVENT)}) {
        KernelRegistration* registration = heldRegistration(5, 1, "/a", false);
        kextcomm::handleTalkerItem(item(code, registration));
        EXPECT_FALSE(readAvailable(fd[1]).empty());
        EXPECT_EQ(itemCount(&toClients), 0u) << "code " << code;
        // The item's hold is let go of.
        EXPECT_EQ(registration->queuedItems, 0) << "code " << code;
    }
}

TEST_F(KernelTalker, WithdrawnRegistrationIsFreedWithItsLastItem)
{
    // Allocated here but owned by the registries' rules: dropRegistration frees it.
    auto* registration = new KernelRegistration;
    registration->id = 9;
    registration->path = "/gone";
    registryLock.lock();
    holdRegistration(registration);
    registration->withdrawn = true;
    registryLock.unlock();
    kextcomm::handleTalkerItem(item(FN_MODIFY_EVENT, registration));
    EXPECT_EQ(hexText(readAvailable(fd[1])), "4a 07 00 01 02 00 00 00 04 09 00 00 00 04 00 00 00 00");
    EXPECT_EQ(itemCount(&toClients), 0u);
    // Nothing to check on the freed record; ASan reports a leak or a second free.
}

struct NumberCase {
    const char* name;
    int code;
    uint64_t payload;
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
    kextcomm::handleTalkerItem(QueueItem{static_cast<int8_t>(row.code), row.payload});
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
                      // An integer payload goes out as its low 32 bits.
                      NumberCase{"LowBitsOnly", FN_AUTH_DEFAULT, 0x1FFFFFFFEull, "44 35 00 fe ff ff ff"}),
    [](const ::testing::TestParamInfo<NumberCase>& row) { return std::string(row.param.name); });

TEST_F(KernelTalker, UnknownCodeIsLoggedAndDropped)
{
    for (const int code : {static_cast<int>(FN_EVENT), -5}) {
        testing::internal::CaptureStderr();
        kextcomm::handleTalkerItem(QueueItem{static_cast<int8_t>(code), 0});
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
    KernelRegistration* registration = heldRegistration(2, 1, "/p", row.requested);
    const bool carriesRegistration = row.code == FN_REGISTER_EVENT || row.code == FN_MODIFY_EVENT;
    testing::internal::CaptureStderr();
    kextcomm::handleTalkerItem(carriesRegistration ? item(row.code, registration)
                                                   : QueueItem{static_cast<int8_t>(row.code), 2});
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("): sending data: Broken pipe\n"), std::string::npos) << errors;
    EXPECT_NE(errors.find(row.logLine), std::string::npos) << errors;
    EXPECT_EQ(itemCount(&toClients), row.confirmations);
    if (carriesRegistration) {
        EXPECT_EQ(registration->confirmValue, -1);
        EXPECT_EQ(registration->queuedItems, row.requested ? 1 : 0);
    } else {
        EXPECT_EQ(registration->confirmValue, 77);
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

// The thread drains the queue in order while the channel runs and ends within about a second of
// the channel's close, even with nothing queued; it is the channel's last user here and lets it go.
TEST_F(ChannelFixture, TalkerThreadSendsInOrderAndEndsSoonAfterTheClose)
{
    kextCommRunning = true;
    std::thread talker(kextcomm::kextTalker);
    push(&toKernel, QueueItem{static_cast<int8_t>(FN_AUTH_DEFAULT), 1});
    push(&toKernel, QueueItem{static_cast<int8_t>(FN_DEREGISTER_EVENT), 2});
    Bytes sent;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sent.size() < 14 && std::chrono::steady_clock::now() < deadline) {
        const Bytes more = readAvailable(fd[1], 100);
        sent.insert(sent.end(), more.begin(), more.end());
    }
    EXPECT_EQ(hexText(sent), "44 35 00 01 00 00 00 44 09 00 02 00 00 00");
    // Idle: a wake-up a second sends nothing.
    EXPECT_TRUE(readAvailable(fd[1], 1500).empty());
    EXPECT_TRUE(kextTalkerRunning);
    kextCommRunning = false;
    talker.join();
    EXPECT_FALSE(kextTalkerRunning);
    EXPECT_EQ(kextcomm::channelUsers, 0);
    EXPECT_EQ(kextcomm::kextSender, nullptr);
    EXPECT_EQ(kextcomm::sendSocket, -1);
}

}  // namespace
}  // namespace kextcomm_test
