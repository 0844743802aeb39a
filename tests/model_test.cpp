// model_test.cpp - thousands of random images: the unpacker against the model, the
// listing against the unpacker, and the packer's round trips in both directions
#include "cat_check.h"
#include "listing_check.h"
#include "model.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <random>

#ifdef TARNIFEX_SANITIZED
// Each test is a process of its own, whose leak check at exit would cost as
// much as a short test: the tests' own code is no tool, whose leaks the
// crafted images look for.
extern "C" const char* __asan_default_options() // NOLINT(bugprone-reserved-identifier): the sanitizer's name
{
    return "detect_leaks=0";
}
#endif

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

#ifdef TARNIFEX_SANITIZED
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// The listing, the round trip and the commands that read single partitions
// cost a process per partition, and libmagic in each probe, five times what
// the unpacker costs: here they are tried on every eighth image (375 in all;
// AFL++ searches the listing and tarnifex-cat for more); under the
// sanitizers, of the fewer images there, on every sixth; under an emulator
// on every tenth.
unsigned listing_stride() { return emulated() ? 10 : sanitized ? 6 : 8; }

// Under the sanitizers each shard takes the first eighth of its images: a
// run of the unpacker costs ten times as much there, the crafted tables look
// for the same memory errors, and the fuzzing inputs are replayed there too.
// Under an emulator, where one shard runs, half of that shard's.
unsigned images_per_shard() { return sanitized ? shard_size / 8 : emulated() ? shard_size / 2 : shard_size; }

// Runs of tarnifex-cat and of the replacement form, on every second image of
// those listed.
bool partition_commands_on(unsigned seed) { return seed % (2 * listing_stride()) == 0; }

void write_bytes(const fs::path& p, const bytes& b)
{
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<long>(b.size()));
}

// A random replacement set (one partition to three: grown, shrunk, emptied),
// packed with NAME=FILE from the original, must be exactly the image that
// the full cycle gives: the unpacker's outputs, those files replaced, packed
// with --like. Empty where they agree.
std::string replacement_disagrees(const sandbox& box, const std::string& image, std::uint32_t count,
                                  std::mt19937& rng, const run_options& base)
{
    run_options o = base;
    o.tool = "tarnifex-pack";
    auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
    // Sound or not: -f packs an unsound original from what it holds, as the
    // full cycle does.
    std::vector<std::string> args = {"-f", "--like", image, "new.bin"};
    std::map<std::string, bytes> replaced;
    for (std::uint32_t k = 0, n = 1 + pick(std::min(count, 3u)); k < n; k++) {
        const std::uint32_t i = pick(count);
        const std::string name = model_name(count, i, image);
        if (replaced.count(name))
            continue;
        const std::uintmax_t old_size = fs::file_size(box.dir / name);
        const std::size_t sizes[] = {0, static_cast<std::size_t>(old_size / 2),
                                     static_cast<std::size_t>(old_size + 1 + pick(5000))};
        replaced[name] = pattern(sizes[pick(3)], static_cast<unsigned>(rng()));
        write_bytes(box.dir / ("new." + std::to_string(i)), replaced[name]);
        args.push_back((pick(2) ? std::to_string(i + 1) : name) + "=new." + std::to_string(i));
    }
    const run_result packed = box.run(args, o);
    for (const auto& [name, content] : replaced)
        write_bytes(box.dir / name, content);
    const run_result cycled = box.run({"-f", "--like", image, "cycle.bin"}, o);
    if (packed.status != 0 || cycled.status != 0)
        return "status " + std::to_string(packed.status) + " " + packed.err + ", full cycle " +
               std::to_string(cycled.status) + " " + cycled.err;
    return slurp(box.dir / "new.bin") == slurp(box.dir / "cycle.bin") ? "" : "not the full cycle's image";
}

