/*
 * Runs the tests, or, when started with --cmdhelper, acts as the child process they launch.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "helper.h"

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--cmdhelper") == 0) {
        return wltest::helperMain(std::vector<std::string>(argv + 2, argv + argc));
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
