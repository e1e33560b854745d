// A simulated host for one test (Linux build only): a fresh tree under the
// temporary folder with drive C, loaded as the current host and the system
// file layer set to it, the process hooks and the interruption state put
// back afterwards, and the log captured. Tests add files to `root` as they
// go: the simulated host reads the tree as it is.
#pragma once
#ifndef _WIN32
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "collect/interrupt.h"
#include "collect/log.h"
#include "collector/pathsafety/sysfs.h"
#include "hookscope.h"
#include "platform/sim/simhost.h"

namespace wl::testing {

class SimHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root = std::filesystem::temp_directory_path() /
               ("wl-" + std::string(info->test_suite_name()) + "-" + std::to_string(::getpid()));
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "C");
        ASSERT_FALSE(simHost_.load(root.string()));
        pathsafety::sysfs::useSystem();
        resetInterruptForTest();
        addLogger(&log);
    }
    void TearDown() override {
        resetInterruptForTest();
        resetLoggingForTest();
        std::filesystem::remove_all(root);
    }

    std::filesystem::path root;
    StringWriter log;

private:
    // Put back after TearDown.
    testhooks::SimHostScope simHost_;
    testhooks::CollectorHooksScope hooks_;
    platform::ScopedOverride<decltype(pathsafety::sysfs::osOpen)> osOpen_{pathsafety::sysfs::osOpen};
};

}  // namespace wl::testing
#endif