// Thousands of runs look for memory errors; leaks, whose check at exit costs
// more than the run, are looked for in the tables of crafted images.
std::vector<std::string> run_env()
{
    if (!sanitized)
        return {};
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {"ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":detect_leaks=0"};
}

class random_images : public testing::TestWithParam<unsigned> {};

// For each image: tarnifex must do what the model says; tarnifex-list must
// agree with what it did; where the listing calls the image sound,
// tarnifex-pack --like must put the outputs back together into the same
// bytes; tarnifex-cat must write each partition as tarnifex does; and
// partitions replaced with NAME=FILE must give the full cycle's image.
TEST_P(random_images, come_out_as_the_model_says)
{
    sandbox box;
    const std::string image = "img.bin";
    int failures = 0;
    int sound = 0;
    int listed_images = 0;
    int replacements = 0;
    const unsigned first = GetParam() * shard_size + 1;
    run_options unpacking;
    unpacking.env = run_env();
    run_options listing = unpacking;
    listing.tool = "tarnifex-list";
    run_options packing = unpacking;
    packing.tool = "tarnifex-pack";
    for (unsigned seed = first; seed < first + images_per_shard() && failures < 5; seed++) {
        std::mt19937 rng(seed);
        const bytes file = random_image(rng);
        fs::remove_all(box.dir);
        fs::create_directory(box.dir);
        std::ofstream(box.dir / image, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));

        const expected_run want = model(file, image);
        const run_result got = box.run({image}, unpacking);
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

        if (seed % listing_stride() != 0) {
            failures += !same;
            continue;
        }
        listed_images++;
        const run_result listed = box.run(list_args({"--json", image}), listing);
        const std::string disagreement = listing_disagrees(file, image, listed, got, files);
        EXPECT_EQ(disagreement, "") << "seed " << seed;

        bool round_trip = true;
        if (listed.status == 0) {
            sound++;
            const run_result packed = box.run({"--like", image, "new.bin"}, packing);
            round_trip = packed.status == 0 && slurp(box.dir / "new.bin") == file;
            EXPECT_TRUE(round_trip) << "seed " << seed << ": packing gave status " << packed.status << ", "
                                    << packed.err;
        }
        std::string single;
        if (partition_commands_on(seed)) {
            single = cat_disagrees(box, file, image, files, unpacking);
            // Sound or not, wherever tarnifex takes the image apart.
            if (single.empty() && got.status == 0 && model_u32(file, 4) > 0) {
                single = replacement_disagrees(box, image, model_u32(file, 4), rng, unpacking);
                replacements++;
            }
            EXPECT_EQ(single, "") << "seed " << seed;
        }
        failures += !same || !disagreement.empty() || !round_trip || !single.empty();
    }
    // Enough of the images are sound for the round trip to be tried often,
    // and enough are taken apart for replacements to be tried, where the
    // shard lists enough images to tell.
    if (listed_images >= 20) {
        EXPECT_GT(sound, listed_images / 8);
        EXPECT_GT(replacements, listed_images / 10);
    }
}

INSTANTIATE_TEST_SUITE_P(seeds, random_images, testing::Range(0u, shards),
                         [](const testing::TestParamInfo<unsigned>& i) {
                             return "shard_" + std::to_string(i.param);
                         });

} // namespace

namespace {

// The other direction: random sets of parts (one, the standard seven, up to a
// dozen, empty ones among them) packed into an image, which tarnifex-list
// calls sound and tarnifex takes apart into the same parts again.
class random_parts : public testing::TestWithParam<unsigned> {};

TEST_P(random_parts, come_back_out_of_the_packed_image)
{
    sandbox box;
    int failures = 0;
    // Natively every set; elsewhere as often as the listing is tried.
    const unsigned stride = sanitized || emulated() ? listing_stride() : 1;
    for (unsigned seed = GetParam() * 100 + stride; seed <= GetParam() * 100 + 100 && failures < 5;
         seed += stride) {
        std::mt19937 rng(seed);
        auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
        fs::remove_all(box.dir);
        fs::create_directories(box.dir / "in");
        const std::uint32_t count = pick(3) == 0 ? 7 : pick(3) == 0 ? 1 : 1 + pick(12);
        std::vector<std::string> args = {"new.bin"};
        std::vector<bytes> parts;
        for (std::uint32_t i = 0; i < count; i++) {
            parts.push_back(pattern(pick(4) == 0 ? 0 : pick(5000), static_cast<unsigned>(rng())));
            args.push_back("in/p" + std::to_string(i));
            std::ofstream(box.dir / args.back(), std::ios::binary)
                .write(reinterpret_cast<const char*>(parts.back().data()),
                       static_cast<std::streamsize>(parts.back().size()));
        }
        run_options o;
        o.env = run_env();
        o.tool = "tarnifex-pack";
        const run_result packed = box.run(args, o);
        o.tool = "tarnifex-list";
        const run_result listed = box.run(list_args({"new.bin"}), o);
        o.tool = "tarnifex";
        const run_result unpacked = box.run({"new.bin"}, o);
        bool same = packed.status == 0 && listed.status == 0 && unpacked.status == 0;
        for (std::uint32_t i = 0; i < count && same; i++) {
            const fs::path out = box.dir / model_name(count, i, "new.bin");
            same = fs::exists(out) && slurp(out) == parts[i];
        }
        EXPECT_TRUE(same) << "seed " << seed << ", " << count << " parts: pack " << packed.status << " "
                          << packed.err << ", list " << listed.status << "\n"
                          << listed.out << ", unpack " << unpacked.status << " " << unpacked.err;
        failures += !same;
    }
}

INSTANTIATE_TEST_SUITE_P(seeds, random_parts, testing::Range(0u, 2u),
                         [](const testing::TestParamInfo<unsigned>& i) {
                             return "shard_" + std::to_string(i.param);
                         });

} // namespace
