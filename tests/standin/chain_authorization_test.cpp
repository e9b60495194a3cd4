// SPDX-License-Identifier: Apache-2.0
// Authorizations through the whole chain: several clients, clients and daemons that die while
// a process waits, and the stand-in's deadline.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <ostream>
#include <thread>

#include "chain_fixture.h"
#include "client/quorin_connection.h"

namespace {

class AGuardedFolder : public TheChainWithAGuardedFolder {
protected:
    // Starts a client child that holds every answer, and an open of the guarded file that waits
    // on it; true once the child has seen the open's event.
    bool openHeldByClient(ClientChild* client, Actor* opener)
    {
        if (!startGuard(client, ClientChild::HOLD)) {
            return false;
        }
        *opener = startOpen(file, O_RDONLY);
        return client->heard("event", Millis(5000));
    }
};

TEST_F(AGuardedFolder, AClientKilledWhileAnOpenWaitsIsAnsweredForByTheDaemon)
{
    ClientChild client;
    Actor opener;
    ASSERT_TRUE(openHeldByClient(&client, &opener));
    // Returns only after the child has been reaped, so its connection is closed by then and nobody
    // is left to answer the open but the daemon.
    client.kill();
    int error = -1;
    Millis took{0};
    ASSERT_TRUE(finishActor(&opener, Millis(4000), &error, &took));
    EXPECT_EQ(error, 0);
    EXPECT_LT(took.count(), 4000) << "the daemon's default answer, not the stand-in's deadline";
}

TEST_F(AGuardedFolder, ADaemonKilledWhileAnOpenWaitsLeavesTheStandInToAllowIt)
{
    ClientChild client;
    Actor opener;
    ASSERT_TRUE(openHeldByClient(&client, &opener));
    signalProcess(daemon, SIGKILL);
    int status = 0;
    ASSERT_TRUE(waitProcess(&daemon, Millis(5000), &status));
    int error = -1;
    Millis took{0};
    ASSERT_TRUE(finishActor(&opener, Millis(4000), &error, &took));
    EXPECT_EQ(error, 0);
    EXPECT_LT(took.count(), 4000) << "released when the daemon's connection closed";
}

// The last word counts: a client that answers deny and closes its connection at once has its
// answer reach the stand-in before its removal answers for it. Repeated, so that an order that
// only sometimes loses the answer shows.
TEST_F(AGuardedFolder, AClientThatDeniesAndClosesAtOnceDeniesTheOpen)
{
    constexpr int ROUNDS = 50;
    int denied = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ClientChild client;
        ASSERT_TRUE(startGuard(&client, ClientChild::DENY_AND_EXIT));
        Actor opener = startOpen(file, O_RDONLY);
        ASSERT_TRUE(client.heard("event", Millis(5000)));
        int error = -1;
        Millis took{0};
        ASSERT_TRUE(finishActor(&opener, Millis(4000), &error, &took));
        EXPECT_LT(took.count(), 4000) << "the client's answer, not the stand-in's deadline";
        denied += error == EPERM ? 1 : 0;
    }
    EXPECT_EQ(denied, ROUNDS) << "opens let through although their only client denied them";
}

// The library's owning class: reports to a callback that answers them, ownership that moves,
// and a closed connection that refuses to run.
TEST_F(AGuardedFolder, TheConnectionClassHandsReportsToACallbackThatAnswersThem)
{
    quorin::Connection connection;
    ASSERT_EQ(connection.connect(), 0) << strerror(errno);
    int32_t id = 0;
    ASSERT_EQ(connection.registerEvent(GATED, top, &id), 0) << strerror(errno);
    const auto answerAll = [&](const QuorinEvent& event, int answer) {
        if ((event.flags & EVENT_HAS_AUTH_ID) && event.authId >= 0) {
            connection.answer(event.authId, answer);
        }
    };
    bool inForce = false;
    for (int attempt = 0; attempt < 50 && !inForce; ++attempt) {
        Actor actor = startOpen(top + "/x.probe", O_RDONLY);
        QuorinEvent event;
        while (connection.read(&event, 200) == 0) {
            answerAll(event, FN_AUTH_ALLOW);
            inForce = inForce || event.path == top + "/x.probe";
        }
        int error = -1;
        ASSERT_TRUE(finishActor(&actor, Millis(6000), &error));
    }
    ASSERT_TRUE(inForce);

    quorin::Connection owner = std::move(connection);
    EXPECT_FALSE(connection.connected());
    ASSERT_TRUE(owner.connected());
    Actor opener = startOpen(file, O_RDONLY);
    int seen = 0;
    const int result = owner.run(
        [&](const QuorinEvent& event) {
            ++seen;
            if ((event.flags & EVENT_HAS_AUTH_ID) && event.authId >= 0) {
                owner.answer(event.authId, event.path == file ? FN_AUTH_DENY : FN_AUTH_ALLOW);
            }
            return event.path != file;
        },
        5000);
    EXPECT_EQ(result, 0) << strerror(errno);
    EXPECT_GE(seen, 1);
    int error = -1;
    ASSERT_TRUE(finishActor(&opener, Millis(4000), &error));
    EXPECT_EQ(error, EPERM);

    owner.close();
    EXPECT_EQ(owner.socket(), -1);
    errno = 0;
    EXPECT_EQ(owner.run([](const QuorinEvent&) { return true; }), -1);
    EXPECT_EQ(errno, ENOTCONN);
}

