// With SHA-256 unavailable, hash_with_salt must say so and leave the digest
// buffer as it was. libcrypto reads its configuration once per process, so
// this file is a test program of its own that selects the configuration
// before anything touches libcrypto.

#include "digest.h"

#include <array>
#include <cstdlib>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

TEST(HashWithSaltFailure, ReportsFailureAndLeavesDigestUntouched)
{
    std::array<unsigned char, digest_size> digest{};
    digest.fill(0xA5);
    const std::array<unsigned char, digest_size> before = digest;

    EXPECT_FALSE(hash_with_salt("password", "QmVtZWxsaWs", digest));
    EXPECT_EQ(digest, before);
}

} // namespace

int main(int argc, char** argv)
{
    if (setenv("OPENSSL_CONF", null_provider_conf, 1) != 0)
        return 1;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
