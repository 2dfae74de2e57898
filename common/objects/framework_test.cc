#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/objects/object.h"

namespace mirt::objects {
namespace {

TEST(Registry, HasEveryClass) { EXPECT_EQ(OBJECT_CLASSES().size(), 41u); }

}  // namespace
}  // namespace mirt::objects
