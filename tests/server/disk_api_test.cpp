// GET /api/disk over the real server: the free space of the application
// root's disk as the system reports it, and a plain error without a disk.

#include <sys/statvfs.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/http_test_client.hpp"
#include "server/server_fixture.hpp"

namespace vl::server {
namespace {

class DiskApi : public test::ServerFixture, public ::testing::Test {};

TEST_F(DiskApi, AnswersTheFreeSpaceOfTheRootsDisk) {
  ASSERT_TRUE(start());
  auto r = test::httpRequest(port, "GET", "/api/disk");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->status, 200) << r->body;
  const auto v = nlohmann::json::parse(r->body);
  struct statvfs st {};
  ASSERT_EQ(::statvfs(cfg.AppRoot.c_str(), &st), 0);
  const auto free = static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
  EXPECT_EQ(v.at("path").get<std::string>(), cfg.AppRoot.string());
  EXPECT_EQ(v.at("total_bytes").get<std::int64_t>(), static_cast<std::int64_t>(st.f_blocks) * st.f_frsize);
  // Other processes write meanwhile: near, not equal.
  EXPECT_NEAR(static_cast<double>(v.at("free_bytes").get<std::int64_t>()), static_cast<double>(free), 256.0 * (1 << 20));
}

TEST_F(DiskApi, AMissingRootIsAnError) {
  cfg.AppRoot = (dir / "gone").string();
  ASSERT_TRUE(start());
  auto r = test::httpRequest(port, "GET", "/api/disk");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 500);
  EXPECT_TRUE(r->body.starts_with("Disk space unknown: ")) << r->body;
}

}  // namespace
}  // namespace vl::server
