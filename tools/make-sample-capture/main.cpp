// Writes a sample capture to try plugin pages without the game: a busy fight
// of 20 named players and 220 monsters, and around it traffic for every
// domain the feed sends (every_domain.hpp), as a pcap savefile captured on
// 192.168.1.20. The same arguments always write the same file.
//
//     make-sample-capture [--datagrams N] FILE.pcap
//     replay --local 192.168.1.20 FILE.pcap
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "every_domain.hpp"
#include "fight_capture.hpp"

namespace {

constexpr std::size_t kDefaultDatagrams = 1000;

int usage() {
    std::fprintf(stderr,
                 "usage: make-sample-capture [--datagrams N] FILE.pcap\n"
                 "  --datagrams N  datagrams of fight after the opening spawns (default %zu), among which\n"
                 "                 the rest of the session is spread\n",
                 kDefaultDatagrams);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t datagrams = kDefaultDatagrams;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--datagrams") == 0 && i + 1 < argc) {
            char* end = nullptr;
            const unsigned long long n = std::strtoull(argv[++i], &end, 10);
            if (!end || *end != '\0' || n == 0 || argv[i][0] == '-') return usage();
            datagrams = static_cast<std::size_t>(n);
        } else if (argv[i][0] == '-' || path) {
            return usage();
        } else {
            path = argv[i];
        }
    }
    if (!path) return usage();
    namespace fight = lrpm::test_support::fight;
    lrpm::sample_capture::EveryDomain session(fight::FightScript(1, true).opening(0).size(), datagrams);
    const auto written =
        fight::write_fight_capture(path, datagrams, 1, "make-sample-capture",
                                   [&session](std::size_t index, uint32_t tick) { return session.after(index, tick); });
    if (!written) return 1;
    std::printf("%s: %zu datagrams, %.1f s of play\n", path, written->datagrams, written->playSeconds);
    return 0;
}
