// The stand-in's own descriptors' paths and the reads of its file-id groups: a descriptor names
// its file's path, an entry is joined to its folder's, and a read whose events' lengths do not
// add up is given up at the first such event instead of being read past its end.

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/unique_fd.h"
#include "kext/descriptor_paths.h"

namespace {

TEST(ADescriptorsPath, IsItsFilesAndAnEntryJoinsItsFolders)
{
    char folder[] = "/tmp/descriptor-paths-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string path;
    {
        const UniqueFd opened(open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_EQ(readDescriptorPath(opened.get(), &path), 0);
        EXPECT_EQ(path, folder);
    }
    EXPECT_EQ(entryPathIn(UniqueFd(open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC)), "name"),
              std::string(folder) + "/name");
    EXPECT_EQ(entryPathIn(UniqueFd(open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC)), "."), folder);
    EXPECT_EQ(entryPathIn(UniqueFd(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), "etc"), "/etc");
    EXPECT_EQ(entryPathIn(UniqueFd(), "name"), "") << "no folder";
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    const UniqueFd readEnd(ends[0]);
    EXPECT_EQ(entryPathIn(UniqueFd(ends[1]), "name"), "") << "a pipe has no path in the filesystem";
    EXPECT_EQ(readDescriptorPath(-1, &path), -1);
    rmdir(folder);
}

// One event of `length` bytes, of which `metadataLength` are its metadata, then records.
std::vector<char> event(uint32_t length, uint16_t metadataLength, uint64_t mask)
{
    fanotify_event_metadata metadata{};
    metadata.event_len = length;
    metadata.vers = FANOTIFY_METADATA_VERSION;
    metadata.metadata_len = metadataLength;
    metadata.mask = mask;
    metadata.fd = FAN_NOFD;
    std::vector<char> bytes(length < sizeof metadata ? sizeof metadata : length, 'r');
    memcpy(bytes.data(), &metadata, sizeof metadata);
    return bytes;
}

// The first `size` bytes of an event, as a read that ends inside it brings them.
std::vector<char> cut(std::vector<char> bytes, size_t size)
{
    bytes.resize(size);
    return bytes;
}

struct ReadCase {
    const char* what;
    std::vector<std::vector<char>> events;
    std::vector<size_t> recordLengths;  // of the events visited, in order
};

class AFidGroupRead : public testing::TestWithParam<ReadCase> {};

TEST_P(AFidGroupRead, VisitsEachWholeEventAndStopsAtOneThatDoesNotAddUp)
{
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    const UniqueFd readEnd(ends[0]);
    const UniqueFd writeEnd(ends[1]);
    std::vector<char> bytes;
    for (const std::vector<char>& one : GetParam().events) {
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    ASSERT_EQ(write(writeEnd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    std::vector<size_t> visited;
    readFidEvents(readEnd.get(), 4, [&](const fanotify_event_metadata&, const char* records, size_t length) {
        EXPECT_EQ(std::string(records, length), std::string(length, 'r'));
        visited.push_back(length);
    });
    EXPECT_EQ(visited, GetParam().recordLengths) << GetParam().what;
}

constexpr uint16_t HEAD = FAN_EVENT_METADATA_LEN;

INSTANTIATE_TEST_SUITE_P(
    Reads, AFidGroupRead,
    testing::Values(ReadCase{"two whole events, names padded to 4 bytes only",
                             {event(HEAD + 6, HEAD, FAN_CREATE), event(HEAD + 2, HEAD, FAN_DELETE)},
                             {6, 2}},
                    ReadCase{"metadata longer than its event",
                             {event(HEAD + 4, HEAD, FAN_CREATE), event(HEAD, HEAD + 8, FAN_CREATE)},
                             {4}},
                    ReadCase{"an event shorter than its metadata",
                             {event(HEAD, HEAD, FAN_CREATE), event(HEAD - 4, HEAD, FAN_CREATE)},
                             {0}},
                    ReadCase{"an event longer than the read",
                             {event(HEAD + 4, HEAD, FAN_CREATE), cut(event(HEAD + 4000, HEAD, FAN_CREATE), HEAD + 4)},
                             {4}},
                    ReadCase{"a long event read whole", {event(HEAD + 4000, HEAD, FAN_CREATE)}, {4000}}),
    [](const testing::TestParamInfo<ReadCase>& param) { return "Case" + std::to_string(param.index); });

}  // namespace
