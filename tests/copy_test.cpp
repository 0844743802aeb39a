// copy_test.cpp - the copy that keeps holes: any range of a sparse file, the same bytes
#include "copy.h"

#include "image_builder.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A 4 MiB file with data in two places and holes around them: ranges that
// start and end in holes, in data, and hold nothing but a hole come out as
// the same bytes, with the holes left unwritten.
TEST(copy, keeps_holes_and_copies_every_byte)
{
    sandbox box;
    const fs::path in_path = box.dir / "sparse";
    std::ofstream(in_path).close();
    fs::resize_file(in_path, 4 * mib);
    bytes whole(4 * mib, 0);
    for (const std::int64_t at : {mib, 3 * mib - 10}) {
        const bytes data = pattern(5000, static_cast<unsigned>(at));
        std::fstream f(in_path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(at);
        f.write(reinterpret_cast<const char*>(data.data()), long(std::min<std::int64_t>(5000, 4 * mib - at)));
        std::copy(data.begin(), data.begin() + std::min<std::int64_t>(5000, 4 * mib - at),
                  whole.begin() + at);
    }
    const int in = open(in_path.c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    const std::pair<std::int64_t, std::int64_t> ranges[] = {
        {0, 4 * mib}, {mib + 100, 2 * mib}, {mib / 2, mib / 4}, {3 * mib - 5, mib + 5}, {mib, 5000}, {0, 0},
    };
    for (const auto& [from, len] : ranges) {
        const fs::path out_path = box.dir / "out";
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(out, 0);
        // Something before it, as the image's header is.
        ASSERT_EQ(write(out, "head", 4), 4);
        const copy_result r = copy_range(in, from, out, len, true);
        EXPECT_EQ(r.failed, copy_result::failure::none) << from << "+" << len;
        EXPECT_EQ(r.copied, len) << from << "+" << len;
        ASSERT_EQ(ftruncate(out, 4 + len), 0);
        struct stat st {};
        fstat(out, &st);
        close(out);
        bytes want = {'h', 'e', 'a', 'd'};
        want.insert(want.end(), whole.begin() + from, whole.begin() + from + len);
        EXPECT_TRUE(slurp(out_path) == want) << from << "+" << len;
        // At most the data, and a block at each edge of a hole.
        EXPECT_LE(st.st_blocks * 512, 2 * 5000 + 8 * 4096) << from << "+" << len;
    }
    close(in);
}

} // namespace
