#pragma once
// A fixture for tests that talk to the loopback test servers: it trusts the test certificate
// authority, shortens the time-outs so failure cases end quickly, and starts and ends each test with
// an empty shared cookie store and the settings it found.

#include <gtest/gtest.h>

#include "platform/net/http_api.h"
#include "platform/net/net_settings.h"
#include "tests/support/https_server.h"

namespace tessaly::testing {

class LoopbackNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = GetNetSettings();
    NetSettings settings = saved_;
    settings.extraCaFile = TestAuthorityFile();
    settings.connectTimeoutSeconds = 5;
    settings.stallTimeoutSeconds = 1;
    SetNetSettings(settings);
    ClearSharedCookies();
  }

  void TearDown() override {
    SetNetSettings(saved_);
    ClearSharedCookies();
  }

 private:
  NetSettings saved_;
};

}  // namespace tessaly::testing
