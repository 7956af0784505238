/*
 * Checks the pure rules behind the new-VM form without opening a window: which menu entries a host
 * gets and which one starts selected, which name is proposed, which typed names are refused, and
 * what the download note says. The functions tested are static and take the host's size or the
 * existing names as arguments, so each table row stands alone and no call order matters.
 */
#include "machines/app/form/NewVMFormModel.h"
#include "machines/library/images/CloudImage.h"

#include <gtest/gtest.h>

using namespace tovra::machines;

// A memory size is listed only if the host has at least twice as much: 8 GiB gives entries up to 4
// GiB. The list also has a top, so 64 GiB stops at 16 GiB although half would be 32.
TEST(NewVMFormModel, MenusKeepWhatTheHostCanGive) {
    const quint64 GiB = quint64(1) << 30;
    const struct {
        int processors;
        quint64 memory;
        QStringList cpus;
        int cpuSelected;
        QStringList memoryTitles;
        int memorySelected;
    } cases[] = {
        {4, 8 * GiB, {"1", "2", "4"}, 1, {"1 GiB", "2 GiB", "4 GiB"}, 1},
        {16, 64 * GiB, {"1", "2", "4", "6", "8", "12"}, 1, {"1 GiB", "2 GiB", "4 GiB", "8 GiB", "16 GiB"}, 1},
        {1, 3 * GiB, {"1"}, 0, {"1 GiB"}, 0}, // "2" and "2 GiB" are absent: the first stays selected
        {2, 4 * GiB, {"1", "2"}, 1, {"1 GiB", "2 GiB"}, 1},
        {2, 4 * GiB - 1, {"1", "2"}, 1, {"1 GiB"}, 0}, // a byte short of 4 GiB keeps 2 GiB out
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NewVMFormModel::cpuMenu(c.processors), (NewVMFormModel::Menu{c.cpus, c.cpuSelected}));
        EXPECT_EQ(NewVMFormModel::memoryMenu(c.memory), (NewVMFormModel::Menu{c.memoryTitles, c.memorySelected}));
    }
    EXPECT_EQ(NewVMFormModel::diskMenu(),
              (NewVMFormModel::Menu{{"10 GiB", "20 GiB", "40 GiB", "80 GiB", "160 GiB"}, 1}));
    // The selected index is used on the catalogue itself, so titles must keep the catalogue's
    // order and length. An unknown id falls back to entry 0.
    const NewVMFormModel::Menu images = NewVMFormModel::imageMenu(u"ubuntu-24.04"_qs);
    ASSERT_EQ(images.titles.size(), CloudImage::all().size());
    EXPECT_EQ(images.titles.first(), u"Debian 13 (trixie)"_qs);
    EXPECT_EQ(CloudImage::all().at(images.selected).id, u"ubuntu-24.04"_qs);
    EXPECT_EQ(NewVMFormModel::imageMenu(u"nothing"_qs).selected, 0);
}

// The version is dropped from the image id, then the lowest free suffix from 2 is taken: with
// debian and debian-3 present the gap gives debian-2. An id with nothing usable becomes vm.
TEST(NewVMFormModel, ProposedNamesAreFree) {
    const struct {
        const char* image;
        QSet<QString> existing;
        const char* name;
    } cases[] = {
        {"debian-13", {}, "debian"},
        {"debian-13", {"debian", "debian-2"}, "debian-3"},
        {"debian-12", {"debian", "debian-3"}, "debian-2"},
        {"ubuntu-24.04", {"debian"}, "ubuntu"},
        {"fedora", {}, "fedora"},
        {"-", {}, "vm"},
        {"", {"vm"}, "vm-2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NewVMFormModel::suggestedName(QString::fromLatin1(c.image), c.existing), QString::fromLatin1(c.name))
            << c.image;
}

TEST(NewVMFormModel, NamesAreCheckedAgainstTheMachinesThatExist) {
    const QSet<QString> existing{u"debian"_qs, u"web-1"_qs};
    const struct {
        const char* typed;
        std::optional<QString> error;
    } cases[] = {
        {"", u"Give the VM a name."_qs},
        {"   \t ", u"Give the VM a name."_qs},
        {"Debian", u"There's already a VM called debian."_qs}, // the slug, not what was typed
        {"  web 1 ", u"There's already a VM called web-1."_qs},
        {"debian-2", std::nullopt},
        {"  new box  ", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NewVMFormModel::validationError(QString::fromLatin1(c.typed), existing), c.error) << c.typed;
    // Trimming strips only the ends; the inner space stays in the name, though the check compares
    // slugs.
    EXPECT_EQ(NewVMFormModel::trimmedName(u" \t new box \t"_qs), u"new box"_qs);
}

TEST(NewVMFormModel, NoteSaysWhatTheFirstUseDownloads) {
    const CloudImage debian = *CloudImage::image(u"debian-13"_qs);
    EXPECT_EQ(NewVMFormModel::note(debian, true), u"Debian 13 (trixie) · image already downloaded"_qs);
    EXPECT_EQ(NewVMFormModel::note(debian, false),
              u"Debian 13 (trixie) · downloads about 300 MiB the first time"_qs);
}
