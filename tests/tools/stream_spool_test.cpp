// vm_scan's spool of a pipe's bytes: whatever is appended, dropped and read
// back in whatever order, the bytes read are the input's, in memory, in the
// temporary file, and when no file can be made.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "scratch_dir.h"
#include "stream_spool.h"

namespace {

class StreamSpool : public scratch_dir_test {
  protected:
    void SetUp() override {
        scratch_dir_test::SetUp();
        if (const char* t = std::getenv("TMPDIR")) saved = t, had = true;
    }
    void TearDown() override {
        if (had)
            ::setenv("TMPDIR", saved.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        scratch_dir_test::TearDown();
    }
    std::string saved;
    bool had = false;
};

std::size_t entries(const std::filesystem::path& dir) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                                  std::filesystem::directory_iterator()));
}

TEST_F(StreamSpool, GivesBackTheInputsBytesWhereverTheyAreHeld) {
    const struct {
        const char* name;
        bool file_to_be_had;
    } cases[] = {{"a temporary file", true}, {"no directory for one", false}};
    for (const auto& c : cases) {
        const std::string tmp = c.file_to_be_had ? dir.string() : (dir / "missing").string();
        ::setenv("TMPDIR", tmp.c_str(), 1);
        std::mt19937 random(5);
        std::string input;
        stream_spool spool(4096);
        std::uint64_t base = 0;
        bool was_in_file = false, left_file = false;
        for (int step = 0; step < 3000; ++step) {
            std::string more(random() % 1500, '\0');
            for (char& b : more)
                b = static_cast<char>(random());
            ASSERT_EQ(spool.append(more.data(), more.size()), 0) << c.name;
            input += more;
            // Read back held bytes, as a run's listing does, piece by piece.
            for (int k = 0; k < 3 && base < input.size(); ++k) {
                const std::uint64_t from = base + random() % (input.size() - base);
                const std::size_t n = random() % (input.size() - from + 1);
                int error = 0;
                const std::uint8_t* got = spool.at(from, n, error);
                ASSERT_NE(got, nullptr) << c.name << ": " << error;
                ASSERT_TRUE(std::string(reinterpret_cast<const char*>(got), n) ==
                            input.substr(from, n))
                    << c.name << " at step " << step;
            }
            // The oldest run moves on, now and then past all that is held.
            if (random() % 10 == 0)
                base = input.size();
            else
                base += random() % (input.size() - base + 1) / 2;
            spool.drop_before(base);
            if (spool.in_file()) was_in_file = true;
            if (was_in_file && !spool.in_file()) left_file = true;
            // Nothing held before the oldest run is read.
            int error = 0;
            if (base > 0) {
                EXPECT_EQ(spool.at(base - 1, 1, error), nullptr);
            }
        }
        EXPECT_EQ(was_in_file, c.file_to_be_had) << c.name;
        EXPECT_EQ(left_file, c.file_to_be_had) << c.name;
        if (c.file_to_be_had) {
            EXPECT_EQ(entries(dir), 0u) << "a temporary file has no name";
        }
    }
}

}  // namespace
