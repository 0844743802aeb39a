// compression.cpp - the benchmark's driver: one file compressed, decompressed, or both at once as a pack
// does, with the process's peak resident memory before and after
//   compression_bench pack KIND IN OUT        IN compressed into OUT
//   compression_bench unpack KIND IN OUT      IN (one stream) decompressed into OUT
//   compression_bench repack KIND IN KIND OUT IN decompressed and compressed again into OUT at once
// KIND is gzip, lz4, xz, lzma, bzip2, zstd or none. Prints "idle KIB peak KIB" on stdout.
#include "compression.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

long peak_kib()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

bool kind_of(const char* name, compression& c)
{
    static const std::map<std::string, compression> kinds = {
        {"none", compression::none}, {"gzip", compression::gzip}, {"lz4", compression::lz4_legacy},
        {"xz", compression::xz},     {"lzma", compression::lzma}, {"bzip2", compression::bzip2},
        {"zstd", compression::zstd},
    };
    const auto k = kinds.find(name);
    if (k == kinds.end())
        return false;
    c = k->second;
    return true;
}

bool write_all(int fd, const unsigned char* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

int fail(const std::string& why)
{
    std::fprintf(stderr, "compression_bench: %s\n", why.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    compression from = compression::none;
    compression to = compression::none;
    const bool repack = mode == "repack" && argc == 6 && kind_of(argv[2], from) && kind_of(argv[4], to);
    const bool one = (mode == "pack" || mode == "unpack") && argc == 5 && kind_of(argv[2], from);
    if (!repack && !one)
        return fail("usage: pack KIND IN OUT | unpack KIND IN OUT | repack KIND IN KIND OUT");
    if (mode == "pack") {
        to = from;
        from = compression::none;
    }
    if (mode == "unpack")
        to = compression::none;
    const char* in_name = argv[3];
    const char* out_name = argv[argc - 1];
    const int in = open(in_name, O_RDONLY | O_CLOEXEC);
    const int out = open(out_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    struct stat st {};
    if (in < 0 || out < 0 || fstat(in, &st) != 0)
        return fail(std::string("can't open the files: ") + std::strerror(errno));
    const long idle = peak_kib();

    decompressor d(from, in, 0, st.st_size);
    compressor z(to, [&](const unsigned char* p, std::size_t n) { return write_all(out, p, n); });
    std::vector<unsigned char> buf(65536);
    for (;;) {
        const std::int64_t got = d.read(buf.data(), buf.size());
        if (got < 0)
            return fail(d.why());
        if (got == 0)
            break;
        if (!z.write(buf.data(), static_cast<std::size_t>(got)))
            return fail(z.why());
    }
    if (!z.finish())
        return fail(z.why());
    if (close(out) != 0)
        return fail(std::string("can't close the output: ") + std::strerror(errno));
    std::printf("idle %ld peak %ld\n", idle, peak_kib());
    return 0;
}
