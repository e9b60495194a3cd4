// SPDX-License-Identifier: Apache-2.0
/*
 * The order in which a process that dies releases the files it holds. Some kernel objects must be
 * released in a given order (a fanotify group that another one waits on, for example), and a
 * process that is killed cannot close them itself: its descriptors' numbers decide. Stateless;
 * keeps errno and logs nothing.
 */
#pragma once

// Renumbers `descriptors` (each replaced by a close-on-exec duplicate, the original closed) so
// that a death of this process releases descriptors[0] first, then descriptors[1], and so on;
// the new numbers are above every descriptor the process holds. 0, or -1 with errno, and then
// the array is left as it was.
int placeForRelease(int* descriptors, int count);
