#pragma once
// A count that one benchmark process raises and another reads: eight bytes of
// a file mapped shared, so that raising it costs the counting process no
// system call and reading it costs that process nothing at all.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace rowferry::bench {

class CountFile {
  public:
    // Creates (or empties) `path` and maps its count, starting at zero.
    explicit CountFile(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) throw std::runtime_error("cannot open " + path);
        if (::ftruncate(fd, sizeof(uint64_t)) != 0) {
            ::close(fd);
            throw std::runtime_error("cannot size " + path);
        }
        void* p = ::mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (p == MAP_FAILED) throw std::runtime_error("cannot map " + path);
        count_ = static_cast<std::atomic<uint64_t>*>(p);
    }
    ~CountFile() { ::munmap(count_, sizeof(uint64_t)); }
    CountFile(const CountFile&) = delete;
    CountFile& operator=(const CountFile&) = delete;

    void Add(uint64_t n) { count_->fetch_add(n, std::memory_order_relaxed); }

    // The count in the file at `path`; 0 while it does not exist yet.
    static uint64_t Read(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0) return 0;
        uint64_t n = 0;
        const bool whole = ::pread(fd, &n, sizeof n, 0) == static_cast<ssize_t>(sizeof n);
        ::close(fd);
        return whole ? n : 0;
    }

  private:
    std::atomic<uint64_t>* count_ = nullptr;
};

}  // namespace rowferry::bench
