// make_seeds.cpp - writes the fuzzing seeds: valid images and ones just past the edge
#include "image_builder.h"

#include <string>
#include <utility>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 1;
    const std::string dir = argv[1];
    // A partition table in the first partition, for the listing's probe to find.
    image_builder with_mbr = image_builder::standard();
    with_mbr.parts[0] = mbr_sector();
    const std::vector<std::pair<const char*, image_builder>> seeds = {
        {"standard", image_builder::standard()},
        {"three-parts", sized({100, 0, 300}, 0)},
        {"no-parts", image_builder{}},
        {"descending-offsets", sized({300, 200, 300}, 0).with_offset(2, 1928 + 100)},
        {"offset-past-end", sized({100, 100}, 0).with_offset(1, 90000).with_total(100000)},
        {"count-over-table", sized({10}, 0).with_count(478)},
        {"total-larger", image_builder::standard().cut(100)},
        {"total-smaller", image_builder::standard().cut(-1)},
        {"short-header", image_builder{}.cut(1000)},
        {"mbr-inside", with_mbr},
    };
    for (const auto& [name, b] : seeds)
        b.write(dir + "/" + name + ".img");
    return 0;
}
