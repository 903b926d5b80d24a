// Starts the process-wide processor before any test and gives its writer tasks time to begin.
// Its tasks log once when they begin; one that first runs while a short test binary is already
// exiting touches the destroyed process logger.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "processor/processor.h"

namespace corvane::testing {

class ProcessorEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    processor::Default().Flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
};

inline ::testing::Environment* const kProcessorEnvironment =
    ::testing::AddGlobalTestEnvironment(new ProcessorEnvironment);

}  // namespace corvane::testing
