// SPDX-License-Identifier: Apache-2.0
/*
 * The whole codec in one include.
 */
#pragma once

#include "messages/array_list.h"
#include "messages/buffer.h"
#include "messages/data_holder.h"
#include "messages/limits.h"
#include "messages/message_getter.h"
#include "messages/message_sender.h"
#include "messages/print.h"
