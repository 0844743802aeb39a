// model.h - what the tool should do with an image, worked out from the format alone
#pragma once

#include "image_builder.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>

/// Status, output, messages and files expected from `tarnifex <path>` run in
/// the image's own folder, for an image holding `file` whose name can't be
/// taken for an output.
struct expected_run {
    int status = 0;
    std::string out, err;
    std::map<std::string, bytes> files;
};

inline std::uint32_t model_u32(const bytes& f, std::size_t at)
{
    std::uint32_t v = 0;
    for (std::size_t k = 4; k-- > 0;)
        v = v << 8 | f[at + k];
    return v;
}

/// The output of partition i of `count`, for an image at `path`.
inline std::string model_name(std::uint32_t count, std::uint32_t i, const std::string& path)
{
    static const char* fixed[] = {"mbr-xboot.bin", "boot.img",  "recovery.img", "system.img",
                                  "userdata.img",  "cache.bin", "vfat.bin"};
    return count == 7 ? fixed[i] : path + "." + std::to_string(i + 1);
}

/// Where partition i of the image in `file` starts and ends by its header.
inline std::pair<long long, long long> model_extent(const bytes& file, std::uint32_t i)
{
    const std::uint32_t count = model_u32(file, 4);
    const long long start = model_u32(file, 20 + 4 * i);
    const long long end = i + 1 == count ? model_u32(file, 16) : model_u32(file, 24 + 4 * i);
    return {start, end};
}

/// What tarnifex writes for partition i of the image in `file`, whose header
/// has its magic and at most 477 partitions: the bytes the file holds of its
/// extent, nothing for a negative size.
inline bytes model_part(const bytes& file, std::uint32_t i)
{
    const auto [start, end] = model_extent(file, i);
    const long long stop = std::min(end, static_cast<long long>(file.size()));
    if (end > start && start < stop)
        return bytes(file.begin() + start, file.begin() + stop);
    return {};
}

inline expected_run model(const bytes& file, const std::string& path)
{
    expected_run e;
    auto fail = [&](const char* msg) {
        e.err += msg;
        e.status = 1;
        return e;
    };
    if (file.size() < 1928)
        return fail("read: Success\n");
    if (file[0] != 'W' || file[1] != 'U' || file[2] != 'G' || file[3] != 0)
        return fail("file format error\n");
    const unsigned long long length = file.size();
    const unsigned long long total = model_u32(file, 16);
    if (length >= 1ULL << 32 || total < length)
        return fail("file size mismatch error\n");
    if (total > length)
        e.err += "warning: file size mismatch\n";
    const std::uint32_t count = model_u32(file, 4);
    if (count > 477)
        return fail("file format error\n");
    if (count != 7)
        e.err += "warning: unknown format\n";
    for (std::uint32_t i = 0; i < count; i++) {
        const auto [start, end] = model_extent(file, i);
        const std::string name = model_name(count, i, path);
        char line[600];
        std::snprintf(line, sizeof line, "    writing %-20s %9lld KBytes\n", name.c_str(),
                      (end - start) / 1024);
        e.out += line;
        e.files[name] = model_part(file, i);
    }
    return e;
}
