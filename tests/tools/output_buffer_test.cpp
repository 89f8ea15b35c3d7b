// vm_disasm's output buffer: what reaches the file is what was put, in
// order, and every write but the last ends on a page of the file.
#include "common/output_buffer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "scratch_dir.h"

namespace {

class OutputBuffer : public scratch_dir_test {
  protected:
    std::string contents(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Puts pieces of many sizes, through the buffer and straight through,
    // checking after each write that the file ends on a page.
    static std::string put_pieces(output_buffer& out) {
        std::mt19937 random(7);
        std::string put;
        // Past the 16 MiB after which the buffer takes its full size.
        for (int i = 0; i < 800; ++i) {
            const std::size_t n = random() % (i % 3 == 0 ? 200000 : 5000);
            std::string piece(n, '\0');
            for (char& c : piece)
                c = static_cast<char>('a' + random() % 26);
            put += piece;
            const std::uint64_t before = out.position;
            if (i % 2 == 0) {
                EXPECT_TRUE(put_through(out, piece.data(), piece.size()));
            } else {
                for (std::size_t at = 0; at < n;) {
                    if (out.used == out.capacity) {
                        EXPECT_TRUE(drain(out));
                    }
                    const std::size_t k = std::min(n - at, out.capacity - out.used);
                    std::memcpy(out.data.get() + out.used, piece.data() + at, k);
                    out.used += k;
                    at += k;
                }
            }
            if (out.position != before) {
                EXPECT_EQ(out.position % out.block, 0u) << i;
            }
        }
        EXPECT_TRUE(flush(out));
        EXPECT_GT(put.size(), std::size_t{16} << 20);
        return put;
    }
};

TEST_F(OutputBuffer, WritesToAFileEndOnItsPagesFromWhereverItStarts) {
    for (const bool append : {false, true}) {
        const std::string path = file("out.txt", std::string(100, 'x'));  // not on a page
        const int fd = ::open(path.c_str(), O_WRONLY | (append ? O_APPEND : 0));
        ASSERT_GE(fd, 0);
        if (!append) {
            ASSERT_EQ(::lseek(fd, 0, SEEK_END), 100);
        }
        output_buffer out = make_output_buffer_for(fd);
        EXPECT_EQ(out.block, 4096u);
        EXPECT_EQ(out.position, 100u);
        const std::string put = put_pieces(out);
        ::close(fd);
        EXPECT_TRUE(contents(path) == std::string(100, 'x') + put) << "append " << append;
    }
}

TEST_F(OutputBuffer, APipeTakesWritesOfAnyLength) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    output_buffer out = make_output_buffer_for(fds[1]);
    EXPECT_EQ(out.block, 1u);
    EXPECT_EQ(out.write_size, 64u * 1024);
    // A pipe only holds so much: a reader keeps up from a thread of its own.
    std::string got;
    std::thread reader([&] {
        char buffer[65536];
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
            got.append(buffer, static_cast<std::size_t>(n));
    });
    const std::string put = put_pieces(out);
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    EXPECT_TRUE(got == put);
}

TEST_F(OutputBuffer, AFailedWriteIsKeptAndNothingIsWrittenAfterIt) {
    const int fd = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    output_buffer out = make_output_buffer_for(fd);
    const std::string text(300000, 'a');
    EXPECT_FALSE(put_through(out, text.data(), text.size()));
    EXPECT_EQ(out.error, ENOSPC);
    EXPECT_FALSE(flush(out));
    EXPECT_FALSE(drain(out));
    ::close(fd);
}

}  // namespace
