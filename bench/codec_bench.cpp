// SPDX-License-Identifier: Apache-2.0
// Encode and decode rates of the codec for the event report that the daemon sends to clients most
// often, side by side with msgpack-c on the same array, both through memory only. At the end the
// ratios ours/msgpack are printed for encoding and decoding (the goals: at least 1.1 and 1.0),
// with the rate of sending through a send callback for comparison.
//
// Encoding is measured as msgpack-c packs: straight into the memory that then holds the bytes
// (encodeMessageInto). Sending hands the sender's staged bytes to a callback that copies them into
// memory, the way the daemon's outboxes take them.
//
// Without --benchmark_repetitions the benchmarks run 15 times each in random interleaving and the
// medians are compared, so that a busy host slows both sides alike; pin the run to one CPU
// (taskset -c N) for steadier figures.

#include <benchmark/benchmark.h>

#include <msgpack.hpp>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "messages/messages.h"

namespace {

constexpr int FN_EVENT = 8;
constexpr int32_t REPORT_INTS[] = {1, 0x1e000001, 77, 1234, 1000, 1, 2, 3};
constexpr const char* REPORT_STRINGS[] = {"/tmp/watched/file.txt", "/usr/bin/cat"};

Message* buildReport() {
    ArrayList* list = createMixedArrayList(10);
    for (int32_t value : REPORT_INTS) {
        addToMixedArrayList(list, TYPE_INT, &value);
    }
    for (const char* string : REPORT_STRINGS) {
        addToMixedArrayList(list, TYPE_STRING, string);
    }
    Message* message = createMessage(TYPE_ARRAYLIST, list);
    releaseArrayList(&list);
    setMessageFunction(message, FN_EVENT);
    return message;
}

// The encoded bytes go to a block of memory that is reused for every message.
struct MemorySink {
    uint8_t bytes[4096];
    size_t length;
};

int sendToSink(const void* data, size_t length, MessageSender* sender) {
    auto* sink = reinterpret_cast<MemorySink*>(sender->context);
    memcpy(sink->bytes + sink->length, data, length);
    sink->length += length;
    return static_cast<int>(length);
}

// Plays back one encoded message over and over; the stream is a whole number of messages long,
// so a receive that wraps around stays on message boundaries.
struct MemorySource {
    std::vector<uint8_t> stream;
    size_t offset;
};

int receiveFromSource(void* space, size_t room, MessageGetter* getter) {
    auto* source = reinterpret_cast<MemorySource*>(getter->context);
    size_t n = source->stream.size() - source->offset;
    n = n < room ? n : room;
    memcpy(space, source->stream.data() + source->offset, n);
    source->offset = (source->offset + n) % source->stream.size();
    return static_cast<int>(n);
}

std::vector<uint8_t> encodeReport() {
    MemorySink sink{};
    MessageSender* sender = createMessageSender(4096, static_cast<int>(defaultByteOrder()), sendToSink);
    sender->context = reinterpret_cast<int64_t>(&sink);
    Message* message = buildReport();
    sendMessage(sender, message);
    releaseMessage(&message);
    releaseMessageSender(&sender);
    return std::vector<uint8_t>(sink.bytes, sink.bytes + sink.length);
}

void BM_EncodeOurs(benchmark::State& state) {
    MemorySink sink{};
    MessageSender* sender = createMessageSender(4096, static_cast<int>(defaultByteOrder()), sendToSink);
    Message* message = buildReport();
    for (auto _ : state) {
        const int length = encodeMessageInto(sender, message, sink.bytes, sizeof sink.bytes);
        if (length <= 0) {
            state.SkipWithError("encodeMessageInto failed");
            break;
        }
        sink.length = static_cast<size_t>(length);
        benchmark::DoNotOptimize(sink.bytes);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["bytes_per_message"] = static_cast<double>(sink.length);
    releaseMessage(&message);
    releaseMessageSender(&sender);
}

void BM_SendOurs(benchmark::State& state) {
    MemorySink sink{};
    MessageSender* sender = createMessageSender(4096, static_cast<int>(defaultByteOrder()), sendToSink);
    sender->context = reinterpret_cast<int64_t>(&sink);
    Message* message = buildReport();
    for (auto _ : state) {
        sink.length = 0;
        if (sendMessage(sender, message) != 0) {
            state.SkipWithError("sendMessage failed");
            break;
        }
        benchmark::DoNotOptimize(sink.bytes);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["bytes_per_message"] = static_cast<double>(sink.length);
    releaseMessage(&message);
    releaseMessageSender(&sender);
}

// The report's values as a program holds them before it packs them.
struct Report {
    std::vector<int32_t> ints;
    std::vector<std::string> strings;
};

Report makeReport() {
    return Report{std::vector<int32_t>(std::begin(REPORT_INTS), std::end(REPORT_INTS)),
                  std::vector<std::string>(std::begin(REPORT_STRINGS), std::end(REPORT_STRINGS))};
}

void packReport(msgpack::sbuffer& buffer, const Report& report) {
    msgpack::packer<msgpack::sbuffer> packer(buffer);
    packer.pack_array(static_cast<uint32_t>(report.ints.size() + report.strings.size()));
    for (int32_t value : report.ints) {
        packer.pack(value);
    }
    for (const std::string& string : report.strings) {
        packer.pack(string);
    }
}

void BM_EncodeMsgpack(benchmark::State& state) {
    Report report = makeReport();
    msgpack::sbuffer buffer(4096);
    for (auto _ : state) {
        // The values are read from memory each time, as ours are read from the message.
        benchmark::DoNotOptimize(report);
        buffer.clear();
        packReport(buffer, report);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["bytes_per_message"] = static_cast<double>(buffer.size());
}

void BM_DecodeOurs(benchmark::State& state) {
    std::vector<uint8_t> one = encodeReport();
    MemorySource source{{}, 0};
    for (int i = 0; i < 256; ++i) {
        source.stream.insert(source.stream.end(), one.begin(), one.end());
    }
    MessageGetter* getter = createMessageGetter(4096, static_cast<int>(defaultByteOrder()), receiveFromSource);
    getter->context = reinterpret_cast<int64_t>(&source);
    for (auto _ : state) {
        int remaining = 0;
        Message* message = getMessage(getter, &remaining);
        if (message == nullptr) {
            state.SkipWithError("getMessage failed");
            break;
        }
        benchmark::DoNotOptimize(message->holder->value.listValue);
        releaseMessage(&message);
    }
    state.SetItemsProcessed(state.iterations());
    releaseMessageGetter(&getter);
}

void BM_DecodeMsgpack(benchmark::State& state) {
    msgpack::sbuffer buffer;
    packReport(buffer, makeReport());
    for (auto _ : state) {
        msgpack::object_handle handle = msgpack::unpack(buffer.data(), buffer.size());
        benchmark::DoNotOptimize(handle.get().via.array.ptr);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_EncodeOurs);
BENCHMARK(BM_SendOurs);
BENCHMARK(BM_EncodeMsgpack);
BENCHMARK(BM_DecodeOurs);
BENCHMARK(BM_DecodeMsgpack);

// Prints as the console reporter does and keeps each benchmark's rate for the ratios: the median
// when the runs are repeated (--benchmark_repetitions), which steadies the ratios on a busy host.
class RateCollector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& reports) override {
        ConsoleReporter::ReportRuns(reports);
        for (const Run& run : reports) {
            auto rate = run.counters.find("items_per_second");
            if (run.error_occurred || rate == run.counters.end()) {
                continue;
            }
            const std::string& name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                rates[name] = rate->second.value;
                medians[name] = true;
            } else if (run.run_type == Run::RT_Iteration && !medians[name]) {
                rates[name] = rate->second.value;
            }
        }
    }

    // One line per figure: the ratio ours/msgpack, its goal and whether the goal is met.
    void printRatio(const char* what, const std::string& ours, const std::string& theirs, double goal) const {
        auto o = rates.find(ours);
        auto t = rates.find(theirs);
        if (o == rates.end() || t == rates.end() || t->second <= 0) {
            printf("%-8s ours/msgpack: not measured\n", what);
            return;
        }
        const double ratio = o->second / t->second;
        if (goal > 0) {
            printf("%-8s ours/msgpack: %.2f  goal >= %.2f: %s  (%.2f vs %.2f M messages/s)\n", what, ratio, goal,
                   ratio >= goal ? "met" : "NOT met", o->second / 1e6, t->second / 1e6);
        } else {
            printf("%-8s ours/msgpack: %.2f  (%.2f vs %.2f M messages/s)\n", what, ratio, o->second / 1e6,
                   t->second / 1e6);
        }
    }

private:
    std::map<std::string, double> rates;
    std::map<std::string, bool> medians;
};

}  // namespace

int main(int argc, char** argv) {
    // Unless the repetitions are chosen, each benchmark runs 15 times in random interleaving and
    // only the aggregates are reported.
    std::vector<char*> arguments(argv, argv + argc);
    bool repetitionsGiven = false;
    for (int i = 1; i < argc; ++i) {
        repetitionsGiven = repetitionsGiven || std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    }
    static char repetitions[] = "--benchmark_repetitions=15";
    static char interleaving[] = "--benchmark_enable_random_interleaving=true";
    static char aggregates[] = "--benchmark_report_aggregates_only=true";
    if (!repetitionsGiven) {
        arguments.insert(arguments.begin() + 1, {repetitions, interleaving, aggregates});
    }
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) {
        return 1;
    }
    RateCollector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    fflush(stdout);
    printf("\n");
    reporter.printRatio("encode", "BM_EncodeOurs", "BM_EncodeMsgpack", 1.1);
    reporter.printRatio("decode", "BM_DecodeOurs", "BM_DecodeMsgpack", 1.0);
    reporter.printRatio("send", "BM_SendOurs", "BM_EncodeMsgpack", 0);
    return 0;
}
