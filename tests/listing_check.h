// listing_check.h - does tarnifex-list say what tarnifex then does with the same image?
#pragma once

#include "model.h"
#include "sandbox.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

/// Where there is no header to list: status 2 and a message that names the
/// image and says what the unpacker's does (which may have stopped at the
/// size before it came to a count over the table's).
inline std::string no_header_disagrees(std::uint32_t count, const std::string& path, const run_result& listed,
                                       const run_result& unpacked)
{
    if (listed.status != 2)
        return "status " + std::to_string(listed.status) + " for an image without a header to list";
    std::string want = "tarnifex-list: " + path + ": ";
    if (count > 477)
        want += "not an image: its header lists " + std::to_string(count) + " partitions";
    else if (unpacked.err == "read: Success\n")
        want = " shorter than the 1928-byte header";
    else if (unpacked.err == "file format error\n")
        want += "not an image: it does not begin with";
    else
        return "the unpacker says " + unpacked.err + ", the listing " + listed.err;
    return listed.err.find(want) != std::string::npos ? "" : "stderr " + listed.err + ", want " + want;
}

/// Whether the rows name and size each partition as the unpacker's outputs;
/// `sound` ends up false where a partition comes out short, empty for a
/// negative size, or with header bytes in it.
inline std::string rows_disagree(const nlohmann::json& parts, const bytes& file, const std::string& path,
                                 bool refused, const std::map<std::string, bytes>& outputs, bool& sound)
{
    using std::to_string;
    const std::uint32_t count = model_u32(file, 4);
    if (parts.size() != count)
        return to_string(parts.size()) + " partitions listed of " + to_string(count);
    for (std::uint32_t i = 0; i < count; i++) {
        const auto& p = parts[i];
        const long long start = model_u32(file, 20 + 4 * i);
        const long long end = i + 1 == count ? model_u32(file, 16) : model_u32(file, 24 + 4 * i);
        const std::string name = model_name(count, i, path);
        if (p.at("name") != name || p.at("start") != start || p.at("size") != end - start)
            return "partition " + to_string(i + 1) + ": " + p.dump();
        sound = sound && end >= start;
        // A refused image has no outputs to compare with.
        if (refused)
            continue;
        const auto out = outputs.find(name);
        if (out == outputs.end() || p.at("bytes_in_file") != out->second.size())
            return "partition " + to_string(i + 1) + " holds " + p.at("bytes_in_file").dump() +
                   " bytes, unlike its output";
        const auto size = static_cast<long long>(out->second.size());
        sound = sound && size == std::max(end - start, 0LL) && !(start < 1928 && size > 0);
    }
    return "";
}

/// What partitions hold can be a problem of its own (a kind in a slot that
/// another takes, a boot image or a sparse table that can't be whole), which
/// random and fuzzed bytes now and then make: an MBR moved into another slot.
/// The listing names these in content_problems, each also in problems.
/// Empty where each of them is among the problems, in their order, and names
/// a partition that holds bytes; `container` gets the other problems.
inline std::string content_problems_disagree(const nlohmann::json& doc, std::vector<std::string>& container)
{
    const auto& all = doc.at("problems");
    const auto& content = doc.at("content_problems");
    std::size_t next = 0;
    for (const auto& p : all) {
        if (next < content.size() && p == content[next]) {
            next++;
            continue;
        }
        container.push_back(p.get<std::string>());
    }
    if (next != content.size())
        return "content problems that are not among the problems: " + content.dump();
    const auto& parts = doc.at("partitions");
    for (const auto& c : content) {
        const std::string said = c.get<std::string>();
        const auto named = std::find_if(parts.begin(), parts.end(), [&](const nlohmann::json& p) {
            const std::string title =
                "partition " + p.at("number").dump() + " (" + p.at("name").get<std::string>() + ")";
            return said.rfind(title + " ", 0) == 0 && p.at("bytes_in_file").is_number() &&
                   p.at("bytes_in_file").get<long long>() > 0;
        });
        if (named == parts.end())
            return "a content problem of no partition that holds bytes: " + said;
    }
    return "";
}

/// Empty when the listing (`--json`) agrees with the unpacker's run on the
/// same image, otherwise what differs. The listing agrees when it stops with
/// status 2 exactly where there is no header to list, with the unpacker's
/// message; names each partition as the unpacker's output; gives each one's
/// bytes_in_file as its output's size; and has a problem line other than
/// its content problems exactly where the unpacker warns of the size,
/// refuses the image, or writes an output shorter than its declared size,
/// empty for a negative one, or beginning with header bytes. Status 0 is for
/// a sound image with no content problem, 1 for any other.
inline std::string listing_disagrees(const bytes& file, const std::string& path, const run_result& listed,
                                     const run_result& unpacked, const std::map<std::string, bytes>& outputs)
{
    const bool has_header = file.size() >= 1928 && std::equal(file.begin(), file.begin() + 4, "WUG");
    const std::uint32_t count = has_header ? model_u32(file, 4) : 0;
    if (!has_header || count > 477)
        return no_header_disagrees(count, path, listed, unpacked);
    if (!listed.err.empty())
        return "stderr: " + listed.err;
    try {
        const nlohmann::json doc = nlohmann::json::parse(listed.out);
        const bool refused = unpacked.status != 0;
        bool sound = !refused && unpacked.err.find("warning: file size mismatch") == std::string::npos;
        std::string rows = rows_disagree(doc.at("partitions"), file, path, refused, outputs, sound);
        if (!rows.empty())
            return rows;
        std::vector<std::string> container;
        std::string content = content_problems_disagree(doc, container);
        if (!content.empty())
            return content;
        if (container.empty() != sound)
            return (sound ? "problems for a sound image: " : "no problem for an unsound image: ") +
                   doc.at("problems").dump();
        const bool clean = sound && doc.at("content_problems").empty();
        return listed.status == (clean ? 0 : 1) ? "" : "status " + std::to_string(listed.status);
    } catch (const nlohmann::json::exception& e) {
        return std::string("not the document it should be: ") + e.what();
    }
}
