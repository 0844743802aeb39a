// copy.h - moving a partition's bytes between descriptors: in the kernel where it can,
// otherwise through the one buffer every command shares
#pragma once

#include <cstddef>
#include <cstdint>

class progress;

/// Data moves through user space in chunks of 1 MiB, through one buffer of that size.
constexpr std::size_t chunk_size = 1 << 20;

/// The copy buffer: taken, zeroed, at the first call and kept until the
/// process ends; null where it can't be had.
unsigned char* copy_buffer();

/// How a copy ended: the bytes copied (fewer than asked where the input ended
/// first) and, on a failure, which side failed and its error number.
struct copy_result {
    enum class failure { none, read, write, no_buffer };
    std::int64_t copied = 0;
    failure failed = failure::none;
    int err = 0;
};

/// Copies up to len bytes from in's position to out's position through the
/// copy buffer: one read request and one write request a chunk, a read of
/// fewer bytes than asked ending the copy. Each chunk done is added to
/// `shown`, where there is one.
copy_result copy_chunks(int in, int out, std::int64_t len, progress* shown = nullptr);

/// Copies up to len bytes of in from offset `from` to out's position, in the
/// kernel where it can (copy_file_range, then sendfile), otherwise, and after
/// any failure there, through copy_chunks, which reports failures precisely.
/// With keep_holes, what in holds as holes is skipped on out instead of
/// written: out must be a file that holds nothing from its position on, and
/// its length is left for the caller to set. The bytes done, holes too, are
/// added to `shown` as they go, where there is one.
copy_result copy_range(int in, std::int64_t from, int out, std::int64_t len, bool keep_holes = false,
                       progress* shown = nullptr);

/// Moves out's position len bytes on, leaving them reading as zeros: where
/// out holds nothing there yet (past its end) they are skipped and stay a
/// hole; where it holds old bytes (a file opened without truncation) those
/// are punched out, or overwritten with zeros where the file system can't
/// punch. out must be a regular file; false on a failure, with errno set.
bool skip_as_zeros(int out, std::int64_t len);