// The C interface: the same report in QuorinReport's fixed buffers, and a denial through it.
TEST_F(AGuardedFolder, TheCReportCarriesTheReportsFieldsAndItsDenialHolds)
{
    QuorinClient* client = quorinConnect(nullptr);
    ASSERT_NE(client, nullptr) << strerror(errno);
    int32_t id = 0;
    ASSERT_EQ(quorinRegisterEvent(client, GATED | EVENT_HAS_DETAILS, top.c_str(), &id), 0) << strerror(errno);
    static QuorinReport report;
    bool inForce = false;
    for (int attempt = 0; attempt < 50 && !inForce; ++attempt) {
        Actor actor = startOpen(top + "/x.probe", O_RDONLY);
        while (quorinReadReport(client, &report, 200) == 0) {
            quorinAnswer(client, report.authId, FN_AUTH_ALLOW);
            inForce = inForce || top + "/x.probe" == report.path;
        }
        int error = -1;
        ASSERT_TRUE(finishActor(&actor, Millis(6000), &error));
    }
    ASSERT_TRUE(inForce);

    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    Actor opener = startOpen(file, O_RDONLY);
    ASSERT_EQ(quorinReadReport(client, &report, 5000), 0) << strerror(errno);
    EXPECT_EQ(report.id, id);
    EXPECT_EQ(report.flags & EVENT_KIND_MASK, EVENT_KIND_OPEN);
    EXPECT_EQ(report.flags & EVENT_CLIENT_BITS, (GATED | EVENT_HAS_DETAILS) & EVENT_CLIENT_BITS);
    EXPECT_STREQ(report.path, file.c_str());
    EXPECT_EQ(report.pid, opener.pid);
    EXPECT_EQ(report.uid, static_cast<int32_t>(getuid()));
    EXPECT_EQ(report.inode, static_cast<int32_t>(info.st_ino));
    EXPECT_STREQ(report.execPath, "");  // EVENT_WANTS_EXEC_PATH was not asked
    ASSERT_GE(report.authId, 0);
    ASSERT_EQ(quorinAnswer(client, report.authId, FN_AUTH_DENY), 0);
    int error = -1;
    ASSERT_TRUE(finishActor(&opener, Millis(4000), &error));
    EXPECT_EQ(error, EPERM);
    quorinClose(&client);
    EXPECT_EQ(client, nullptr);
}

