#include <gtest/gtest.h>

#include "core/logging.h"

TEST(Logging, MaskSecretKeepsFirstAndLast) {
    EXPECT_EQ(corvan::logging::mask_secret(""), "***");
    EXPECT_EQ(corvan::logging::mask_secret("secret"), "s****t");
}
