/*
 * Applies each registration, flag change and withdrawal to the registration table first and to the
 * fanotify marks second, undoing the table's part when the marks cannot follow. The entry taken
 * out of the table is handed back to the caller, which needs it to drop the matching marks. Ids
 * that end up not in force go into the table's refused set, which a later withdrawal consults.
 * None of the three changes answers the daemon itself; the result is queued by a separate call.
 */
#include "kext/registration_changes.h"

#include "core/protocol.h"
#include "kext/filesystem_marks.h"
#include "kext/registrations.h"
#include "kext/standin_log.h"
#include "kext/standin_state.h"
#include "wire/kernel_forms.h"

int putRegistrationInPlace(StandIn* standIn, int32_t id, int32_t flags, std::string path)
{
    std::string matchPath = canonicalRegistrationPath(path);
    if (matchPath.empty()) {
        KEXT_WARNING("registration %d: path \"%s\" is not absolute; refused", id, path.c_str());
        KextRegistration dropped{};
        // An earlier registration under this id goes too, so a bad path never leaves the old one
        // in force.
        if (removeRegistration(&standIn->registrations, id, &dropped) == 0) {
            dropRegistrationMark(&standIn->fanotify, &dropped);
        }
        standIn->registrations.refused.insert(id);
        return -1;
    }
    if (standIn->options.verbose) {
        KEXT_INFO("registration %d: flags 0x%08x on %s", id, static_cast<unsigned>(flags), matchPath.c_str());
    }
    KextRegistration replaced{};
    bool replacedAny = false;
    KextRegistration* added = addRegistration(
        &standIn->registrations, KextRegistration{id, flags, std::move(path), std::move(matchPath)}, &replaced,
        &replacedAny);
    // The new bits first, so that a bit both need stays on the mark throughout.
    const int marked = addRegistrationMark(&standIn->fanotify, added);
    if (replacedAny) {
        dropRegistrationMark(&standIn->fanotify, &replaced);
    }
    if (marked != 0) {
        KEXT_WARNING("registration %d on %s could not be put in place; refused", id, added->path.c_str());
        KextRegistration dropped{};
        // The replaced registration's marks are already dropped here, so there is nothing to fall
        // back to.
        if (removeRegistration(&standIn->registrations, id, &dropped) == 0) {
            dropRegistrationMark(&standIn->fanotify, &dropped);
        }
        standIn->registrations.refused.insert(id);
        return -1;
    }
    // An id refused earlier and accepted now must leave the set, or a second withdrawal of it
    // would pass without the warning.
    standIn->registrations.refused.erase(id);
    return 0;
}

int changeRegistrationFlags(StandIn* standIn, int32_t id, int32_t flags)
{
    KextRegistration* registration = findRegistration(&standIn->registrations, id);
    if (registration == nullptr) {
        KEXT_WARNING("daemon modified unknown registration %d", id);
        return -1;
    }
    // Kept before the table changes: the mark call takes no flags, only the entry, so the entry
    // has to carry the new ones first and these are needed to go back.
    const int32_t before = registration->flags;
    modifyRegistration(&standIn->registrations, id, flags);
    if (changeRegistrationMark(&standIn->fanotify, registration) == 0) {
        return 0;
    }
    KEXT_WARNING("registration %d: flags 0x%08x could not be put in place; 0x%08x stay", id,
                 static_cast<unsigned>(flags), static_cast<unsigned>(before));
    modifyRegistration(&standIn->registrations, id, before);
    if (changeRegistrationMark(&standIn->fanotify, registration) != 0) {
        // Not even the flags before can be had again: the registration is not in force at all.
        KextRegistration dropped{};
        if (removeRegistration(&standIn->registrations, id, &dropped) == 0) {
            dropRegistrationMark(&standIn->fanotify, &dropped);
        }
        standIn->registrations.refused.insert(id);
    }
    return -1;
}

void withdrawRegistration(StandIn* standIn, int32_t id)
{
    KextRegistration removed{};
    if (removeRegistration(&standIn->registrations, id, &removed) != 0) {
        // Erasing also uses up the refusal: a second withdrawal of the same id is logged as
        // unknown.
        if (standIn->registrations.refused.erase(id) == 0) {
            KEXT_WARNING("daemon deregistered unknown registration %d", id);
        }
        return;
    }
    dropRegistrationMark(&standIn->fanotify, &removed);
}

void sendRegistrationResult(StandIn* standIn, int32_t id, int32_t result)
{
    DaemonSession* session = standIn->session.get();
    if (session == nullptr || session->reportsClosed) {
        return;
    }
    const MessagePtr message = encodeKernelRegistrationResult(KernelRegistrationResult{id, result});
    // A failed encoding gives a null message, which is caught before queueing and logged like a
    // failed queueing.
    const bool queued = message != nullptr && queueSessionMessage(session, message.get()) == 0;
    if (!queued) {
        KEXT_ERROR("cannot tell the daemon about registration %d", id);
    }
}
