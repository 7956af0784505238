// How a typed reference becomes the pull request, and how layer progress adds up to one percentage.
#include "containers/window/ImagePull.h"

#include <gtest/gtest.h>

using tovra::ImagePull;

TEST(ImagePull, ReferenceSplitting) {
    const struct {
        const char* reference;
        const char* path;
    } cases[] = {
        {"redis", "/images/create?fromImage=redis&tag=latest"},
        {"postgres:17", "/images/create?fromImage=postgres&tag=17"},
        {"library/postgres:17-alpine", "/images/create?fromImage=library%2Fpostgres&tag=17-alpine"},
        // The colon of a registry's port is not a tag separator.
        {"127.0.0.1:5000/busybox", "/images/create?fromImage=127.0.0.1%3A5000%2Fbusybox&tag=latest"},
        {"127.0.0.1:5000/busybox:1.36", "/images/create?fromImage=127.0.0.1%3A5000%2Fbusybox&tag=1.36"},
        {"redis:", "/images/create?fromImage=redis&tag="},
        // A digest is sent whole, without a tag.
        {"alpine@sha256:0123abcd", "/images/create?fromImage=alpine%40sha256%3A0123abcd"},
        // Query syntax typed into the field stays inside its value.
        {"evil&tag=x:1", "/images/create?fromImage=evil%26tag%3Dx&tag=1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ImagePull::path(c.reference), c.path) << c.reference;
}

TEST(ImagePull, PercentageOverLayersWithATotal) {
    ImagePull::Progress progress;
    EXPECT_EQ(progress.percentText(), "");
    progress.layers.insert("a", {50, 100});
    progress.layers.insert("b", {0, 300});
    progress.layers.insert("c", {200, 200});
    EXPECT_EQ(progress.percentText(), " 42%"); // 250 of 600, rounded
    progress.layers.insert("b", {300, 300});
    EXPECT_EQ(progress.percentText(), " 92%");
}
