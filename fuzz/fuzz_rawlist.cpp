// SPDX-License-Identifier: Apache-2.0
// Feeds arbitrary bytes to getRawList, once for each element type that a raw list may have, and
// reads list after list until the input is used up. The arrays are freed as their callers free
// them, so that a miscounted or half-filled array shows up under the sanitizers.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_stream.h"
#include "messages/messages.h"

namespace {

void releaseRawList(int type, void* elements, int count) {
    if (type == TYPE_STRING) {
        auto** strings = static_cast<char**>(elements);
        for (int i = 0; i < count; ++i) {
            free(strings[i]);
        }
    } else if (type == TYPE_ARRAYLIST) {
        auto** lists = static_cast<ArrayList**>(elements);
        for (int i = 0; i < count; ++i) {
            releaseArrayList(&lists[i]);
        }
    } else if (count > 0) {
        // Touch the last element of a number array.
        volatile uint8_t last =
            static_cast<uint8_t*>(elements)[static_cast<size_t>(count) * arrayElementWidth(type) - 1];
        (void)last;
    }
    free(elements);
}

const int REQUESTED_TYPES[] = {TYPE_BYTE, TYPE_SHORT, TYPE_INT, TYPE_LONG, TYPE_DOUBLE, TYPE_STRING, TYPE_ARRAYLIST};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (int type : REQUESTED_TYPES) {
        fuzz::InputStream stream = fuzz::makeStream(data, size);
        MessageGetter* getter = createMessageGetter(fuzz::bufferSizeFor(stream), 0, fuzz::receiveInput);
        if (getter == nullptr) {
            return 0;
        }
        getter->context = reinterpret_cast<int64_t>(&stream);
        // getRawList does not report what is still buffered; a last list that arrived with the
        // final receive is read while bytes are left.
        while (!fuzz::exhausted(stream) || bufferedMessageBytes(getter) > 0) {
            void* elements = nullptr;
            int count = 0;
            if (getRawList(getter, type, &elements, &count) == 0) {
                releaseRawList(type, elements, count);
            }
        }
        releaseMessageGetter(&getter);
    }
    return 0;
}
