/*
 * Takes one store of named JSON values through its whole life in a temporary state folder: absent,
 * written, one member removed, then damaged and written again. The steps share one file, so each
 * relies on what the step before left in it.
 */
#include "TempDir.h"
#include "shared/core/ProgramState.h"

#include <QFile>
#include <gtest/gtest.h>

using namespace tovra;
using namespace tovra::test;

TEST(ProgramState, KeepsEachChoiceBesideTheOthersInAPrivateFile) {
    TempDir state;
    ScopedEnv env("XDG_STATE_HOME", state.path().toUtf8());
    EXPECT_EQ(ProgramState::path(), state.filePath("tovra/state.json"));
    EXPECT_TRUE(ProgramState::value("engine").isUndefined());

    ASSERT_TRUE(ProgramState::setValue("engine", "unix:///run/podman/podman.sock"));
    ASSERT_TRUE(ProgramState::setValue("other", 3));
    EXPECT_EQ(ProgramState::value("engine").toString(), "unix:///run/podman/podman.sock");
    EXPECT_EQ(ProgramState::value("other").toInt(), 3);
    // In Qt's permission bits 0x0070 stands for the group and 0x0007 for everyone else. The
    // owner's bits lie above the mask and are not checked.
    EXPECT_EQ(QFile::permissions(ProgramState::path()) & 0x0077, QFileDevice::Permissions())
        << "only its owner reads it";

    // Removing one member leaves the other.
    ASSERT_TRUE(ProgramState::setValue("engine", QJsonValue(QJsonValue::Undefined)));
    EXPECT_TRUE(ProgramState::value("engine").isUndefined());
    EXPECT_EQ(ProgramState::value("other").toInt(), 3);

    // A damaged file reads as empty and is replaced by the next choice.
    state.write("tovra/state.json", "{not json");
    EXPECT_TRUE(ProgramState::value("other").isUndefined());
    ASSERT_TRUE(ProgramState::setValue("engine", "ssh://box"));
    EXPECT_EQ(ProgramState::value("engine").toString(), "ssh://box");
}
