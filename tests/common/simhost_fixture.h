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
#include "platform/sim/simhost.h"
#include "processhooks.h"

namespace wl::testing {

class SimHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root = std::filesystem::temp_directory_path() /
               ("wl-" + std::string(info->test_suite_name()) + "-" + std::to_string(::getpid()));
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "C");
        saved = sim::current();
        sim::Host h;
        ASSERT_FALSE(sim::loadRoot(root.string(), h));
        sim::setCurrent(h);
        sysfs::useSystem();
        resetInterruptForTest();
        addLogger(&log);
        hooks = std::make_unique<testhooks::ProcessHooksGuard>();
        savedOpen = sysfs::osOpen;
    }
    void TearDown() override {
        sysfs::osOpen = savedOpen;
        resetInterruptForTest();
        hooks.reset();
        sim::setCurrent(saved);
        resetLoggingForTest();
        std::filesystem::remove_all(root);
    }

    std::filesystem::path root;
    StringWriter log;

private:
    sim::Host saved;
    std::unique_ptr<testhooks::ProcessHooksGuard> hooks;
    decltype(sysfs::osOpen) savedOpen;
};

}  // namespace wl::testing
#endif
