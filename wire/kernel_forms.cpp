// SPDX-License-Identifier: Apache-2.0
#include "wire/kernel_forms.h"

#include "messages/list_reader.h"

namespace {

// The most elements of an event report: every one its flags may announce.
constexpr int32_t EVENT_REPORT_ELEMENTS = 11;

bool announces(int32_t flags, int32_t bit)
{
    return (flags & bit) != 0;
}

}  // namespace

MessagePtr encodeEventReport(const KernelEventReport& report)
{
    MixedListBuilder list(EVENT_REPORT_ELEMENTS);
    list.addInt(report.registrationId);
    list.addInt(report.flags);
    if (announces(report.flags, EVENT_HAS_AUTH_ID)) {
        list.addInt(report.authId);
    }
    if (announces(report.flags, EVENT_HAS_PROCESS)) {
        list.addInt(report.pid);
        list.addInt(report.uid);
    }
    if (announces(report.flags, EVENT_HAS_DETAILS)) {
        list.addInt(report.device);
        list.addInt(report.inode);
        list.addInt(report.mode);
    }
    if (announces(report.flags, EVENT_HAS_PATH)) {
        list.addString(report.path);
    }
    if (announces(report.flags, EVENT_HAS_NEW_PATH)) {
        list.addString(report.newPath);
    }
    if (announces(report.flags, EVENT_WANTS_EXEC_PATH)) {
        list.addString(report.execPath);
    }
    return list.finish(FN_EVENT);
}

WireError decodeEventReport(const Message* message, KernelEventReport* report, ReportPart* part)
{
    *part = ReportPart::NOTHING;
    WireError error = checkFunction(message, FN_EVENT);
    const ArrayList* elements = error == WireError::NONE ? mixedListOf(message, &error) : nullptr;
    if (elements == nullptr) {
        return error;
    }
    MixedListReader reader(elements);
    // A read that fails says why: the list ended, or the element there has another type.
    const auto failure = [&]() {
        return reader.position() < elements->count ? WireError::WRONG_ELEMENT : WireError::SHORT_LIST;
    };
    if (!reader.nextInt(&report->registrationId) || !reader.nextInt(&report->flags)) {
        return failure();
    }
    const int32_t flags = report->flags;
    if (announces(flags, EVENT_HAS_AUTH_ID) && !reader.nextInt(&report->authId)) {
        return failure();
    }
    if (announces(flags, EVENT_HAS_PROCESS) && !(reader.nextInt(&report->pid) && reader.nextInt(&report->uid))) {
        return failure();
    }
    *part = ReportPart::HEAD;
    if (announces(flags, EVENT_HAS_DETAILS) &&
        !(reader.nextInt(&report->device) && reader.nextInt(&report->inode) && reader.nextInt(&report->mode))) {
        return failure();
    }
    if (announces(flags, EVENT_HAS_PATH) && !reader.nextString(&report->path)) {
        return failure();
    }
    if (announces(flags, EVENT_HAS_NEW_PATH) && !reader.nextString(&report->newPath)) {
        return failure();
    }
    *part = ReportPart::WHOLE;
    report->execPathSent = announces(flags, EVENT_WANTS_EXEC_PATH) && reader.nextString(&report->execPath);
    return WireError::NONE;
}

MessagePtr encodeKernelHeartbeat(const KernelHeartbeat& /*heartbeat*/)
{
    MessagePtr message(createMessage(TYPE_NULL, nullptr));
    if (message != nullptr) {
        setMessageFunction(message.get(), FN_KERNEL_HEARTBEAT);
    }
    return message;
}

WireError decodeKernelHeartbeat(const Message* message, KernelHeartbeat* heartbeat)
{
    const WireError error = checkFunction(message, FN_KERNEL_HEARTBEAT);
    if (error != WireError::NONE) {
        return error;
    }
    if (message->holder != nullptr && message->holder->type != TYPE_NULL) {
        return WireError::WRONG_TYPE;
    }
    *heartbeat = KernelHeartbeat{};
    return WireError::NONE;
}
