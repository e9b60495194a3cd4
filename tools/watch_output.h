/*
 * How quorin-watch prints one event: a JSON object on one line (nlohmann::json, so that every
 * path is escaped correctly, invalid UTF-8 included) or a line of text. Pure functions.
 */
#pragma once

#include <string>

#include "client/quorin_client.h"

// The decision sent for the event's authorization: "allow", "deny", or empty when none was.
std::string formatEventJson(const QuorinEvent& event, const std::string& watchedPath,
                            const std::string& decision);
std::string formatEventText(const QuorinEvent& event, const std::string& watchedPath,
                            const std::string& decision);
