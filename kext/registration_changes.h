/*
 * The daemon's registration changes as the stand-in applies them: a registration, a
 * modification, a withdrawal, each to the table (registrations.h) and the marks
 * (filesystem_marks.h) together. A registration or modification that cannot be put in place
 * leaves nothing of itself behind: a new registration is gone again, a modification leaves the
 * flags before it in force. The daemon is told of each with FN_REGISTRATION_RESULT. Owned and
 * used by the stand-in's main loop only.
 */
#pragma once

#include <cstdint>
#include <string>

struct StandIn;

// 0 when the registration is in force; -1 when it could not be put in place (logged), and then
// nothing of it stays (nor of a registration with the same id that it replaced).
[[nodiscard]] int putRegistrationInPlace(StandIn* standIn, int32_t id, int32_t flags, std::string path);
// 0 when the new flags are in force; -1 when the registration is unknown or the new flags could
// not be put in place (logged); the flags before it stay in force then.
[[nodiscard]] int changeRegistrationFlags(StandIn* standIn, int32_t id, int32_t flags);
// Withdraws a registration and its marks. A registration that was refused goes without a word;
// an unknown one is logged.
void withdrawRegistration(StandIn* standIn, int32_t id);
// Queues FN_REGISTRATION_RESULT [id, result] for the daemon, behind the reports before it. A
// daemon that reads no more reports gets none.
void sendRegistrationResult(StandIn* standIn, int32_t id, int32_t result);
