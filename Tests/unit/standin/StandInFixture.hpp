// A fresh simulated Mac behind the stand-in for each test, with the stand-in's counters started anew.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include <standin/Inspect.hpp>
#include <standin/Machine.hpp>

#include "Library/SimulatedMac.hpp"

namespace standintest {

class StandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    mac = std::make_shared<nimsim::SimulatedMac>();
    standin::installMachine(mac);
    standin::resetInspection();
  }
  void TearDown() override { standin::installMachine(nullptr); }

 public:
  // Nothing created during the test is left alive and nothing was released too often.
  static void expectBalanced() {
    EXPECT_EQ(standin::liveObjectCount(), 0U);
    EXPECT_EQ(standin::overReleaseCount(), 0U);
    EXPECT_EQ(standin::deadUseCount(), 0U);
    EXPECT_EQ(standin::liveHandleCount(), 0U);
    EXPECT_EQ(standin::handleOverReleaseCount(), 0U);
  }

 protected:
  std::shared_ptr<nimsim::SimulatedMac> mac;
};

}  // namespace standintest
