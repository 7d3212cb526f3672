/*
 * Checks that reply codes and host errors convert to std::error_code with the right category, text
 * and identity.
 */
#include "host/proto/error.h"

#include <gtest/gtest.h>

namespace host::proto {
namespace {

TEST(ServiceErrorCodes, ReplyCodesBecomeErrorsWithTheirTexts) {
    const std::error_code overflow = ServiceErrorCodes::Overflow;
    EXPECT_STREQ(overflow.category().name(), "service protocol");
    EXPECT_EQ(overflow.message(), "overflow");
    EXPECT_EQ(overflow, serviceError(9));
    EXPECT_EQ(serviceError(13).message(), "reserve success");
    // 17 is the first number past the table, which ends at 16.
    EXPECT_EQ(serviceError(17).message(), "unrecognized service protocol error");
    // The message reads the low 16 bits of the value.
    EXPECT_EQ(std::error_code(0x10009, serviceErrorCodesCategory()).message(), "overflow");

    const std::error_code missing = Error::DeviceNotFound;
    EXPECT_STREQ(missing.category().name(), "Host Service");
    EXPECT_TRUE(is(missing, Error::DeviceNotFound));
    // Both sides hold the value 7, so only the category tells a size mismatch from a missing
    // device.
    EXPECT_FALSE(is(serviceError(7), Error::DeviceNotFound));
}

}  // namespace
}  // namespace host::proto
