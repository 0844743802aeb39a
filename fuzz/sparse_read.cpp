// sparse_read.cpp - the sparse chunk-table reader and writer on one file taken as a partition, for
// AFL++ and for replaying what it keeps under the sanitizers: reads the table,
// then the expanded image in pieces of awkward sizes from places kept few and
// many, seeks for data and holes, and writes the partition again from its
// first expanded bytes with one of them changed, which must read back as them.
//   sparse_read FILE     status 0: a table that adds up; 1: one that doesn't
#include "sparse.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The partition written again from the first expanded bytes, one changed:
// it must add up, and expand to them and then zeros.
void write_again(const part_bytes& part, const sparse_table& t)
{
    const std::int64_t length = std::min<std::int64_t>(t.size, 256 << 10);
    std::vector<char> mine(static_cast<std::size_t>(length));
    if (read_expanded(t, part, mine.data(), length, 0) != length)
        return;
    if (length > 0)
        mine[static_cast<std::size_t>(length / 2)] ^= 0x5a;
    const int file = memfd_create("expanded", 0);
    const int out = memfd_create("partition", 0);
    if (file < 0 || out < 0 || write(file, mine.data(), mine.size()) != length)
        std::abort();
    const sparse_written w = write_sparse_like(part, t, file, length, out);
    if (w.failed != sparse_written::failure::none)
        std::abort();
    const part_bytes again{out, 0, w.size};
    sparse_table u;
    std::string why;
    std::vector<char> back(mine.size());
    if (!read_sparse(again, u, why) || u.size < t.size ||
        read_expanded(u, again, back.data(), length, 0) != length || back != mine)
        std::abort();
    close(file);
    close(out);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    const int fd = open(argv[1], O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        return 2;
    const part_bytes part{fd, 0, st.st_size};
    std::vector<char> buf(70001);
    for (const std::size_t marks : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
        sparse_table t;
        std::string why;
        if (!read_sparse(part, t, why, marks))
            return 1;
        // Every byte of a small image, a sample of a large one.
        const std::int64_t step = std::max<std::int64_t>(t.size / 64, 70001);
        for (std::int64_t at = 0; at < t.size; at += step) {
            if (read_expanded(t, part, buf.data(), static_cast<std::int64_t>(buf.size()), at) < 0)
                return 3;
            seek_expanded(t, part, at, true);
            seek_expanded(t, part, at, false);
        }
        if (marks == 1)
            write_again(part, t);
    }
    return 0;
}
