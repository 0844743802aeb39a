// mount_point.h - an image mounted with tarnifex-mount for a test, and why no mount can be made
#pragma once
#include "sandbox.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

// Why no mount can be made here; empty where one can.
inline std::string why_no_mount()
{
    if (emulated())
        return "the emulator (qemu-user) passes no FUSE mount through";
    const int fd = open("/dev/fuse", O_RDWR);
    if (fd < 0)
        return std::string("/dev/fuse: ") + std::strerror(errno);
    close(fd);
    if (find_system_tool("fusermount3").empty() && geteuid() != 0)
        return "fusermount3 (fuse3) is missing";
    return "";
}

inline run_options mounting()
{
    run_options o;
    o.tool = "tarnifex-mount";
    return o;
}

// A mount of the image at fw.bin in the box, on the folder m beside it,
// unmounted at the end of the test.
struct mount_point {
    const sandbox& box;
    fs::path dir;
    run_result result;
    explicit mount_point(const sandbox& b, const std::vector<std::string>& options = {},
                         const std::string& image = "fw.bin")
        : box(b), dir(b.dir.parent_path() / "m")
    {
        fs::create_directories(dir);
        std::vector<std::string> args = options;
        args.push_back(image);
        args.push_back(dir.string());
        result = box.run(args, mounting());
    }
    ~mount_point() { unmount(); }
    void unmount() const
    {
        const std::string tool = find_system_tool("fusermount3");
        const std::vector<std::string> args =
            tool.empty() ? std::vector<std::string>{find_system_tool("umount"), dir.string()}
                         : std::vector<std::string>{tool, "-u", "-q", dir.string()};
        run_tool(args, box.logs / "unmount");
    }
    fs::path operator/(const std::string& name) const { return dir / name; }
    std::vector<std::string> names() const
    {
        std::vector<std::string> all;
        for (const auto& e : fs::directory_iterator(dir))
            all.push_back(e.path().filename().string());
        std::sort(all.begin(), all.end());
        return all;
    }
};
