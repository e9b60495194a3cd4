// SPDX-License-Identifier: Apache-2.0
#include "wire/client_answers.h"

#include "messages/limits.h"

namespace {

// The int of a message under `function`.
WireError readIntUnder(const Message* message, int16_t function, int32_t* value)
{
    // The function id is checked before the value, so a message of another form yields
    // NO_FUNCTION_ID or WRONG_FUNCTION even when its value is an int, and *value stays untouched
    // on every error.
    const WireError error = checkFunction(message, function);
    return error != WireError::NONE ? error : readIntMessage(message, value);
}

// The number of elements a report with these flags holds before its executable path.
int32_t reportElementsBefore(int32_t flags)
{
    // Each bit weighs as many elements as encodeEventReport adds for it: the id and the flags are
    // there in every report, the process brings pid and uid, the details device, inode and mode.
    // With EVENT_HAS_PROCESS and EVENT_HAS_PATH alone the result is 2 + 2 + 1 = 5. A change to
    // that layout has to be repeated here.
    const auto has = [flags](int32_t bit) { return (flags & bit) != 0 ? 1 : 0; };
    return 2 + has(EVENT_HAS_AUTH_ID) + 2 * has(EVENT_HAS_PROCESS) + 3 * has(EVENT_HAS_DETAILS) + has(EVENT_HAS_PATH) +
           has(EVENT_HAS_NEW_PATH);
}

}  // namespace

MessagePtr encodeConfirmation(const Confirmation& confirmation)
{
    return encodeNumberMessage(FN_CONFIRMATION, TYPE_INT, &confirmation.value);
}

WireError decodeConfirmation(const Message* message, Confirmation* confirmation)
{
    return readIntUnder(message, FN_CONFIRMATION, &confirmation->value);
}

MessagePtr encodeStatusLine(const StatusLine& line)
{
    constexpr auto bound = static_cast<size_t>(MAX_STRING_SIZE);
    if (line.text.size() <= bound) {
        return encodeNumberMessage(FN_STATUS, TYPE_STRING, line.text.c_str());
    }
    const std::string cut = line.text.substr(0, bound - 4) + ".";
    return encodeNumberMessage(FN_STATUS, TYPE_STRING, cut.c_str());
}

MessagePtr encodeStatusCount(const StatusCount& count)
{
    return encodeNumberMessage(FN_STATUS, TYPE_INT, &count.count);
}

WireError decodeStatusAnswer(const Message* message, StatusAnswer* answer)
{
    if (const WireError error = checkFunction(message, FN_STATUS); error != WireError::NONE) {
        return error;
    }
    const DataHolder* holder = message->holder;
    // A string holder with a null pointer falls through to readIntMessage, which refuses it with
    // WRONG_TYPE because the holder is no int.
    if (holder != nullptr && holder->type == TYPE_STRING && holder->value.stringValue != nullptr) {
        *answer = StatusLine{holder->value.stringValue};
        return WireError::NONE;
    }
    StatusCount count;
    // The count is read into a local first, so *answer keeps its earlier alternative when the
    // value is neither a string nor an int.
    const WireError error = readIntMessage(message, &count.count);
    if (error == WireError::NONE) {
        *answer = count;
    }
    return error;
}

MessagePtr encodeReportsDropped(const ReportsDropped& dropped)
{
    return encodeNumberMessage(FN_REPORTS_DROPPED, TYPE_INT, &dropped.count);
}

WireError decodeReportsDropped(const Message* message, ReportsDropped* dropped)
{
    return readIntUnder(message, FN_REPORTS_DROPPED, &dropped->count);
}

MessagePtr encodeClientEvent(const ClientEventReport& report)
{
    return encodeEventReport(report);
}

WireError decodeClientEvent(const Message* message, ClientEventReport* report)
{
    // The decoder demands this out parameter, but how far it got does not matter here: a partly
    // read report is an error for a client.
    ReportPart part = ReportPart::NOTHING;
    const WireError error = decodeEventReport(message, report, &part);
    if (error != WireError::NONE) {
        return error;
    }
    if ((report->flags & EVENT_WANTS_EXEC_PATH) != 0 && !report->execPathSent) {
        // Everything before the executable path was read: the list ends there, or holds no string.
        const int32_t before = reportElementsBefore(report->flags);
        // The holder and its list can be followed without checks because decodeEventReport returns
        // NONE only after it has found a mixed list. With 5 elements expected before the path, a
        // count of 5 gives SHORT_LIST, and a count of 6 means that something other than a string
        // sits there, hence WRONG_ELEMENT. By now *report is already filled in, so the caller has
        // to go by the returned error.
        return message->holder->value.listValue->count > before ? WireError::WRONG_ELEMENT : WireError::SHORT_LIST;
    }
    return WireError::NONE;
}
