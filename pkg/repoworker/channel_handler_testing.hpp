// A worker with a real result store for the public share and upload channel
// handler tests, and the one session that sends their tickets.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/files.hpp"
#include "pkg/repoworker/store.hpp"
#include "pkg/repoworker/ticket_testing.hpp"
#include "pkg/repoworker/worker.hpp"

namespace torvex::repoworker::testing {

inline constexpr const char* kHandlerRealm = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
inline constexpr const char* kHandlerRepo = "7a7a7a7a-2222-4333-8444-555555555555";
inline constexpr const char* kHandlerChannel = "cccccccc-0000-4000-8000-000000000001";

class ChannelHandlerTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so no test reaches worker_ without a
  // store.
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("channel-handler-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    auto store = NewFileStore(dir_ + "/results");
    ASSERT_TRUE(store);
    worker_.Store = std::shared_ptr<ResultStore>(std::move(*store));
    // A constant clock, so that results do not depend on when the test runs.
    worker_.Now = [] { return base::Time::FromUnix(1767225600); };
    session_.ClientID = kTicketClient;
    session_.RealmID = kHandlerRealm;
    session_.CanCreateRepositories = true;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Answer Handle(const control::v1::Ticket& t) {
    return worker_.Handle(base::Background(), session_, t);
  }
  // The result kept for kTicketOperation under `type`. Nothing stored and a failed load both give
  // nullopt, but the failed load also marks the test as failed. EXPECT is used because ASSERT
  // cannot return from a function that has a value to return.
  std::optional<control::v1::Result> Stored(const std::string& type) {
    auto r = worker_.Store->Load(kTicketOperation, type);
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }

  std::string dir_;
  Worker worker_;
  Session session_;
};

}  // namespace torvex::repoworker::testing
