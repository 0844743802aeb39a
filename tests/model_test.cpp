// model_test.cpp - thousands of random images, the tool against the model
#include "model.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// Partitions back to back, then one or more lies: wrong offsets (descending,
// past the end, anywhere below 4 GiB), a wrong count, a wrong total, a cut
// or a longer file, a damaged magic.
bytes random_image(std::mt19937& rng)
{
    auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
    image_builder b;
    const std::uint32_t parts = pick(3) == 0 ? 7 : pick(12);
    for (std::uint32_t i = 0; i < parts; i++) {
        std::size_t size = pick(3000);
        if (pick(40) == 0)
            size = (1u << 20) - 1 + pick(3);
        b.parts.push_back(pattern(size, static_cast<unsigned>(rng())));
    }
    const auto length = static_cast<std::uint32_t>(b.start(parts));
    for (std::uint32_t lies = pick(4); lies > 0; lies--) {
        switch (pick(9)) {
        case 0: b.with_offset(pick(parts + 1), pick(length + 1)); break;
        case 1: b.with_offset(pick(parts + 1), length + pick(100000)); break;
        case 2: b.with_offset(pick(parts + 1), static_cast<std::uint32_t>(rng())); break;
        case 3: b.with_count(pick(3) == 0 ? 478 + pick(2000) : pick(20)); break;
        case 4: b.with_total(length + pick(5000)); break;
        case 5: b.with_total(static_cast<std::uint32_t>(rng())); break;
        case 6: b.cut(static_cast<long>(pick(length - 1900))); break;
        case 7: b.cut(-static_cast<long>(1 + pick(100))); break;
        case 8: b.with_magic(pick(2) ? "WUG" : "WUH", pick(4) == 0 ? 1 : 0); break;
        }
    }
    return b.build();
}

// 3000 images in all, in shards that CTest can run side by side and that
// finish within a minute or so even under the sanitizers.
constexpr unsigned shards = 12;
constexpr unsigned shard_size = 3000 / shards;

class random_images : public testing::TestWithParam<unsigned> {};

TEST_P(random_images, come_out_as_the_model_says)
{
    sandbox box;
    const std::string image = "img.bin";
    int failures = 0;
    const unsigned first = GetParam() * shard_size + 1;
    for (unsigned seed = first; seed < first + shard_size && failures < 5; seed++) {
        std::mt19937 rng(seed);
        const bytes file = random_image(rng);
        fs::remove_all(box.dir);
        fs::create_directory(box.dir);
        std::ofstream(box.dir / image, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));

        const expected_run want = model(file, image);
        const run_result got = box.run({image});
        auto files = box.files();
        files.erase(image);
        const bool same =
            got.status == want.status && got.out == want.out && got.err == want.err && files == want.files;
        EXPECT_TRUE(same) << "seed " << seed << ": status " << got.status << " (want " << want.status
                          << ")\nstderr:\n"
                          << got.err << "want:\n"
                          << want.err << "stdout:\n"
                          << got.out << "want:\n"
                          << want.out << "files: " << files.size() << " (want " << want.files.size() << ")";
        failures += !same;
    }
}

INSTANTIATE_TEST_SUITE_P(seeds, random_images, testing::Range(0u, shards),
                         [](const testing::TestParamInfo<unsigned>& i) {
                             return "shard_" + std::to_string(i.param);
                         });

} // namespace
