// What writing a download's bytes costs this machine's kernel alone: 1 GiB written to
// a new file in writes of 256 KiB, the size of Kelvane's batches. Added to what the
// parse-only client spends receiving and parsing the same stream, it is the least CPU
// any client that writes a real file can spend here.
//
// usage: floor OUTFILE
// Prints the CPU seconds (user + system) of the writes; the file is removed afterwards.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace {

constexpr size_t kTotal = size_t(1) << 30;
constexpr size_t kWriteSize = 256 * 1024;

double CpuSeconds() {
    rusage r;
    getrusage(RUSAGE_SELF, &r);
    return (double)r.ru_utime.tv_sec + (double)r.ru_utime.tv_usec / 1e6 +
           (double)r.ru_stime.tv_sec + (double)r.ru_stime.tv_usec / 1e6;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: floor OUTFILE\n");
        return 1;
    }
    std::vector<char> block(kWriteSize, 'x');
    int out = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) {
        perror("floor: open");
        return 1;
    }
    double start = CpuSeconds();
    size_t written = 0;
    while (written < kTotal) {
        ssize_t n = write(out, block.data(), block.size());
        if (n <= 0)
            break;
        written += (size_t)n;
    }
    double cpu = CpuSeconds() - start;
    close(out);
    unlink(argv[1]);
    if (written != kTotal) {
        fprintf(stderr, "floor: the writes failed\n");
        return 1;
    }
    printf("%.3f\n", cpu);
    return 0;
}
