#include "shared/ui/SingleInstance.h"

#include <QSignalSpy>
#include <QUuid>
#include <gtest/gtest.h>

using tovra::SingleInstance;

TEST(SingleInstance, ALaterCopyFindsTheFirstAndAsksItForward) {
    const QString name =
        SingleInstance::serverName("dev.tovra.test." + QUuid::createUuid().toString(QUuid::Id128));
    SingleInstance later(name);
    EXPECT_FALSE(later.activateRunningCopy()) << "nobody listens yet";

    SingleInstance first(name);
    ASSERT_TRUE(first.listen());
    QSignalSpy activated(&first, &SingleInstance::activateRequested);
    EXPECT_TRUE(later.activateRunningCopy());
    EXPECT_TRUE(activated.wait(3000));

    // The name is taken while the first copy runs; a second server cannot steal it.
    SingleInstance rival(name);
    EXPECT_FALSE(rival.listen());
}
