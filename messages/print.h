// SPDX-License-Identifier: Apache-2.0
/*
 * Diagnostic dumps of holders, lists and messages to a caller's stream. Shares one unguarded
 * nesting depth across the process: print from one thread at a time.
 */
#pragma once

#include <cstdio>

#include "messages/array_list.h"
#include "messages/data_holder.h"

void printDataHolder(DataHolder* holder, FILE* stream);
void printArrayList(ArrayList* list, FILE* stream);
void printMessage(Message* message, FILE* stream);
