// DeferredRelease: a large batch is freed on the turns after the call, never in it, and a
// turn frees for a bounded time only; a small batch goes at once.

#include <QCoreApplication>
#include <QObject>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/system/deferred_release.h"
#include "support/process_until.h"

using namespace corvan;

namespace {

// Counts the objects of its kind that are still alive.
struct Tracked {
    std::shared_ptr<int> alive;
    explicit Tracked(std::shared_ptr<int> counter) : alive(std::move(counter)) { ++*alive; }
    Tracked(Tracked&& other) noexcept = default;
    Tracked& operator=(Tracked&& other) noexcept = default;
    ~Tracked() {
        if (alive) --*alive;
    }
};

std::vector<Tracked> batch(const std::shared_ptr<int>& counter, std::size_t n) {
    std::vector<Tracked> items;
    items.reserve(n);
    for (std::size_t i = 0; i < n; ++i) items.emplace_back(counter);
    return items;
}

}  // namespace

TEST(DeferredRelease, ALargeBatchIsFreedOnLaterTurnsAndASmallOneAtOnce) {
    struct Case {
        std::size_t size;
        bool at_once;
    } cases[] = {{1, true}, {DeferredRelease::AT_ONCE - 1, true}, {DeferredRelease::AT_ONCE, false}, {50000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        QObject owner;
        DeferredRelease release(&owner);
        auto alive = std::make_shared<int>(0);
        release.release(batch(alive, c.size));
        if (c.at_once) {
            EXPECT_EQ(*alive, 0);
            EXPECT_TRUE(release.idle());
            continue;
        }
        EXPECT_EQ(*alive, static_cast<int>(c.size)) << "freed inside the call";
        EXPECT_FALSE(release.idle());
        ASSERT_TRUE(corvan::testing::process_until([&] { return *alive == 0; }));
        EXPECT_TRUE(release.idle());
    }
}

TEST(DeferredRelease, WhatIsStillHeldIsFreedWithTheOwner) {
    auto alive = std::make_shared<int>(0);
    {
        QObject owner;
        DeferredRelease release(&owner);
        release.release(batch(alive, 10000));
        EXPECT_EQ(*alive, 10000);
    }
    EXPECT_EQ(*alive, 0);
}
