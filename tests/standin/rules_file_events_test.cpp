// The head of each fanotify read: an event whose metadata version the stand-in does not know
// cannot be parsed, and neither can the rest of its read, so the stand-in ends (its groups' close
// then lets every waiting open through) rather than leave those events unanswered and go on.

#include <fcntl.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "kext/standin_state.h"

namespace {

fanotify_event_metadata notification(unsigned char version)
{
    fanotify_event_metadata event{};
    event.event_len = FAN_EVENT_METADATA_LEN;
    event.vers = version;
    event.metadata_len = FAN_EVENT_METADATA_LEN;
    event.mask = FAN_OPEN;
    event.fd = FAN_NOFD;  // nothing to answer or close
    event.pid = getpid();
    return event;
}

struct ReadCase {
    const char* what;
    std::vector<unsigned char> versions;
    bool ends;
};

class AFanotifyRead : public testing::TestWithParam<ReadCase> {};

TEST_P(AFanotifyRead, EndsTheStandInOnAVersionItDoesNotKnow)
{
    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_NONBLOCK | O_CLOEXEC), 0);
    for (const unsigned char version : GetParam().versions) {
        const fanotify_event_metadata event = notification(version);
        ASSERT_EQ(write(pipeEnds[1], &event, sizeof event), static_cast<ssize_t>(sizeof event));
    }
    StandIn standIn;
    standIn.ownPid = getpid();
    readFanotifyEvents(&standIn, pipeEnds[0], StandInClock::now());
    EXPECT_EQ(standIn.stop.done, GetParam().ends) << GetParam().what;
    EXPECT_EQ(standIn.stop.failed, GetParam().ends) << GetParam().what;
    close(pipeEnds[0]);
    close(pipeEnds[1]);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, AFanotifyRead,
    testing::Values(ReadCase{"the known version", {FANOTIFY_METADATA_VERSION, FANOTIFY_METADATA_VERSION}, false},
                    ReadCase{"an unknown version first", {FANOTIFY_METADATA_VERSION + 1, FANOTIFY_METADATA_VERSION}, true},
                    ReadCase{"an unknown version after a known one", {FANOTIFY_METADATA_VERSION, 2}, true}),
    [](const testing::TestParamInfo<ReadCase>& param) {
        return std::string(param.param.ends ? "Ends" : "GoesOn") + std::to_string(param.index);
    });

}  // namespace
