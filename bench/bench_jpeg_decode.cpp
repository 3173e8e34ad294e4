// Decoding throughput of the 8-bit codec library (libjjpeg8a.so through
// medwire's wrapper, libjpeg-turbo inside) against the plain IJG 8-bit build
// on the same baseline JPEG streams; prints the speed ratio per stream.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "backend.h"
#include "medwire/jpeg.h"

namespace {

// Builds three synthetic images, encodes each once into an in-memory JPEG stream by way of a
// temporary file, and registers two decode benchmarks per stream that both point at that stream.
// The benchmarks keep pointers into Streams(), so every push happens before the first registration
// and the vector never reallocates under them. A reporter records CPU time per iteration for each
// run name, and main looks both names up afterwards to print plain time divided by codec library
// time.
struct Stream {
    std::string name;
    std::string bytes;
    int width, height, components;
};

std::vector<Stream>& Streams() {
    static std::vector<Stream> streams;
    return streams;
}

// Smooth pictures with some texture, encoded by the codec library at quality 90.
Stream MakeStream(const char* name, int width, int height, int components) {
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * components);
    uint32_t seed = 1;
    for (size_t i = 0; i < pixels.size(); ++i) {
        seed = seed * 1103515245u + 12345u;
        const size_t p = i / components;
        const int x = static_cast<int>(p % width), y = static_cast<int>(p / width);
        // Each sample is a gradient in x and y, plus 40 per component index and 0 to 15 taken from
        // seed bits 16 to 19, wrapped to a byte; for example x 2, y 1, component 0 and noise 5
        // give 6 + 2 + 0 + 5 = 13.
        pixels[i] = static_cast<uint8_t>((x * 3 + y * 2 + (i % components) * 40 + ((seed >> 16) & 15)) & 0xFF);
    }
    // mkstemp overwrites the XXXXXX in place, so `file` then names the created file for the reopen
    // and removal below.
    char file[] = "/tmp/benchjpgXXXXXX";
    const int fd = mkstemp(file);
    CompressJpg(fd, pixels.data(), width, height, components, 8, 90, 0);
    Stream stream{name, {}, width, height, components};
    // The stream is read back by name after being written through the descriptor; if the open
    // fails, `bytes` stays empty.
    if (FILE* f = std::fopen(file, "rb")) {
        char buffer[65536];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) stream.bytes.append(buffer, got);
        std::fclose(f);
    }
    ::close(fd);
    std::remove(file);
    return stream;
}

void DecodeWithCodecLibrary(benchmark::State& state, const Stream* stream) {
    // Allocated once outside the loop so only decoding is timed; its size is also passed as the
    // output limit.
    std::vector<uint8_t> out(static_cast<size_t>(stream->width) * stream->height * stream->components);
    for (auto _ : state) {
        if (!DecompressJpgBuf(stream->bytes.data(), static_cast<uint32_t>(stream->bytes.size()), out.data(), 8, 0,
                              false, static_cast<uint32_t>(out.size())))
            state.SkipWithError("decoding failed");
        benchmark::DoNotOptimize(out.data());
    }
    // Throughput is counted in decoded output bytes, not compressed input bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

// Points the decoder at the caller's buffer from `context`; the stride of width × components bytes
// relies on the default of one byte per sample, and height is unused because the buffer is already
// sized.
bool IntoBuffer(jjpeg::DecodeTarget& target, int width, int, int components) {
    target.first = static_cast<uint8_t*>(target.context);
    target.stride = static_cast<ptrdiff_t>(width) * components;
    target.components = components;
    return true;
}

void DecodeWithPlainIjg(benchmark::State& state, const Stream* stream) {
    std::vector<uint8_t> out(static_cast<size_t>(stream->width) * stream->height * stream->components);
    for (auto _ : state) {
        // The source and target are set up inside the loop, so their setup is part of each timed
        // iteration.
        jjpeg::ByteSource source;
        jjpeg::DecodeTarget target;
        target.prepare = IntoBuffer;
        target.context = out.data();
        if (!source.Open(stream->bytes.data(), static_cast<uint32_t>(stream->bytes.size()), false) ||
            !jjpeg::ijg8::Decode(source, target))
            state.SkipWithError("decoding failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

// Keeps the CPU time per iteration (the machine may be shared) of every run to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.iterations > 0) perIteration[run.benchmark_name()] = run.cpu_accumulated_time / run.iterations;
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> perIteration;
};

}  // namespace

int main(int argc, char** argv) {
    Streams().push_back(MakeStream("grey_512x512", 512, 512, 1));
    Streams().push_back(MakeStream("rgb_640x480", 640, 480, 3));
    Streams().push_back(MakeStream("grey_2048x1536", 2048, 1536, 1));
    for (const Stream& s : Streams()) {
        benchmark::RegisterBenchmark(("jjpeg8a/" + s.name).c_str(), DecodeWithCodecLibrary, &s);
        benchmark::RegisterBenchmark(("plain_ijg8/" + s.name).c_str(), DecodeWithPlainIjg, &s);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const Stream& s : Streams()) {
        const auto ours = reporter.perIteration.find("jjpeg8a/" + s.name);
        const auto plain = reporter.perIteration.find("plain_ijg8/" + s.name);
        // A line is printed only when both runs were reported; for example, 4 ms plain and 2 ms
        // ours prints 2.00x.
        if (ours != reporter.perIteration.end() && plain != reporter.perIteration.end() && ours->second > 0)
            std::printf("%-16s libjjpeg8a decodes %.2fx as fast as plain IJG 8-bit (%zu-byte stream)\n",
                        s.name.c_str(), plain->second / ours->second, s.bytes.size());
    }
    benchmark::Shutdown();
    return 0;
}
