// SPDX-License-Identifier: Apache-2.0
// Decodes arbitrary bytes message after message, and every message with each of the kernel
// channel's decoders: the stand-in's of what the daemon sends and the daemon's of what the kernel
// side sends. Whatever a decoder reads whole must carry its form's function id, encode again and
// decode to the same form; an event report's readable part must agree with its error.
// fuzz/corpus/kernel_forms holds one message of each form.

#include <cstddef>
#include <cstdint>

#include "fuzz_stream.h"
#include "messages/messages.h"
#include "wire/kernel_forms.h"

namespace {

using fuzz::check;

// When `decode` reads the message whole: it carries one of the form's function ids, and the form
// encoded again decodes to the same form.
template <typename Form, typename Encode, typename Decode>
void checkForm(const Message* message, Encode encode, Decode decode, const char* what)
{
    Form form{};
    if (decode(message, &form) != WireError::NONE) {
        return;
    }
    check((message->header & MESSAGE_HAS_FUNCTION) != 0, what);
    const MessagePtr again = encode(form);
    if (again == nullptr) {
        return;  // out of memory
    }
    check(again->functionID == message->functionID, what);
    Form decoded{};
    check(decode(again.get(), &decoded) == WireError::NONE, what);
    check(decoded == form, what);
}

WireError decodeReport(const Message* message, KernelEventReport* report)
{
    ReportPart part = ReportPart::WHOLE;
    const WireError error = decodeEventReport(message, report, &part);
    check((error == WireError::NONE) == (part == ReportPart::WHOLE), "a report's part against its error");
    check(part == ReportPart::NOTHING || carriesFunction(message, FN_EVENT), "a report read under another function");
    // The encoder sends the executable path whenever the flags announce it, "" when it is not
    // known: a report that came without one comes back with "".
    report->execPathSent = report->execPathSent || (report->flags & EVENT_WANTS_EXEC_PATH) != 0;
    return error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::forEachMessage(data, size, [](const Message* m) {
        checkForm<KernelProtocol>(m, encodeKernelProtocol, decodeKernelProtocol, "protocol");
        checkForm<KernelResponse>(m, encodeKernelResponse, decodeKernelResponse, "response");
        checkForm<KernelFeatures>(m, encodeKernelFeatures, decodeKernelFeatures, "features");
        checkForm<KernelInstallListener>(m, encodeKernelInstallListener, decodeKernelInstallListener, "install");
        checkForm<KernelNewRegistration>(m, encodeKernelNewRegistration, decodeKernelNewRegistration, "registration");
        checkForm<KernelModification>(m, encodeKernelModification, decodeKernelModification, "modification");
        checkForm<KernelWithdrawal>(m, encodeKernelWithdrawal, decodeKernelWithdrawal, "withdrawal");
        checkForm<KernelAnswer>(m, encodeKernelAnswer, decodeKernelAnswer, "answer");
        checkForm<KernelRegistrationResult>(m, encodeKernelRegistrationResult, decodeKernelRegistrationResult,
                                            "registration result");
        checkForm<KernelStop>(m, encodeKernelStop, decodeKernelStop, "stop");
        checkForm<KernelHeartbeat>(m, encodeKernelHeartbeat, decodeKernelHeartbeat, "heartbeat");
        checkForm<KernelEventReport>(m, encodeEventReport, decodeReport, "event report");
    });
    return 0;
}