// A withdrawal names an event of this connection or fails with ENOENT; the daemon, which would
// drop the connection for an unknown one, never sees it, and the connection serves on.
TEST_F(AGuardedFolder, AWithdrawalOfAnUnknownEventFailsAndTheConnectionServesOn)
{
    QuorinClient* client = quorinConnect(nullptr);
    ASSERT_NE(client, nullptr) << strerror(errno);
    int32_t id = 0;
    ASSERT_EQ(quorinRegisterEvent(client, EVENT_KIND_OPEN | EVENT_HAS_PATH, top.c_str(), &id), 0) << strerror(errno);
    int32_t other = 0;
    ASSERT_EQ(quorinRegisterEvent(client, EVENT_KIND_OPEN | EVENT_HAS_PATH, file.c_str(), &other), 0);
    ASSERT_EQ(quorinDeregisterEvent(client, other), 0) << strerror(errno);
    struct Unknown {
        const char* what;
        int32_t id;
    };
    for (const Unknown& row : {Unknown{"never given", id + 1000}, Unknown{"zero", 0}, Unknown{"negative", -1},
                               Unknown{"withdrawn already", other}}) {
        SCOPED_TRACE(row.what);
        errno = 0;
        EXPECT_EQ(quorinDeregisterEvent(client, row.id), -1);
        EXPECT_EQ(errno, ENOENT);
        // The daemon still serves the connection: a confirmed request is confirmed.
        EXPECT_EQ(quorinModifyEvent(client, id, EVENT_KIND_OPEN | EVENT_HAS_PATH | EVENT_HAS_PROCESS), 0)
            << strerror(errno);
    }
    // Another connection's event is no event of this one.
    quorin::Connection second;
    ASSERT_EQ(second.connect(), 0) << strerror(errno);
    errno = 0;
    EXPECT_EQ(second.deregisterEvent(id), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(quorinDeregisterEvent(client, id), 0) << strerror(errno);
    EXPECT_EQ(quorinDeregisterEvent(client, id), -1);
    int32_t again = 0;
    EXPECT_EQ(quorinRegisterEvent(client, EVENT_KIND_OPEN | EVENT_HAS_PATH, top.c_str(), &again), 0) << strerror(errno);
    EXPECT_NE(again, id);
    quorinClose(&client);
    EXPECT_EQ(quorinDeregisterEvent(nullptr, 1), -1);
}

// A read without a limit waits in its receive for the next report, whether the socket blocks
// as the library made it or its user made it non-blocking; the answer then decides the open.
TEST_F(AGuardedFolder, AReadWithoutALimitWaitsForTheNextReportWhetherTheSocketBlocksOrNot)
{
    for (const bool nonBlocking : {false, true}) {
        SCOPED_TRACE(nonBlocking ? "non-blocking socket" : "blocking socket");
        QuorinClient* client = quorinConnect(nullptr);
        ASSERT_NE(client, nullptr) << strerror(errno);
        int32_t id = 0;
        ASSERT_EQ(quorinRegisterEvent(client, GATED, top.c_str(), &id), 0) << strerror(errno);
        QuorinEvent event;
        bool inForce = false;
        for (int attempt = 0; attempt < 50 && !inForce; ++attempt) {
            Actor actor = startOpen(top + "/x.probe", O_RDONLY);
            while (quorinReadEvent(client, &event, 200) == 0) {
                quorinAnswer(client, event.authId, FN_AUTH_ALLOW);
                inForce = inForce || top + "/x.probe" == event.path;
            }
            int error = -1;
            ASSERT_TRUE(finishActor(&actor, Millis(6000), &error));
        }
        ASSERT_TRUE(inForce);
        const int socket = quorinSocket(client);
        if (nonBlocking) {
            ASSERT_EQ(fcntl(socket, F_SETFL, fcntl(socket, F_GETFL) | O_NONBLOCK), 0);
        }
        // The reader waits before the open begins.
        std::promise<std::string> path;
        std::future<std::string> read = path.get_future();
        std::thread reader([&] {
            QuorinEvent next;
            if (quorinReadEvent(client, &next, -1) != 0) {
                path.set_value("read failed: " + std::string(strerror(errno)));
                return;
            }
            quorinAnswer(client, next.authId, FN_AUTH_DENY);
            path.set_value(next.path);
        });
        std::this_thread::sleep_for(Millis(200));
        const bool waited = read.wait_for(Millis(0)) == std::future_status::timeout;
        Actor opener = startOpen(file, O_RDONLY);
        const bool came = read.wait_for(Millis(10000)) == std::future_status::ready;
        if (!came) {
            shutdown(socket, SHUT_RDWR);  // ends the reader's wait
        }
        reader.join();
        EXPECT_TRUE(waited) << read.get();
        ASSERT_TRUE(came) << "no report within 10 s";
        EXPECT_EQ(read.get(), file);
        int error = -1;
        ASSERT_TRUE(finishActor(&opener, Millis(6000), &error));
        EXPECT_EQ(error, EPERM);
        quorinClose(&client);
    }
}

// The stand-in's deadline at a tenth of the built-in one, which AGatingStandIn's test of an open
// nobody answers runs: the chain lets the open through at whatever deadline the stand-in has.
class AGuardedFolderWithAShortDeadline : public AGuardedFolder {
protected:
    std::string standInSettings() const override { return "deadline = 500\n"; }
};

TEST_F(AGuardedFolderWithAShortDeadline, AnOpenNobodyAnswersGoesThroughAtTheDeadline)
{
    ClientChild client;
    Actor opener;
    ASSERT_TRUE(openHeldByClient(&client, &opener));
    int error = -1;
    Millis took{0};
    ASSERT_TRUE(finishActor(&opener, Millis(12000), &error, &took));
    EXPECT_EQ(error, 0);
    EXPECT_GE(took.count(), 450);
    EXPECT_LT(took.count(), 4500) << "let through at the built-in deadline, not the stand-in's setting";
}

// A read that may not wait takes what is there: nothing is no broken stream, and a report that
// the caller's own poll found readable is read and answered.
TEST_F(AGuardedFolder, AClientsReadWithoutWaitTakesWhatItsPollFoundAndTakesNothingAsNoFault)
{
    QuorinClient* client = quorinConnect(nullptr);
    ASSERT_NE(client, nullptr);
    int32_t id = 0;
    ASSERT_EQ(quorinRegisterEvent(client, GATED, top.c_str(), &id), 0);
    for (int round = 0; round < 3; ++round) {
        QuorinEvent event;
        errno = 0;
        EXPECT_EQ(quorinReadEvent(client, &event, 0), -1) << "round " << round;
        EXPECT_EQ(errno, ETIMEDOUT) << "round " << round;

        Actor opener = startOpen(file, O_RDONLY);
        pollfd readable{quorinSocket(client), POLLIN, 0};
        ASSERT_EQ(poll(&readable, 1, 5000), 1) << "round " << round;
        ASSERT_EQ(quorinReadEvent(client, &event, 0), 0) << "round " << round << ": " << strerror(errno);
        EXPECT_EQ(event.id, id);
        EXPECT_EQ(event.path, file);
        ASSERT_EQ(quorinAnswer(client, event.authId, FN_AUTH_DENY), 0);
        int error = -1;
        ASSERT_TRUE(finishActor(&opener, Millis(5000), &error));
        EXPECT_EQ(error, EPERM) << "round " << round;
    }
    quorinClose(&client);
}

// Two answers in the order they are sent, and the errno the opener must end with, 0 meaning that
// it opened. Deny then allow expects EPERM; allow then deny expects 0.
struct FirstAnswerCase {
    int16_t first;
    int16_t second;
    int expectedErrno;
};

// Lets GoogleTest print a failing parameter as its two answers instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const FirstAnswerCase& order) { return out << order.first << " then " << order.second; }

class TwoClients : public AGuardedFolder, public testing::WithParamInterface<FirstAnswerCase> {};

TEST_P(TwoClients, OnOnePathTheFirstAnswerDecides)
{
    // Both clients live in this process; the opener is a child, so it is no registered client.
    QuorinClient* first = quorinConnect(nullptr);
    QuorinClient* second = quorinConnect(nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    int32_t firstId = 0;
    int32_t secondId = 0;
    ASSERT_EQ(quorinRegisterEvent(first, GATED, top.c_str(), &firstId), 0);
    ASSERT_EQ(quorinRegisterEvent(second, GATED, top.c_str(), &secondId), 0);

    // Until both registrations are in force, probes are answered by whoever sees them.
    bool bothSaw = false;
    for (int attempt = 0; attempt < 50 && !bothSaw; ++attempt) {
        Actor actor = startOpen(top + "/x.probe", O_RDONLY);
        int seen = 0;
        for (QuorinClient* client : {first, second}) {
            QuorinEvent event;
            if (quorinReadEvent(client, &event, 200) == 0) {
                quorinAnswer(client, event.authId, FN_AUTH_ALLOW);
                ++seen;
            }
        }
        int error = -1;
        ASSERT_TRUE(finishActor(&actor, Millis(6000), &error));
        bothSaw = seen == 2;
    }
    ASSERT_TRUE(bothSaw);

    Actor opener = startOpen(file, O_RDONLY);
    QuorinEvent firstEvent;
    QuorinEvent secondEvent;
    ASSERT_EQ(quorinReadEvent(first, &firstEvent, 5000), 0);
    ASSERT_EQ(quorinReadEvent(second, &secondEvent, 5000), 0);
    EXPECT_EQ(firstEvent.id, firstId);
    EXPECT_EQ(secondEvent.id, secondId);
    EXPECT_EQ(firstEvent.path, file);
    EXPECT_EQ(firstEvent.pid, opener.pid);
    ASSERT_EQ(quorinAnswer(first, firstEvent.authId, GetParam().first), 0);
    usleep(100 * 1000);
    ASSERT_EQ(quorinAnswer(second, secondEvent.authId, GetParam().second), 0);
    int error = -1;
    ASSERT_TRUE(finishActor(&opener, Millis(4000), &error));
    EXPECT_EQ(error, GetParam().expectedErrno);
    quorinClose(&first);
    quorinClose(&second);
}

// The generated names tell the runs apart by their first answer, DenyFirst and AllowFirst.
INSTANTIATE_TEST_SUITE_P(Orders, TwoClients,
                         testing::Values(FirstAnswerCase{FN_AUTH_DENY, FN_AUTH_ALLOW, EPERM},
                                         FirstAnswerCase{FN_AUTH_ALLOW, FN_AUTH_DENY, 0}),
                         [](const testing::TestParamInfo<FirstAnswerCase>& param) {
                             return param.param.first == FN_AUTH_DENY ? std::string("DenyFirst")
                                                                      : std::string("AllowFirst");
                         });

}  // namespace
