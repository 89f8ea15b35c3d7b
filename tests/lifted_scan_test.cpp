// The scanner on VM code lifted from real compiler output (ordinary C built
// for i386), in every dialect the record format allows.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <vm_listing/scan.h>
#include "lifted_code.h"

namespace {

using scan_corpus::bytes;

std::vector<bytes> lifted_functions() {
    std::vector<std::string> paths;
    std::istringstream list(LIFTED_OBJECTS);
    for (std::string p; std::getline(list, p, ':');)
        paths.push_back(p);
    return lifted_code::functions_in(paths, ~std::size_t{0});
}

TEST(LiftedCode, TheObjectsHoldFunctions) {
    EXPECT_GT(lifted_functions().size(), 80u);
}

}  // namespace
