#include "log_server/control/mode_persister.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

// While one save runs, requests only replace the waiting value: the latest one is saved next,
// the ones in between never. request() never waits for a save.
TEST(ModePersister, OneSaveAtATimeAndTheLatestValueWins) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> saved;
  ModePersister persister([&](const std::string& value) {
    std::unique_lock<std::mutex> lock(mu);
    saved.push_back(value);
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  persister.request("metadata");
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return saved.size() == 1; }));
  }
  auto began = std::chrono::steady_clock::now();
  persister.request("minimum");
  persister.request("nologging");
  persister.request("default");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(500));
  EXPECT_FALSE(persister.waitIdle(std::chrono::milliseconds(50)));
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(persister.waitIdle(std::chrono::seconds(10)));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(saved, (std::vector<std::string>{"metadata", "default"}));
}

}  // namespace
