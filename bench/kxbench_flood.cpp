// A child for the runner benchmark: writes OUT bytes to stdout and ERR bytes to stderr, in
// alternating pieces of PIECE bytes (default 64 KiB), so that both pipes are full at once. A piece
// of 4096 is how a tool's stdio writes into a pipe.
//   kxbench_flood OUT ERR [PIECE]
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {
bool WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) return 2;
    size_t left[2] = {std::strtoull(argv[1], nullptr, 10), std::strtoull(argv[2], nullptr, 10)};
    const size_t piece = argc == 4 ? std::strtoull(argv[3], nullptr, 10) : 64 * 1024;
    if (piece == 0) return 2;
    const std::string chunk(piece, 'x');
    while (left[0] > 0 || left[1] > 0) {
        for (int s = 0; s < 2; ++s) {
            const size_t n = left[s] < chunk.size() ? left[s] : chunk.size();
            if (n > 0 && !WriteAll(s + 1, chunk.data(), n)) return 1;
            left[s] -= n;
        }
    }
    return 0;
}
