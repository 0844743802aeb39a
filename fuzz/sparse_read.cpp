// sparse_read.cpp - the sparse chunk-table reader on one file taken as a partition, for AFL++
// and for replaying what it keeps under the sanitizers: reads the table, then
// the expanded image in pieces of awkward sizes from places kept few and many,
// and seeks for data and holes.
//   sparse_read FILE     status 0: a table that adds up; 1: one that doesn't
#include "sparse.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    const int fd = open(argv[1], O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        return 2;
    const sparse_part part{fd, 0, st.st_size};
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
    }
    return 0;
}
