// Replays every file of the given folders (or files) through one fuzz target,
// so that the corpus runs under the sanitizers without libFuzzer:
// `fuzz_replay <target> <folder or file>...`.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// The target list is included twice, with this macro given a new meaning each time. Here an entry
// such as LRPM_FUZZ_TARGET(url) declares lrpm_fuzz_entry_url, so the targets need distinct C names
// to be linked into one program.
#define LRPM_FUZZ_TARGET(name) extern "C" int lrpm_fuzz_entry_##name(const uint8_t* data, size_t size);
#include "fuzz_targets.inc"
#undef LRPM_FUZZ_TARGET

namespace {

using Entry = int (*)(const uint8_t* data, size_t size);

struct Target {
    const char* name;
    Entry entry;
};

// The second pass over the same list makes a table row of each entry, its name as text beside its
// function, so names and functions cannot drift apart.
#define LRPM_FUZZ_TARGET(name) {#name, lrpm_fuzz_entry_##name},
constexpr Target kTargets[] = {
#include "fuzz_targets.inc"
};
#undef LRPM_FUZZ_TARGET

int replay_file(Entry entry, const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being read as a function
    // declaration.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    entry(bytes.data(), bytes.size());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    Entry entry = nullptr;
    if (argc >= 2) {
        for (const Target& target : kTargets) {
            if (std::strcmp(target.name, argv[1]) == 0) entry = target.entry;
        }
    }
    // A missing and an unknown target name both end here, with exit code 2 and the names the table
    // knows.
    if (entry == nullptr) {
        std::fprintf(stderr, "usage: fuzz_replay <target> <folder or file>...; targets:");
        for (const Target& target : kTargets) std::fprintf(stderr, " %s", target.name);
        std::fprintf(stderr, "\n");
        return 2;
    }
    int count = 0;
    for (int i = 2; i < argc; ++i) {
        std::filesystem::path arg(argv[i]);
        if (std::filesystem::is_directory(arg)) {
            for (const auto& entry_file : std::filesystem::recursive_directory_iterator(arg)) {
                if (entry_file.is_regular_file()) count += replay_file(entry, entry_file.path());
            }
        } else if (std::filesystem::exists(arg)) {
            count += replay_file(entry, arg);
        }
    }
    std::printf("replayed %d inputs\n", count);
    return 0;
}
