// SPDX-License-Identifier: Apache-2.0
/*
 * The forms of what the daemon sends a client on the client socket: confirmations, the status
 * answer, event reports and the word on reports it dropped. The client service encodes them; the
 * client library and quorinctl decode them. Each decoder checks the function id first, so a
 * reader may offer a message to one decoder after another.
 */
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "client/quorin_protocol.h"
#include "wire/forms.h"
#include "wire/kernel_forms.h"

// FN_CONFIRMATION: an int, the daemon's answer to a client's request that is confirmed, in the
// order of the requests (client_requests.h says each request's values).
struct Confirmation {
    int32_t value = 0;
    bool operator==(const Confirmation&) const = default;
};
[[nodiscard]] MessagePtr encodeConfirmation(const Confirmation& confirmation);
[[nodiscard]] WireError decodeConfirmation(const Message* message, Confirmation* confirmation);

// FN_STATUS, the answer to a status request: one string per line of the daemon's state, then an
// int, their number; -1 alone for a client that may not ask.
struct StatusLine {
    std::string text;
    bool operator==(const StatusLine&) const = default;
};
struct StatusCount {
    int32_t count = 0;
    bool operator==(const StatusCount&) const = default;
};
using StatusAnswer = std::variant<StatusLine, StatusCount>;
// A line longer than the codec's string bound (MAX_STRING_SIZE) goes cut to it, its last
// character a '.' that says so.
[[nodiscard]] MessagePtr encodeStatusLine(const StatusLine& line);
[[nodiscard]] MessagePtr encodeStatusCount(const StatusCount& count);
// A line (a string) or the count (an int); WRONG_TYPE for another value.
[[nodiscard]] WireError decodeStatusAnswer(const Message* message, StatusAnswer* answer);

// FN_REPORTS_DROPPED: an int, how many reports the daemon dropped for a client that reads too
// slowly since its last such message (always more than 0).
struct ReportsDropped {
    int32_t count = 0;
    bool operator==(const ReportsDropped&) const = default;
};
[[nodiscard]] MessagePtr encodeReportsDropped(const ReportsDropped& dropped);
[[nodiscard]] WireError decodeReportsDropped(const Message* message, ReportsDropped* dropped);

// FN_EVENT, daemon to client: one report for one of the client's registrations, in the kernel
// side's layout of a report (KernelEventReport, kernel_forms.h): registrationId is the id the
// daemon confirmed that client's FN_REGISTER_EVENT with, flags the client's own presence bits
// with the report's kinds it asked for, authId -1 for an authorization nobody waits for. The
// daemon always sends the executable path when the flags announce it ("" when not found), and the
// client reads a report without it as no report.
using ClientEventReport = KernelEventReport;
[[nodiscard]] MessagePtr encodeClientEvent(const ClientEventReport& report);
[[nodiscard]] WireError decodeClientEvent(const Message* message, ClientEventReport* report);
