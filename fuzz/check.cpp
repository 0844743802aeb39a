// check.cpp - runs tarnifex, tarnifex-list and tarnifex-cat on each file given: the
// unpacker is held to the model (status, messages, progress lines, and exactly
// the image's bytes in each output), the listing and tarnifex-cat to what the
// unpacker did.
// A folder stands for the files in it.
#include "cat_check.h"
#include "listing_check.h"
#include "model.h"
#include "sandbox.h"

#include <cstdio>
#include <iostream>
#include <vector>

int main(int argc, char** argv)
{
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; i++) {
        if (fs::is_directory(argv[i])) {
            for (const auto& e : fs::directory_iterator(argv[i]))
                if (e.is_regular_file() && e.path().filename() != "README.txt")
                    inputs.push_back(e.path());
        } else {
            inputs.emplace_back(argv[i]);
        }
    }
    int bad = 0;
    int checked = 0;
    for (const fs::path& input : inputs) {
        sandbox box;
        fs::copy_file(input, box.dir / "img.bin");
        const bytes file = slurp(input);
        const expected_run want = model(file, "img.bin");
        run_options o;
        o.timeout = 20;
        const run_result got = box.run({"img.bin"}, o);
        auto files = box.files();
        files.erase("img.bin");
        o.tool = "tarnifex-list";
        o.timeout = 60;
        const run_result listed = box.run(list_args({"--json", "img.bin"}), o);
        std::string disagreement = listing_disagrees(file, "img.bin", listed, got, files);
        if (disagreement.empty()) {
            o.timeout = 20;
            disagreement = cat_disagrees(box, file, "img.bin", files, o);
        }
        checked++;
        if (got.status != want.status || got.out != want.out || got.err != want.err || files != want.files) {
            bad++;
            std::cout << "MISMATCH " << input.string() << ": status " << got.status << " (want "
                      << want.status << ")\n--- stderr\n"
                      << got.err << "--- want\n"
                      << want.err << "--- files " << files.size() << " (want " << want.files.size() << ")\n";
        } else if (!disagreement.empty()) {
            bad++;
            std::cout << "DISAGREES " << input.string() << ": " << disagreement << "\n--- stderr\n"
                      << listed.err;
        }
    }
    std::cout << checked << " inputs checked, " << bad << " mismatches\n";
    return bad ? 1 : 0;
}
