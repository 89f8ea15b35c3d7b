// The input of a pipe from the oldest run not yet decided, so that a run
// can be listed once it is: in memory up to a limit, past it in a temporary
// file that has no name (nothing is left behind, whatever ends the
// program), whose bytes are given back as the oldest run moves on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class stream_spool {
  public:
    explicit stream_spool(std::size_t memory_limit = std::size_t{16} << 20)
        : limit_(memory_limit) {}
    ~stream_spool();
    stream_spool(const stream_spool&) = delete;
    stream_spool& operator=(const stream_spool&) = delete;

    /// Holds the input's next `size` bytes (in memory when the temporary file
    /// cannot take them); 0, or the errno of why neither could.
    int append(const void* data, std::size_t size);

    /// The `size` held bytes from `offset`, valid until the next call; null
    /// with `error` set when they could not be read back.
    const std::uint8_t* at(std::uint64_t offset, std::size_t size, int& error);

    /// Gives back the bytes before `offset`.
    void drop_before(std::uint64_t offset);

    /// Whether the bytes are in the temporary file (else in memory).
    bool in_file() const { return fd_ >= 0; }

  private:
    bool open_file();
    bool back_to_memory();
    void close_file();

    std::size_t limit_;
    std::uint64_t base_ = 0, end_ = 0;  // the held bytes' offsets: [base_, end_)
    std::vector<std::uint8_t> memory_;  // without a file: the held bytes from start_
    std::size_t start_ = 0;
    int fd_ = -1;
    bool no_file_ = false;       // none could be made: memory holds it all
    std::uint64_t origin_ = 0;   // the offset of the file's first byte
    std::uint64_t punched_ = 0;  // the file's bytes before it are given back
    std::vector<std::uint8_t> piece_;
};
